#!/usr/bin/env bash
# The report formats through the driver (kavet-dev report and journey-codes): journey numbers
# and the sorted journey list, unknown formats, an example read back from its lines giving the
# same file as the example itself, CSV read by Debian's Python csv module, the JSON and table
# reports, the summary HTML page, file mode 0600, and the errors of bad assessment lines and
# broken assessments.
#
# Usage: report-driver.sh SCRATCH_DIR
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
# Exit status: 0 all checks passed; 1 one failed; 77 no jq or /usr/bin/python3 and CI is not set
# (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=report-driver
marker=.report-driver-scratch
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x /usr/bin/python3 ]] || cannot_run "no /usr/bin/python3"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
[[ $# -eq 1 ]] || fail "usage: report-driver.sh SCRATCH_DIR"
prepare_scratch "$1"
T="$scratch"

"$kavet_dev" journey-codes | jq -se '
  [.[]|select(.type=="journeyCode")|.journey]==["D1","C2","C1","A3","A2","A1","A5","A6","A7","A8","A9","A10"]
  and [.[]|select(.type=="journeyCode")|.code]==[range(12)]
  and (last|.allJourneys)==["A10","A9","A8","A7","A6","A5","A1","A2","A3","C1","C2","D1"]' >/dev/null \
  || fail "journey-codes"

for f in CSV Html ""; do
  rc=0; out="$("$kavet_dev" report --format "$f" --example 2 --out "$T/x")" || rc=$?
  [[ $rc -eq 1 ]] || fail "format \"$f\": exit $rc"
  jq -e --arg f "$f" '.ok==false and .error==("unsupported report format: \"" + $f + "\"")' <<<"$(tail -1 <<<"$out")" >/dev/null \
    || fail "format \"$f\": $(tail -1 <<<"$out")"
  [[ ! -e "$T/x" ]] || fail "format \"$f\" left a file"
done
"$kavet_dev" report --format html --summary --example 2 --seed 5 --out "$T/s.html" \
  | jq -se 'last | .ok and .format=="html" and .bytes>0' >/dev/null || fail "summary html of the example"
grep -q 'var reportData = {"type":"all","metadata":{"user":"",' "$T/s.html" && ! grep -q '{PLACEHOLDER}' "$T/s.html" \
  || fail "summary html: no data object in the page"
"$kavet_dev" report --format xlsx --example 2 --seed 5 --out "$T/r.xlsx" | tail -1 | jq -e '.ok and .format=="xlsx"' >/dev/null \
  || fail "xlsx of the example"
"$kavet_dev" xlsx-dump --sheet VMs "$T/r.xlsx" | tail -1 | jq -e '.ok and .rows==3' >/dev/null || fail "xlsx-dump of the report"
rc=0; "$kavet_dev" report --format csv --data-only --example 2 --out "$T/y" >/dev/null 2>&1 || rc=$?
[[ $rc -eq 2 ]] || fail "--data-only with csv: exit $rc, want 2"

"$kavet_dev" example --vms 40 --seed 11 > "$T/e.jsonl"
"$kavet_dev" report --format csv --from - --out "$T/full.csv" --created-at 2024-03-07T14:05:09+01:00 \
  < "$T/e.jsonl" | tail -1 | jq -e '.ok and .format=="csv" and .assessments>40 and .bytes>0 and (.ms|type)=="number"' >/dev/null \
  || fail "csv from stdin"
"$kavet_dev" report --format csv --example 40 --seed 11 --out "$T/full2.csv" >/dev/null || fail "csv of the example"
cmp -s "$T/full.csv" "$T/full2.csv" || fail "the example read back differs from the example"
[[ "$(stat -c %a "$T/full.csv")" == 600 ]] || fail "report mode $(stat -c %a "$T/full.csv"), want 600"
/usr/bin/python3 -c '
import csv, sys
r = list(csv.reader(open(sys.argv[1], newline="", encoding="utf-8")))
assert r[0] == ["Asset ID","Asset Name","Asset Type","Rule ID","Journey","OS","Category","Tested Feature","Severity","Summary","Result","Recommendation","Error","Evidence"]
assert len(r) > 1 and all(len(x) == 14 for x in r) and {x[10] for x in r[1:]} <= {"Fail","Error"}
' "$T/full.csv" || fail "full CSV as Python reads it"

jq -c 'if .type=="assessment" and .assetID=="vm-0" then .metadata.name="=HYPERLINK(\"http://x.invalid\",\"a\"),<b>&" else . end' \
  "$T/e.jsonl" > "$T/h.jsonl"
"$kavet_dev" report --format csv --summary --from "$T/h.jsonl" --out "$T/h.csv" >/dev/null || fail "summary CSV"
/usr/bin/python3 -c '
import csv, sys
r = list(csv.reader(open(sys.argv[1], newline="", encoding="utf-8")))
assert r[0][:6] == ["ID","Name","Platform VM ID","OS Family","OS","Guest Tools Installed"]
assert all(h.endswith(" Score") for h in r[0][6:]) and len(r) == 41
assert r[1][1] == "'"'"'=HYPERLINK(\"http://x.invalid\",\"a\"),<b>&", r[1]
' "$T/h.csv" || fail "summary CSV as Python reads it"

"$kavet_dev" report --format json --from "$T/h.jsonl" --out "$T/r.json" --created-at 2024-03-07T14:05:09.120+01:00 >/dev/null \
  || fail "json report"
jq -e '.schemaVersion==1 and .assessmentInformation.assessmentDate=="2024-03-07T14:05:09.12+01:00"
  and ([.assets[].assetInternalID]==([.assets[].assetInternalID]|sort))
  and all(.assets[].journeys[]?; (.journeyFitScore==null)==(.confidence==0))
  and ([.assets[]|select(.assetInternalID=="vm-0")|.assetShortName]==["=HYPERLINK(\"http://x.invalid\",\"a\"),<b>&"])' "$T/r.json" >/dev/null \
  || fail "json document"
grep -q 'u003cb\\u003e\\u0026' "$T/r.json" || fail "json escapes"
[[ "$(tail -c1 "$T/r.json" | od -An -c | tr -d ' ')" == '\n' ]] || fail "json does not end in a line feed"

"$kavet_dev" report --format table --summary --from "$T/e.jsonl" --out "$T/t.txt" >/dev/null || fail "table"
grep -q '^VMs assessed:' "$T/t.txt" && grep -q 'PLATFORM VM ID' "$T/t.txt" || fail "table content"

# No --from and no --example: the store of --app-dir, empty here.
mkdir -p "$T/app"
"$kavet_dev" report --app-dir "$T/app" --format csv --summary --out "$T/store.csv" | tail -1 \
  | jq -e '.ok and .assessments==0' >/dev/null || fail "report of an empty store"
[[ "$(cat "$T/store.csv")" == "ID,Name,Platform VM ID,OS Family,OS,Guest Tools Installed" ]] \
  || fail "empty store: $(cat "$T/store.csv")"

# A line that does not decode: its number and the reason, nothing written.
{ head -3 "$T/e.jsonl"; echo '{"type":"assessment","assetID":"x","assetType":"VM","metadata":{"name":7}}'; } > "$T/bad.jsonl"
rc=0; out="$("$kavet_dev" report --format csv --from "$T/bad.jsonl" --out "$T/bad.csv")" || rc=$?
[[ $rc -eq 1 ]] && tail -1 <<<"$out" | jq -e '.ok==false and (.error|startswith("line 4: "))' >/dev/null \
  || fail "bad line: exit $rc, $(tail -1 <<<"$out")"
[[ ! -e "$T/bad.csv" ]] || fail "bad line: a file was written"
echo '{"type":"assessment","assetID":"x","assetType":"Database","metadata":{}}' > "$T/db.jsonl"
out="$("$kavet_dev" report --format csv --from "$T/db.jsonl" --out "$T/db.csv")" || true
tail -1 <<<"$out" | jq -e '.error=="line 1: unsupported asset type \"Database\""' >/dev/null \
  || fail "asset type without a record: $(tail -1 <<<"$out")"

# Results for a journey without a score: the JSON report fails and leaves no file.
jq -c 'if .type=="assessment" and .assetID=="vm-0" then .scores=[] else . end' "$T/e.jsonl" > "$T/noscore.jsonl"
rc=0; out="$("$kavet_dev" report --format json --from "$T/noscore.jsonl" --out "$T/n.json")" || rc=$?
[[ $rc -eq 1 ]] && tail -1 <<<"$out" | jq -e '.error=="scores should always contain fitscore for all journeys in assessment"' >/dev/null \
  || fail "missing score: exit $rc, $(tail -1 <<<"$out")"
[[ ! -e "$T/n.json" ]] || fail "missing score: a file was left"
! compgen -G "$T/*.part-*" >/dev/null || fail "a temporary report file was left"

say "PASS"
