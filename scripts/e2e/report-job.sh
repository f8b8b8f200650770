#!/usr/bin/env bash
# The report job end to end: through the driver (kavet-dev reports: an empty store, the name
# sequence of one day, listing, a file removed by hand, get and delete, a delete while the job
# runs) and through the running service (the report routes with the session cookie, the file
# download below /files/, the delete). Run it inside scripts/netns-run.sh: the service listens
# on port 7000 and the login is turned off through a root-owned registry tree.
#
# Usage: report-job.sh SCRATCH_DIR
#   KAVET_DEV and KAVET_BIN name the driver and the service (default: this checkout's build).
# Exit status: 0 all checks passed; 1 one failed; 77 a tool is missing and CI is not set.
set -euo pipefail

e2e_name=report-job
marker=.report-job-scratch
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

command -v jq >/dev/null || cannot_run "no jq on PATH"
command -v curl >/dev/null || cannot_run "no curl on PATH"
command -v unzip >/dev/null || cannot_run "no unzip on PATH"
[[ -x /usr/bin/python3 ]] || cannot_run "no /usr/bin/python3"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"
[[ $# -eq 1 ]] || fail "usage: report-job.sh SCRATCH_DIR"
prepare_scratch "$1"
T="$scratch"
A=(--app-dir "$T/app")
K="$kavet_dev"
d=$(date +%F)

# Driver: nothing collected yet, so the report fails and writes nothing.
"$K" reports create "${A[@]}" --type CSV --wait | tail -2 | head -1 | jq -e '.reportStatus=="FAILED"
  and .reportCreationError=="no servers were collected yet, cannot generate report" and .downloadLink==null' >/dev/null \
  || fail "empty store"
[[ -z "$(ls "$T/app/files" 2>/dev/null)" ]] || fail "a file was written for the failed report"

# Three example CSV reports of one day take the numbered names in turn.
for _ in 0 1 2; do "$K" reports create "${A[@]}" --type CSV --example --wait | tail -2 | head -1; done >"$T/c.jsonl"
jq -se --arg d "$d" '[.[].downloadLink]==["/files/TRV_Assessment_report_\($d).csv",
  "/files/TRV_Assessment_report_\($d)_1.csv","/files/TRV_Assessment_report_\($d)_2.csv"]
  and all(.[]; .reportStatus=="COMPLETED")' "$T/c.jsonl" >/dev/null || fail "CSV name sequence"
"$K" reports create "${A[@]}" --type DEFAULT --example --wait | tail -2 | head -1 | jq -e '.reportType=="HTML"
  and (.downloadLink|test("/files/TRV_Assessment_report_full_.*\\.html$"))' >/dev/null || fail "DEFAULT is the full HTML report"
"$K" reports create "${A[@]}" --type XLSX --example --wait | tail -2 | head -1 | jq -e '.reportStatus=="COMPLETED"' >/dev/null \
  || fail "XLSX report"
/usr/bin/python3 -c 'import csv,sys,glob; [list(csv.reader(open(f,newline="",encoding="utf-8"))) for f in glob.glob(sys.argv[1]+"/*.csv")]' \
  "$T/app/files" || fail "a CSV report does not read"

"$K" reports list "${A[@]}" | jq -se '[.[]|select(.type=="report")] as $r | ($r|length)==6
  and ($r|map(.createTime))==($r|map(.createTime)|sort) and ($r[0].downloadLink==null)' >/dev/null || fail "list"
rm "$T/app/files/TRV_Assessment_report_${d}_1.csv"
"$K" reports list "${A[@]}" | jq -se '[.[]|select(.type=="report" and .downloadLink!=null)]|length==4' >/dev/null \
  || fail "a report whose file is gone still has a link"
out=$("$K" reports get "${A[@]}" no-such-id || true)
echo "$out" | tail -1 | jq -e '.ok==false and .code==5' >/dev/null || fail "get of an unknown ID: $out"
id=$("$K" reports list "${A[@]}" | jq -r 'select(.type=="report" and .reportType=="XLSX")|.id')
"$K" reports delete "${A[@]}" "$id" no-such-id | tail -1 | jq -e .ok >/dev/null || fail "delete"
[[ -z "$(ls "$T/app/files" | grep xlsx)" ]] || fail "the XLSX file stayed"
# Deleted while its job runs: the file the job wrote goes with the record.
"$K" reports create "${A[@]}" --type XLSX --example --delete-after 0s | jq -se 'any(.[]; .type=="deleted")' >/dev/null \
  || fail "delete while running"
[[ -z "$(ls "$T/app/files" | grep xlsx)" ]] || fail "the running job's XLSX file stayed"

# The running service.
anonymous_login_registry "$T"
APP="$T/service"
# Frames waiting for upload, for the frames export below.
XDG_DATA_HOME="$T/xdg" "$K" seed-frames --service-store --app-dir "$APP" --guest 3 >/dev/null ||
  fail "seed-frames"
KAVET_APP_DIR="$APP" HOME="$T" XDG_DATA_HOME="$T/xdg" TZ=UTC PATH=/usr/bin:/bin "$kavet_bin" \
  >"$T/service.out" 2>&1 &
pid=$!
stop_service() { kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; }
trap stop_service EXIT
U=https://localhost:7000
for _ in $(seq 150); do
  [[ -f "$APP/certs/localhost.crt" ]] && curl -s --cacert "$APP/certs/localhost.crt" "$U/healthz" >/dev/null && break
  sleep 0.2
done
ck=$(curl -s -D - -o /dev/null --cacert "$APP/certs/localhost.crt" "$U/login" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
[[ -n "$ck" ]] || fail "no session cookie from /login"
C=(curl -s --cacert "$APP/certs/localhost.crt" -H "Cookie: $ck" -H "Content-Type: application/json+protobuf")
r=$("${C[@]}" -X POST -d '[[null,"n",3],true]' "$U/api/reports")
id=$(echo "$r" | jq -r '.[0]')
[[ "$(echo "$r" | jq '.[3]')" == 2 ]] || fail "create through the service: $r"
# Polls report $1 up to $2 times, 0.2 s apart, until it is COMPLETED; the last answer is in g.
wait_completed() {
  g=
  for _ in $(seq "$2"); do
    g=$("${C[@]}" "$U/api/reports/$1")
    [[ "$(echo "$g" | jq '.[3]')" == 1 ]] && return 0
    sleep 0.2
  done
}
wait_completed "$id" 50
link=$(echo "$g" | jq -r '.[5]')
[[ "$link" == /files/TRV_Assessment_report_* ]] || fail "no download link: $g"
"${C[@]}" "$U$link" | /usr/bin/python3 -c 'import csv,sys; r=list(csv.reader(sys.stdin)); assert len(r[0])==14' \
  || fail "the downloaded CSV"
[[ "$("${C[@]}" -X POST -d '' "$U/api/reports")" == '[3,"message should not be empty"]' ]] || fail "empty body"
[[ "$("${C[@]}" -o /dev/null -w '%{http_code}' "$U/api/reports/no-such")" == 404 ]] || fail "unknown report"
[[ "$("${C[@]}" -X POST -d "[[\"$id\"]]" "$U/api/reports:delete")" == '[]' ]] || fail "delete through the service"
[[ "$("${C[@]}" -o /dev/null -w '%{http_code}' "$U$link")" == 404 ]] || fail "the deleted file is still served"
# A frames export: completed, its link names its archive, which downloads as a valid zip.
r=$("${C[@]}" -X POST -d '[[null,"x",6]]' "$U/api/reports")
xid=$(echo "$r" | jq -r '.[0]')
[[ -n "$xid" && "$xid" != null ]] || fail "frames export through the service: $r"
wait_completed "$xid" 100
link=$(echo "$g" | jq -r '.[5]')
[[ "$link" == /files/frames_export_*/TRV_frames_0.zip ]] || fail "the frames export's link: $g"
"${C[@]}" -o "$T/export.zip" "$U$link" || fail "the export archive did not download"
unzip -tq "$T/export.zip" >/dev/null || fail "the downloaded export archive is no valid zip"
[[ "$(unzip -Z1 "$T/export.zip" | grep -c .)" -ge 2 ]] || fail "the export archive: $(unzip -Z1 "$T/export.zip")"
trap - EXIT
stop_service
grep -q "Shutdown: Requesting cancellation for active tasks" "$APP/logs/kavet.log" || fail "no task manager shutdown"
say "all checks passed"
