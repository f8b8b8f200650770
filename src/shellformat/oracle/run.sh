#!/bin/sh
# Differential check of the shell formatter's Bash parser against an independent parser
# (Debian's golang-mvdan-sh-dev). Usage: run.sh KAVET_DEV [COUNT] [SEED]
# Prints the number of generated scripts, how many verdicts agree, and each disagreement.
# An oracle for developers, not a CI gate: it needs go and golang-mvdan-sh-dev.
set -eu
dev=${1:?usage: run.sh KAVET_DEV [COUNT] [SEED]}
count=${2:-2000}
seed=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v go >/dev/null || [ ! -d /usr/share/gocode/src/mvdan.cc/sh/v3/syntax ]; then
  echo "oracle skipped: needs go and golang-mvdan-sh-dev" >&2
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE="$work/cache" \
  go build -o "$work/oracle" "$here/main.go"
# Real scripts too: the embedded collection scripts and shell files of this machine.
"$dev" script linux-full > "$work/linux-full.sh"
"$dev" script linux-perf > "$work/linux-perf.sh"
{
  echo "$work/linux-full.sh"
  echo "$work/linux-perf.sh"
  find /usr/share /usr/bin /usr/lib /etc -xdev -type f \( -name '*.sh' -o -name '*.bash' \) \
    -size -100k 2>/dev/null | sort | head -300
} > "$work/files.txt"
"$work/oracle" -n "$count" -seed "$seed" -files "$work/files.txt" > "$work/cases.jsonl"
python3 - "$dev" "$work/cases.jsonl" <<'PY'
import json, subprocess, sys
dev, path = sys.argv[1], sys.argv[2]
total = agree = 0
diffs = []
for line in open(path):
    case = json.loads(line)
    out = subprocess.run([dev, "shfmt", case["t"]], capture_output=True, text=True)
    res = json.loads(out.stdout.strip().splitlines()[-1])
    ours = res["ok"]
    if not ours and res["error"] != "Invalid Shell Template":
        print("unexpected result", res, file=sys.stderr)
    total += 1
    if ours == case["ok"]:
        agree += 1
    else:
        diffs.append((case["t"], case["ok"], case["err"]))
print(f"scripts: {total}, verdicts agree: {agree}, differ: {len(diffs)}")
for t, theirs, err in diffs:
    print(f"--- oracle {'accepts' if theirs else 'refuses'} ({err}), ours {'refuses' if theirs else 'accepts'}:")
    print(repr(t[:300]))
PY
