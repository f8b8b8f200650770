#!/usr/bin/env bash
# Prints the longest tests of a ctest JUnit file (ctest --output-junit), longest first, with
# the sum of all test times and the tests that did not pass.
# Usage: scripts/test-times.sh JUNIT.xml [COUNT]   (COUNT: 30 by default)
set -euo pipefail
[[ $# -ge 1 && -f "$1" ]] || { echo "usage: test-times.sh JUNIT.xml [COUNT]" >&2; exit 2; }
count="${2:-30}"
[[ "$count" =~ ^[0-9]+$ ]] || { echo "test-times.sh: COUNT must be a number: $count" >&2; exit 2; }
exec /usr/bin/python3 - "$1" "$count" <<'PY'
import sys
import xml.etree.ElementTree as ET

cases = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status", "run")
    if case.find("failure") is not None:
        status = "fail"
    elif case.find("skipped") is not None:
        status = "skipped"
    cases.append((float(case.get("time", "0")), case.get("name", "?"), status))
cases.sort(key=lambda c: -c[0])
total = sum(c[0] for c in cases)
long = [c for c in cases if c[0] > 10]
print(f"The {min(int(sys.argv[2]), len(cases))} longest of {len(cases)} tests (seconds):")
for t, name, status in cases[: int(sys.argv[2])]:
    print(f"  {t:9.2f}  {name}" + ("" if status == "run" else f"  [{status}]"))
print(f"Test time in all: {total:.0f} s; {len(long)} tests over 10 s hold {sum(c[0] for c in long):.0f} s of it.")
bad = [c for c in cases if c[2] != "run"]
if bad:
    print(f"Not passed: {len(bad)}: " + ", ".join(f"{n} [{s}]" for _, n, s in bad[:20]))
PY
