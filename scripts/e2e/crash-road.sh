#!/usr/bin/env bash
# shellcheck disable=SC2016 # jq programs in single quotes
# Crash safety of the main road: the service is killed with SIGKILL at random points while it
# collects 20 servers (all this machine over SSH), writes their results and uploads 2,000 seeded
# frames to a slowly answering fake cloud peer; after every kill the store must be sound, the
# service must start again, and nothing the fake acknowledged may be lost or sent again unless the
# store still had it pending. The last round runs until every server has a full collection, no
# frame is pending and no inventory is running, then stops the service with SIGTERM. Everything
# runs inside one scripts/netns-run.sh --guest namespace; the login is turned off.
#
# Nothing runs before the service's first scheduled tick (the dispatch and the upload every 5 s,
# under the test minimum of the schedule periods), so each round's random wait (0.5-20 s) is
# counted from that tick: the guest dispatch and the upload start together there. A full
# collection takes longer than that, so the last rounds before the final one (one in eight) wait
# instead for the run's first finished job and kill 0.1-3 s later, while results are batched and
# written. Each wait counts from the time the log gives its event, so that a slow check or a slow
# build (a sanitizer's) does not shift the kill past the work it aims at. The fake's delay per
# report grows with the rounds, so that seeded frames stay pending, and uploads in flight, over
# most rounds.
# A vCenter peer with 400 VMs is inventoried at every round's tick (it is due again a minute
# after its last inventory); the round before those rounds waits for the end of the job's
# collection and kills 0-0.3 s later, while the job writes its pages of ten VMs. After every
# kill no inventory job record may be without its frames.
# Each kill point (collection, result writing, upload, inventory) must be hit at least once: in flight at a
# kill or the last work the log shows; a round waits for the first finished job while result
# writing has not been hit.
#
# Usage: crash-road.sh SCRATCH [--rounds N] [--budget SECONDS] [--seed S]
#   N rounds (8 by default), the last one the final run. With --budget, no kill round starts
#   once the kill rounds so far plus the longest of them would pass SECONDS and every kill point
#   has been hit; the final round follows (CI runs it so: see tools/kavet-dev/CMakeLists.txt).
#   A kill point not yet hit by the final round adds kill rounds, up to three.
#   The seed (printed; default: from the clock) replays the same waits. KAVET_DEV, KAVET_BIN and
#   KAVET_TRVFAKE_BIN name the driver, the service and the fake. On failure SCRATCH is kept.
# Exit status: 0 every check holds; 1 one does not; 77 a tool or peer is missing and CI is not
# set (under CI=true that case is a failure).
set -euo pipefail

e2e_name=crash-road
marker=.kavet-e2e-crash-road
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

usage() { echo "usage: crash-road.sh SCRATCH [--rounds N] [--budget SECONDS] [--seed S]" >&2; exit 2; }
[[ $# -ge 1 && "$1" != --* ]] || usage
scratch_arg="$1"
shift
rounds=8
budget=0
seed="$(( $(date +%s%N) % 32768 ))"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; rounds="$2"; shift 2 ;;
    --budget) [[ $# -ge 2 && "$2" =~ ^[1-9][0-9]*$ ]] || usage; budget="$2"; shift 2 ;;
    --seed) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ ]] || usage; seed="$2"; shift 2 ;;
    *) usage ;;
  esac
done
if [[ -z "${KAVET_CRASH_ROAD_IN_NETNS:-}" ]]; then
  [[ "$(id -u)" == 0 ]] || cannot_run "the namespace and the login switch need root"
  budget_args=()
  ((budget == 0)) || budget_args=(--budget "$budget")
  exec env KAVET_CRASH_ROAD_IN_NETNS=1 "$repo/scripts/netns-run.sh" --guest -- "$0" "$scratch_arg" \
    --rounds "$rounds" "${budget_args[@]}" --seed "$seed"
fi
for tool in jq curl ip sqlite3; do
  command -v "$tool" >/dev/null || cannot_run "no $tool on PATH"
done
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"

