#!/usr/bin/env bash
# Asset usage metrics through the driver (kavet-dev analytics collect-assets and metadata): a
# 20-VM example counted once and then found again, Tomcat applications that grow and shrink, the
# stored rows, the metrics of an example report made by the report job, and the usage errors.
#
# Usage: analytics-driver.sh SCRATCH_DIR
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
# Exit status: 0 all checks passed; 1 one failed; 77 no jq and CI is not set (under CI=true that
# case is a failure, 1).
set -euo pipefail

e2e_name=analytics-driver
marker=.analytics-driver-scratch
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
[[ $# -eq 1 ]] || fail "usage: analytics-driver.sh SCRATCH_DIR"
prepare_scratch "$1"
T="$scratch"
A=(--app-dir "$T/app")
B=(--app-dir "$T/b")

"$kavet_dev" example --vms 20 --seed 2 >"$T/e.jsonl"
"$kavet_dev" analytics collect-assets "${A[@]}" --from "$T/e.jsonl" >"$T/1.jsonl" || fail "first collect-assets"
g=$(jq -s '[.[]|select(.type=="assessment" and .assetType=="VM" and .metadata.collection.hasGuestData)]|length' "$T/e.jsonl")
jq -se --argjson g "$g" 'first(.[]|select(.type=="event" and .name=="vms")).params | .vms_count==20 and .total_vms==20
  and .total_vms_with_guest_data==$g and .vms_fit_for_containerization==.total_vms_fit_for_containerization
  and .session_id!=null' "$T/1.jsonl" >/dev/null || fail "first vms event: $(grep '"vms"' "$T/1.jsonl")"
jq -se 'any(.[]; .type=="event" and .name=="framework")' "$T/1.jsonl" >/dev/null || fail "no framework event"
jq -se '([.[]|select(.type=="event")]|length)==(last|.events) and (last|.ok)' "$T/1.jsonl" >/dev/null \
  || fail "result: $(tail -1 "$T/1.jsonl")"

"$kavet_dev" analytics collect-assets "${A[@]}" --from "$T/e.jsonl" | jq -se '
  ([.[]|select(.type=="event" and .name=="vms")|.params|[.vms_count,.vms_fit_for_containerization,.total_vms]]==[[0,0,20]])
  and ([.[]|select(.type=="event" and .name=="framework")]|length)==0' >/dev/null || fail "second collect-assets"
"$kavet_dev" analytics metadata "${A[@]}" analytics_all_reported_vms_ids_van4 | jq -se 'first|.value|length==20' >/dev/null \
  || fail "stored VM list"
# Every row is an analytics row; the framework rows hold objects of VM IDs.
"$kavet_dev" analytics metadata "${A[@]}" | jq -se '
  (last|.ok and .rows>2) and ([.[]|select(.type=="metadata")]|length)==(last|.rows)
  and all(.[]|select(.type=="metadata"); .key|startswith("analytics_"))
  and any(.[]|select(.type=="metadata"); .key|test("^analytics_.*_reported_vms_and_instances_van4$"))' >/dev/null \
  || fail "metadata listing"

# The first VM, as the Tomcat server's host (no head -1: its early exit fails the pipe).
vm=$(jq -cs 'first(.[]|select(.type=="assessment" and .assetType=="VM"))|.assetID="vm-t"|.metadata.ParentAssetIDField=""|.scores=[]|.results={}' "$T/e.jsonl")
tom() {
  echo "$vm"
  echo '{"type":"assessment","assetID":"ts-1","assetType":"TomcatServer","metadata":{"ParentAssetIDField":"vm-t","directory":"/opt/t","version":"9.0.1"},"scores":[],"results":{}}'
  for i in $(seq 1 "$1"); do
    echo '{"type":"assessment","assetID":"ta-'"$i"'","assetType":"TomcatApp","metadata":{"ParentAssetIDField":"ts-1","path":"/a'"$i"'"},"scores":[],"results":{}}'
  done
}
tom 3 | "$kavet_dev" analytics collect-assets "${B[@]}" --from - | jq -se '
  [.[]|select(.type=="event" and .name=="framework")|.params|[.framework,.framework_version,.vms_count,.framework_instances]]==[["tomcat","9.0",1,3]]' >/dev/null \
  || fail "tomcat with 3 apps"
tom 5 | "$kavet_dev" analytics collect-assets "${B[@]}" --from - | jq -se '
  [.[]|select(.type=="event" and .name=="framework")|.params|[.vms_count,.framework_instances]]==[[0,2]]' >/dev/null \
  || fail "tomcat with 5 apps"
tom 2 | "$kavet_dev" analytics collect-assets "${B[@]}" --from - | jq -se '
  [.[]|select(.type=="event" and .name=="framework")]|length==0' >/dev/null || fail "tomcat with 2 apps"
"$kavet_dev" analytics metadata "${B[@]}" analytics_tomcat_9_0_reported_vms_and_instances_van4 \
  | jq -se 'first|.value=={"vm-t":5}' >/dev/null || fail "stored tomcat row"

# The report job hands the example's ten VMs to the metrics before it writes the file.
"$kavet_dev" reports create --app-dir "$T/c" --type CSV --example --wait >/dev/null || fail "example report"
"$kavet_dev" analytics metadata --app-dir "$T/c" analytics_all_reported_vms_ids_van4 | jq -se '
  first|.value|sort==["vm-0","vm-1","vm-2","vm-3","vm-4","vm-5","vm-6","vm-7","vm-8","vm-9"]' >/dev/null \
  || fail "VM list of the example report"

# A seeded example twice over one store: the second run finds nothing new.
"$kavet_dev" analytics collect-assets --app-dir "$T/d" --example 3 --seed 4 \
  | jq -se 'first(.[]|select(.name=="vms")).params.vms_count==3' >/dev/null || fail "seeded example"
"$kavet_dev" analytics collect-assets --app-dir "$T/d" --example 3 --seed 4 \
  | jq -se 'first(.[]|select(.name=="vms")).params.vms_count==0' >/dev/null || fail "seeded example again"

# Errors: a missing row, a key outside the analytics rows, bad flags, a bad line.
rc=0; out=$("$kavet_dev" analytics metadata "${B[@]}" analytics_nothing_here) || rc=$?
[[ $rc -eq 1 ]] && jq -e '.ok==false and (.error|test("not found"))' <<<"$out" >/dev/null || fail "missing row: $rc $out"
for args in "metadata settings" "collect-assets" "collect-assets --from x --example 1" \
  "collect-assets --from x --seed 1" "collect-assets --example -1"; do
  rc=0
  # shellcheck disable=SC2086
  "$kavet_dev" analytics $args "${B[@]}" >/dev/null 2>&1 || rc=$?
  [[ $rc -eq 2 ]] || fail "analytics $args: exit $rc"
done
rc=0; out=$(echo '{"type":"assessment","assetID":"x","assetType":"Nope","metadata":{}}' \
  | "$kavet_dev" analytics collect-assets "${B[@]}" --from -) || rc=$?
[[ $rc -eq 1 ]] && jq -e '.ok==false and (.error|test("line 1"))' <<<"$out" >/dev/null || fail "bad line: $rc $out"

say "all checks passed"