servers=20
ssh_port=22022
# shellcheck source-path=SCRIPTDIR source=road-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/road-common.sh"
stop_signal=KILL
road_setup "$scratch_arg"
replay="crash-road.sh SCRATCH --rounds $rounds$( ((budget == 0)) || echo " --budget $budget") --seed $seed"
say "seed $seed, $rounds rounds$( ((budget == 0)) || echo " at most, kill rounds within $budget s") (replay: $replay)"
RANDOM=$seed

# One address per server on the guest card.
addrs=()
for i in $(seq 1 "$servers"); do addrs+=("192.0.2.$((9 + i))"); done
road_guest_addresses "${addrs[@]}"

k test-key --out "$T/k.json" --pub "$T/k.pub" >/dev/null || fail "test-key"
"$repo/scripts/peers/trvfake.sh" "$T/f" --owner $$ --key-pub "$T/k.pub" >"$T/trvfake.out" 2>&1 ||
  cannot_run "the fake cloud peer did not start: $(tail -3 "$T/trvfake.out")"
"$repo/scripts/peers/sshd.sh" "$T/sshd" --port "$ssh_port" --listen 0.0.0.0 --max-startups 60 --owner $$ \
  >"$T/sshd.out" 2>&1 || cannot_run "the sshd peer did not start: $(tail -3 "$T/sshd.out")"
"$repo/scripts/peers/vcsim.sh" "$T/vc" --tls --vms 200 --owner $$ >"$T/vcsim.out" 2>&1 ||
  cannot_run "the vCenter peer did not start: $(tail -3 "$T/vcsim.out")"
# shellcheck disable=SC1091
. "$T/f/env"
# shellcheck disable=SC1091
. "$T/sshd/env"
# shellcheck disable=SC1091
. "$T/vc/env"
L="$PEER_TRV_LOG"
report_delay_ms=$(( rounds > 4 ? 100 * (rounds - 1) : 300 ))
curl -s -X POST "$PEER_TRV_CONTROL" -d "{\"report\":{\"delayMs\":$report_delay_ms}}" >/dev/null ||
  fail "the fake's control"

mkdir -p "$T/app"
conf() {
  printf 'ssh_port: %s\ncollection_result_batch_time: 1s\nuse_vmware_tools_by_default: false\n' "$ssh_port"
  printf 'dispatcher_frequency: 5s\nvcenter_dispatcher_frequency: 5s\ntrv_upload_frequency: 5s\n'
  # Small pages, so that an inventory is many transactions.
  printf 'vcenter_pdi_db_page_size: 10\n'
}
# The vCenter is due again a minute after its inventory, except in the final round.
{ conf; printf 'vcenter_collection_frequency: 1m\n'; } >"$T/app/config.yaml"
k seed-registration "${X[@]}" --key "$T/k.json" --project p1 --location l1 --id kavet-app-1 >/dev/null ||
  fail "seed-registration"
GUEST_PW="$(cat "$PEER_PASSWORD_FILE")" k seed-credentials "${X[@]}" --id guest --name guest --target vm \
  --user "$PEER_USER" --password-env GUEST_PW >/dev/null || fail "seed-credentials"
# The vCenter's VMs get no guest credentials: they become servers that are not collected.
VC_PW="$(cat "$PEER_VC_PASSWORD_FILE")" k seed-credentials "${X[@]}" --id vc --name vc --target vcenter \
  --user "$PEER_VC_USER" --password-env VC_PW >/dev/null || fail "seed-credentials (vCenter)"
k seed-vcenter "${X[@]}" --host "$PEER_VC_URL" --credentials vc --insecure >/dev/null || fail "seed-vcenter"
: >"$T/servers"
for i in $(seq 1 "$servers"); do
  k seed-server "${X[@]}" --ip "192.0.2.$((9 + i))" --os Linux --method SSH --credentials guest |
    jq -r 'select(.type=="server").ID' >>"$T/servers" || fail "seed-server $i"
done
[[ "$(sort -u "$T/servers" | grep -c .)" == "$servers" ]] || fail "seed-server: not $servers servers"
servers_json="$(jq -Rsc 'split("\n")|map(select(length>0))' "$T/servers")"
# How many seeded servers have a successful full collection (the peer's user has no sudo: a
# partial one, kept with the script's warning, counts).
collected() {
  k db jobs "${X[@]}" | jq -s --argjson ids "$servers_json" \
    '[.[]|select(.type=="job" and .Mode=="Full" and ((.Error // "")=="" or .ErrorType=="PartialCollection") and (.AssetID as $a | $ids | index($a)))|.AssetID]|unique|length'
}
k seed-frames "${X[@]}" --guest 2000 --guest-bytes 40000 >/dev/null || fail "seed-frames"

log="$T/app/logs/kavet.log"
frames_now() { k db frames "${X[@]}" | jq -c 'select(.type=="frame") | {TraceToken, Status, Type, CollectionJobID}'; }
lines() { [[ -f "$log" ]] && wc -l <"$log" || echo 0; }
# Inventory job records without a frame, in the store as it is now.
jobs_without_frames() {
  k db jobs "${X[@]}" | jq -r 'select(.type=="job" and .Mode=="VCenterInventory").ID' | sort -u >"$T/inv-jobs"
  k db frames "${X[@]}" | jq -r 'select(.type=="frame").CollectionJobID' | sort -u >"$T/framed-jobs"
  comm -23 "$T/inv-jobs" "$T/framed-jobs" | wc -l
}
# Waits until the log, past line $1, holds text $2; at most $3 s. Sets at_ns to the time of the
# first such line (nanoseconds since the epoch; now, if its time does not read).
wait_log() {
  local from="$1" text="$2" limit="$3" t=0 stamp
  # grep and awk read to the end (no -q, no early exit): an early exit would end tail with
  # SIGPIPE, which pipefail reads as no match.
  while ! tail -n "+$((from + 1))" "$log" 2>/dev/null | grep -F "$text" >/dev/null; do
    kill -0 "$service" 2>/dev/null || return 1
    sleep 0.1
    t=$((t + 1))
    [[ $t -lt $((limit * 10)) ]] || return 1
  done
  stamp="$(tail -n "+$((from + 1))" "$log" | awk -F'\t' -v text="$text" 'index($0, text) && !n++ { print $1 }')"
  at_ns="$(date -u -d "$stamp" +%s%N 2>/dev/null || date +%s%N)"
}
# Sleeps until $2 tenths of a second after the time $1 (nanoseconds since the epoch).
sleep_until() {
  local left=$(($1 + $2 * 100000000 - $(date +%s%N)))
  ((left <= 0)) || sleep "$((left / 1000000000)).$(printf '%09d' $((left % 1000000000)))"
}
# Inventory jobs started and not finished in the log past line $1.
inventories_running() {
  tail -n "+$(($1 + 1))" "$log" | awk '/Worker\.VCenter/ && /Executing job started/ { n++ }
    /Worker\.VCenter/ && /Executing job finished/ { n-- } END { print n + 0 }'
}
round_fail() { fail "round $r (seed $seed; replay: $replay): $*"; }

: >"$T/pending-at-kills"
kills_collect=0 kills_write=0 kills_upload=0 kills_inventory=0 kills_other=0
inflight_jobs=0 inflight_results=0 inflight_upload=0 inflight_inventory=0
# Rounds that wait for the first finished job: the last `results_rounds` before the final one.
results_rounds=$(( rounds / 8 > 0 ? rounds / 8 : 1 ))
# Rounds that wait for the end of the inventory's collection: the `inventory_rounds` before those.
inventory_rounds=1
restart_ms=()
# The kill points hit so far: in flight at a kill, or the last work the log showed.
missing_points() {
  local m=()
  ((kills_collect + inflight_jobs > 0)) || m+=(collection)
  ((kills_write + inflight_results > 0)) || m+=("result writing")
  ((kills_upload + inflight_upload > 0)) || m+=(upload)
  ((kills_inventory + inflight_inventory > 0)) || m+=(inventory)
  echo "${m[*]}"
}
road_t0=$SECONDS longest_round=0 max_rounds=$((rounds + 3))
r=0
while ((r < rounds)); do
  r=$((r + 1))
  round_t0=$SECONDS
  if ((budget > 0 && r < rounds)) && [[ -z "$(missing_points)" ]] &&
    ((SECONDS - road_t0 + longest_round > budget)); then
    say "round $r: the next kill round would pass the budget of $budget s: the final round"
    rounds=$r
  elif ((r == rounds && rounds < max_rounds)) && [[ -n "$(missing_points)" ]]; then
    say "round $r: not hit yet: $(missing_points); one more kill round"
    rounds=$((rounds + 1))
  fi
  from=$(lines)
  [[ $r -lt $rounds ]] || conf >"$T/app/config.yaml"
  # Read while the service is down (nothing runs before its first tick): the driver is slow in a
  # sanitizer build, and a check after the tick would delay the kill.
  full_at_start="$(collected)"
  t0=$(date +%s%N)
  (cd "$T" && KAVET_APP_DIR="$T/app" KAVET_TRV_BASE_URL="$PEER_TRV_URL" TRVSYNC_FREQUENCY_SECONDS=5 \
    KAVET_TEST_MINIMUM_PERIOD=5s exec "$kavet_bin") >>"$T/service.out" 2>&1 &
  service=$!
  wait_log "$from" "Finished starting KAVET service" 60 ||
    round_fail "the service did not start again: $(tail -3 "$T/service.out")"
  restart_ms+=($(( ($(date +%s%N) - t0) / 1000000 )))
  # No temporary folder of a killed run stays in the application folder.
  extra="$(find "$T/app" -mindepth 1 -maxdepth 1 -printf '%f\n' | grep -vxE 'certs|config.yaml|db|files|kavet.lock|logs|ssh' || true)"
  [[ -z "$extra" ]] || round_fail "left in the application folder after the start: $extra"

  if [[ $r -eq $rounds ]]; then
    say "round $r: running until every server has a full collection, no frame is pending and no inventory runs"
    t=0
    while :; do
      kill -0 "$service" 2>/dev/null || round_fail "the service ended: $(tail -3 "$T/service.out")"
      full="$(collected)"
      pend="$(k db frames "${X[@]}" --status pending | grep -c '"type":"frame"' || true)"
      # An inventory due in this round ends before the stop, so the end state holds its pages.
      inv="$(inventories_running "$from")"
      [[ "$full" == "$servers" && "$pend" == 0 && "$inv" -le 0 ]] && break
      t=$((t + 5))
      [[ $t -lt 900 ]] ||
        round_fail "after 900 s: $full of $servers servers collected, $pend frames pending, $inv inventories running"
      sleep 5
    done
    kill -TERM "$service"
    rc=0
    wait "$service" || rc=$?
    service=""
    [[ $rc == 0 ]] || round_fail "the service exited $rc after SIGTERM"
    break
  fi

  wait_log "$from" "Dispatch loop started" 90 || round_fail "no dispatch tick within 90 s"
  anchor="the tick"
  if { [[ $r -ge $((rounds - results_rounds)) ]] || [[ "$(missing_points)" == *"result writing"* ]]; } &&
    [[ "$full_at_start" != "$servers" ]]; then
    anchor="the first finished job"
    wait_log "$from" "Executing job finished" 600 || round_fail "no job finished within 600 s"
    delay_ds=$((1 + RANDOM % 30))
  elif { [[ $r -ge $((rounds - results_rounds - inventory_rounds)) && $r -lt $((rounds - results_rounds)) ]] ||
    { ((r > 1)) && [[ "$(missing_points)" == *inventory* ]]; }; }; then
    anchor="the inventory's collection"
    wait_log "$from" "Finished vCenter collection" 120 || round_fail "no inventory collection within 120 s"
    delay_ds=$((RANDOM % 4))
  else
    delay_ds=$((5 + RANDOM % 196))
  fi
  sleep_until "$at_ns" "$delay_ds"
  kill -KILL "$service"
  late_ds=$((($(date +%s%N) - at_ns) / 100000000 - delay_ds))
  wait "$service" 2>/dev/null || true
  service=""
  # The last line of the run's own work (the sync and the log shipping write all the time).
  last="$(tail -n "+$((from + 1))" "$log" | grep -vE $'\t(TRVSync|CloudLogger|Tallyline)' | tail -n 1)"
  run_log="$(tail -n "+$((from + 1))" "$log")"
  inv_log="$(grep -F 'Worker.VCenter' <<<"$run_log" || true)"
  inventory=no
  if grep -q 'Executing job started' <<<"$inv_log" && ! grep -q 'Executing job finished' <<<"$inv_log"; then
    inventory=yes
    inflight_inventory=$((inflight_inventory + 1))
  fi
  [[ $inventory == yes || "$last" != *Worker.VCenter* ]] || last=""
  case "$last" in
    *Worker.VCenter*) kills_inventory=$((kills_inventory + 1)); at=inventory ;;
    *TRVUpload*) kills_upload=$((kills_upload + 1)); at=upload ;;
    *ResultHandler*) kills_write=$((kills_write + 1)); at="result writing" ;;
    *GuestJob*|*Worker*|*Dispatch*) kills_collect=$((kills_collect + 1)); at=collection ;;
    *) kills_other=$((kills_other + 1)); at=other ;;
  esac
  # What was in flight besides: jobs started and not finished, an upload run not completed.
  jobs_running=$(( $(grep -c 'Executing job started' <<<"$run_log" || true) - $(grep -c 'Executing job finished' <<<"$run_log" || true) ))
  uploading=no
  if grep -q 'TRVUpload' <<<"$run_log" && ! grep -q 'Upload run completed' <<<"$run_log"; then uploading=yes; fi
  # Results not written yet: guest jobs this run finished whose record the store lacks.
  { grep -F 'Executing job finished' <<<"$run_log" | grep -vF 'Worker.VCenter' || true; } | { grep -oE '"Job ID": "[^"]+"' || true; } |
    cut -d'"' -f4 | sort -u >"$T/finished-$r"
  k db jobs "${X[@]}" | jq -r 'select(.type=="job").ID' | sort -u >"$T/recorded-$r"
  unwritten=$(comm -23 "$T/finished-$r" "$T/recorded-$r" | wc -l)
  [[ $jobs_running -le 0 ]] || inflight_jobs=$((inflight_jobs + 1))
  [[ $unwritten -eq 0 ]] || inflight_results=$((inflight_results + 1))
  [[ $uploading == no ]] || inflight_upload=$((inflight_upload + 1))
  late=""
  ((late_ds < 5)) || late=" (planned $((delay_ds / 10)).$((delay_ds % 10)) s)"
  delay_ds=$((delay_ds + late_ds))
  say "round $r: killed $((delay_ds / 10)).$((delay_ds % 10)) s after $anchor$late, during $at ($jobs_running jobs running, $unwritten finished results unwritten, upload in flight: $uploading, inventory in flight: $inventory)"

  # The store as the kill left it: a copy with its WAL.
  rm -rf "$T/copy" && mkdir "$T/copy"
  cp "$T/app/db/db.sqlite" "$T/copy/"
  for f in "$T/app/db/db.sqlite-wal" "$T/app/db/db.sqlite-shm"; do [[ ! -f "$f" ]] || cp "$f" "$T/copy/"; done
  [[ "$(sqlite3 "$T/copy/db.sqlite" 'PRAGMA integrity_check;')" == ok ]] || round_fail "integrity_check is not ok"
  [[ -z "$(sqlite3 "$T/copy/db.sqlite" 'PRAGMA foreign_key_check;')" ]] || round_fail "foreign_key_check is not empty"
  orphans="$(jobs_without_frames)"
  [[ "$orphans" == 0 ]] || round_fail "$orphans inventory job records without their frames"

  frames_now >"$T/frames-$r.jsonl"
  jq -r 'select(.Status=="pending").TraceToken' "$T/frames-$r.jsonl" >>"$T/pending-at-kills"
  # Every acknowledged frame is uploaded, gone, or (a kill between reply and write-back) pending.
  jq -r 'select((.target|contains(":reportAssetFrames")) and .status==200)|.traceTokens[]' "$L" | sort -u >"$T/acked"
  jq -r 'select(.Status=="failed").TraceToken' "$T/frames-$r.jsonl" | sort -u >"$T/failed"
  [[ -z "$(comm -12 "$T/acked" "$T/failed")" ]] || round_fail "an acknowledged frame is marked failed"
  # A token accepted twice belongs to a frame the store had pending at a kill.
  jq -r 'select((.target|contains(":reportAssetFrames")) and .status==200)|.traceTokens[]' "$L" | sort | uniq -d >"$T/dups"
  sort -u "$T/pending-at-kills" >"$T/pending-sorted"
  [[ -z "$(comm -23 "$T/dups" "$T/pending-sorted")" ]] ||
    round_fail "a frame was sent again that the store had not pending: $(comm -23 "$T/dups" "$T/pending-sorted" | head -3)"
  ((SECONDS - round_t0 <= longest_round)) || longest_round=$((SECONDS - round_t0))
done

# The end state.
frames_now >"$T/frames-end.jsonl"
jq -r 'select((.target|contains(":reportAssetFrames")) and .status==200)|.traceTokens[]' "$L" | sort >"$T/acked-all"
sort -u "$T/acked-all" >"$T/acked"
[[ "$(jq -s 'map(select(.Status=="pending"))|length' "$T/frames-end.jsonl")" == 0 ]] || fail "frames are left pending"
[[ "$(jq -s 'map(select(.Status=="failed"))|length' "$T/frames-end.jsonl")" == 0 ]] || fail "frames failed"
jq -r 'select(.Status=="uploaded").TraceToken' "$T/frames-end.jsonl" | sort -u >"$T/uploaded"
lost="$(comm -23 "$T/uploaded" "$T/acked" | wc -l)"
dups="$(uniq -d "$T/acked-all" | wc -l)"
sort -u "$T/pending-at-kills" >"$T/pending-sorted"
[[ -z "$(uniq -d "$T/acked-all" | comm -23 - "$T/pending-sorted")" ]] ||
  fail "a frame was sent twice without a kill while it was pending"
[[ "$(collected)" == "$servers" ]] || fail "not every server has a successful full collection"
# A job recorded as a successful full collection has its frames.
k db jobs "${X[@]}" | jq -r --argjson ids "$servers_json" \
  'select(.type=="job" and .Mode=="Full" and ((.Error // "")=="" or .ErrorType=="PartialCollection") and (.AssetID as $a | $ids | index($a))).ID' |
  sort -u >"$T/full-jobs"
jq -r 'select(.Type=="Guest").CollectionJobID' "$T/frames-end.jsonl" | sort -u >"$T/jobs-with-frames"
[[ -z "$(comm -23 "$T/full-jobs" "$T/jobs-with-frames")" ]] ||
  fail "a successful full collection has no guest frame: $(comm -23 "$T/full-jobs" "$T/jobs-with-frames" | head -3)"
orphans="$(jobs_without_frames)"
[[ "$orphans" == 0 ]] || fail "$orphans inventory job records without their frames"
[[ -s "$T/inv-jobs" ]] || fail "no vCenter inventory was recorded"
grep -q 'Panic in background task' "$log" && fail "a background task panicked"
# Every server was collected after the last kill, so no work folder of a killed run is left
# (the default base "~/.kavet-temp" is below the login's home, not below a folder named "~").
left="$(find "$PEER_HOME/.kavet-temp" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
[[ "$left" == 0 ]] || fail "$left guest work folders are left under the SSH temporary base"
[[ ! -e "$PEER_HOME/~" ]] || fail "a folder literally named ~ is in the guest's home"
[[ "$lost" == 0 ]] || fail "$lost frames marked uploaded were never acknowledged by the fake"
[[ -z "$(missing_points)" ]] || fail "kill points never hit in $rounds rounds: $(missing_points) (seed $seed)"
road_stop_all
trap - EXIT
say "restart times (ms, start to \"Finished starting KAVET service\"): ${restart_ms[*]}"
say "in flight at the kills: collection jobs in $inflight_jobs rounds, unwritten results in $inflight_results, an upload run in $inflight_upload, an inventory job in $inflight_inventory"
say "seed $seed, $((SECONDS - road_t0)) s; rounds $rounds, kills during collection $kills_collect, during result writing $kills_write, during upload $kills_upload, during inventory $kills_inventory, elsewhere $kills_other, duplicates sent $dups, lost frames $lost, jobs without frames $orphans"
