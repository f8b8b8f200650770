#!/usr/bin/env bash
# shellcheck disable=SC2016 # jq programs in single quotes
# The main road on the running service: a Linux guest (this machine over SSH), a vCenter (the
# simulator) and an AWS account (moto) collected, framed and uploaded to the fake cloud peer on
# the service's own schedule, then the client deleted on the cloud side. Everything runs inside
# one scripts/netns-run.sh --guest namespace whose guest card holds 192.0.2.9/24 (connections
# on loopback addresses are left out of frames); the login is turned off. The dispatch loops and
# the upload run every 5 s (under the test minimum of the schedule periods), so the service's
# part takes about a minute.
#
# Usage: main-road.sh SCRATCH
#   KAVET_DEV, KAVET_BIN, KAVET_TRVFAKE_BIN and KAVET_VCSIM_BIN name the driver, the service and
#   the peers (default: this checkout's build). On failure SCRATCH is kept: f/requests.jsonl
#   (the fake's requests), frames.jsonl (every frame the fake received, with the status of
#   its report), app/logs/kavet.log, service.out.
# Exit status: 0 every check holds; 1 one does not; 77 a tool or peer is missing and CI is not
# set (under CI=true that case is a failure).
set -euo pipefail

e2e_name=main-road
marker=.kavet-e2e-main-road
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

[[ $# -eq 1 ]] || { echo "usage: main-road.sh SCRATCH" >&2; exit 2; }
guest_ip=192.0.2.9
ssh_port=22022
if [[ -z "${KAVET_MAIN_ROAD_IN_NETNS:-}" ]]; then
  [[ "$(id -u)" == 0 ]] || cannot_run "the namespace and the login switch need root"
  exec env KAVET_MAIN_ROAD_IN_NETNS=1 "$repo/scripts/netns-run.sh" --guest -- "$0" "$@"
fi
for tool in jq curl openssl ip dpkg-query; do
  command -v "$tool" >/dev/null || cannot_run "no $tool on PATH"
done
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"

# shellcheck source-path=SCRIPTDIR source=road-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/road-common.sh"
road_setup "$1"
road_guest_addresses "$guest_ip"

say "peers"
k test-key --out "$T/k.json" --pub "$T/k.pub" >/dev/null || fail "test-key"
"$repo/scripts/peers/trvfake.sh" "$T/f" --owner $$ --key-pub "$T/k.pub" >"$T/trvfake.out" 2>&1 ||
  cannot_run "the fake cloud peer did not start: $(tail -3 "$T/trvfake.out")"
"$repo/scripts/peers/sshd.sh" "$T/sshd" --port "$ssh_port" --listen "$guest_ip" --owner $$ >"$T/sshd.out" 2>&1 ||
  cannot_run "the sshd peer did not start: $(tail -3 "$T/sshd.out")"
"$repo/scripts/peers/vcsim.sh" "$T/vc" --tls --owner $$ >"$T/vcsim.out" 2>&1 ||
  cannot_run "the vCenter peer did not start: $(tail -3 "$T/vcsim.out")"
"$repo/scripts/peers/moto.sh" "$T/aws" --owner $$ >"$T/moto.out" 2>&1 ||
  cannot_run "the AWS peer did not start: $(tail -3 "$T/moto.out")"
# shellcheck disable=SC1091
. "$T/f/env"
# shellcheck disable=SC1091
. "$T/sshd/env"
# shellcheck disable=SC1091
. "$T/vc/env"
# shellcheck disable=SC1091
. "$T/aws/env"
L="$PEER_TRV_LOG"
origin="${PEER_TRV_URL%/}"

say "seeds"
mkdir -p "$T/app"
printf 'ssh_port: %s\ncollection_result_batch_time: 1s\nuse_vmware_tools_by_default: false\n%s' "$ssh_port" \
  $'dispatcher_frequency: 5s\nvcenter_dispatcher_frequency: 5s\ntrv_upload_frequency: 5s\n' >"$T/app/config.yaml"
k seed-registration "${X[@]}" --key "$T/k.json" --project p1 --location l1 --id kavet-app-1 >/dev/null ||
  fail "seed-registration"
GUEST_PW="$(cat "$PEER_PASSWORD_FILE")" VC_PW="$(cat "$PEER_VC_PASSWORD_FILE")" AWS_SECRET=testing \
  BAD_PW=not-the-password
export GUEST_PW VC_PW AWS_SECRET BAD_PW
k seed-credentials "${X[@]}" --id guest --name guest --target vm --user "$PEER_USER" --password-env GUEST_PW \
  >/dev/null || fail "seed-credentials (guest)"
k seed-credentials "${X[@]}" --id vc --name vc --target vcenter --user "$PEER_VC_USER" --password-env VC_PW \
  >/dev/null || fail "seed-credentials (vCenter)"
k seed-credentials "${X[@]}" --id vc-linux --name vc-linux --target vm --user nobody-here --password-env BAD_PW \
  >/dev/null || fail "seed-credentials (vCenter Linux default)"
k seed-credentials "${X[@]}" --id aws --name aws --target aws --user AKIAIOSFODNN7EXAMPLE --password-env AWS_SECRET \
  >/dev/null || fail "seed-credentials (AWS)"
unset GUEST_PW VC_PW AWS_SECRET BAD_PW
server_id="$(k seed-server "${X[@]}" --ip "$guest_ip" --os Linux --method SSH --credentials guest | jq -r 'select(.type=="server").ID')"
[[ -n "$server_id" ]] || fail "seed-server"
vc_id="$(k seed-vcenter "${X[@]}" --host "$PEER_VC_URL" --credentials vc --linux-creds vc-linux --insecure --performance |
  jq -r 'select(.type=="vcenter").ID')"
[[ -n "$vc_id" ]] || fail "seed-vcenter"
aws_id="$(k seed-aws "${X[@]}" --region "$PEER_AWS_REGION" --credentials aws --tag env=prod | jq -r 'select(.type=="aws").ID')"
[[ -n "$aws_id" ]] || fail "seed-aws"

say "the AWS collection (driver)"
AWS_ENDPOINT_URL="$PEER_AWS_ENDPOINT" k trigger-aws "${X[@]}" "$aws_id" --wait >"$T/trigger-aws.jsonl" ||
  fail "trigger-aws: $(tail -1 "$T/trigger-aws.jsonl")"
# The number of stored frames the filter ARGS select; "unreadable: ..." when the driver cannot
# read the store, which no count check accepts.
count_frames() {
  local out
  [[ -f "$T/app/db/db.sqlite" ]] || { echo "unreadable: no store at $T/app/db/db.sqlite"; return 0; }
  if ! out="$(k db frames "${X[@]}" "$@" 2>&1)" || ! tail -1 <<<"$out" | jq -e '.type=="result" and .ok' >/dev/null 2>&1; then
    printf 'unreadable: %s\n' "$(tail -1 <<<"$out")"
    return 0
  fi
  jq -s '[.[]|select(.type=="frame")]|length' <<<"$out"
}
# The count refuses a store the driver cannot open (here: under another account's key).
[[ "$(XDG_DATA_HOME="$T/another-account" count_frames --status pending)" == unreadable:* ]] ||
  fail "the frame count accepts a store the driver cannot open"
n="$(count_frames --status pending --type AWSInventory)"
[[ "$n" == 2 ]] || fail "the AWS collection left $n pending frames, not 2"

say "the service (about a minute)"
start=$(date +%s%N)
(cd "$T" && KAVET_APP_DIR="$T/app" KAVET_TRV_BASE_URL="$PEER_TRV_URL" AWS_ENDPOINT_URL="$PEER_AWS_ENDPOINT" \
  TRVSYNC_FREQUENCY_SECONDS=5 KAVET_TEST_MINIMUM_PERIOD=5s exec "$kavet_bin") >"$T/service.out" 2>&1 &
service=$!
elapsed() { echo $(( ($(date +%s%N) - start) / 1000000000 )); }

# Every frame the fake received, one line each: {status, frame} (bodies over 64 KiB are in files).
received_frames() {
  jq -c 'select(.target|contains(":reportAssetFrames")) | {status, bodyFile, body}' "$L" |
    while IFS= read -r line; do
      st="$(jq -r .status <<<"$line")"
      bf="$(jq -r '.bodyFile // empty' <<<"$line")"
      if [[ -n "$bf" ]]; then cat "$bf"; else jq -c .body <<<"$line"; fi |
        jq -c --argjson st "$st" '.framesData[] | {status: $st, frame: .}'
    done
}
# The kind of a received frame, as the store names it.
kinds_jq='def kind: if (.attributes // {}) | has("tag:env") then "AWSInventory"
  elif .performanceSamples then "Performance"
  elif .collectionType == "SOURCE_TYPE_INVENTORY_SCAN" then "VCenterInventory"
  elif .machineDetails.guestOs.runtime.networkInfo and (.machineDetails.guestOs.runtime.installedApps|not) then "Network"
  elif .machineDetails.guestOs then "Guest" else "other" end;'
pending() { count_frames --status pending; }

first_report=""
last_new=""
while :; do
  kill -0 "$service" 2>/dev/null || fail "the service ended early: $(tail -5 "$T/service.out")"
  if [[ -z "$first_report" ]] && grep -q ':reportAssetFrames' "$L"; then first_report=$(elapsed); fi
  received_frames >"$T/frames.jsonl"
  kinds="$(jq -sc "$kinds_jq"' [.[]|select(.status==200)|.frame|kind]|unique' "$T/frames.jsonl")"
  if [[ "$kinds" == '["AWSInventory","Guest","Network","Performance","VCenterInventory"]' ]] &&
    jq -se "$kinds_jq"' [.[]|select(.status==200)|.frame|select(kind=="Performance" and .collectionType=="SOURCE_TYPE_GUEST_OS_SCAN")]|length>=1' \
      "$T/frames.jsonl" >/dev/null && [[ "$(pending)" == 0 ]]; then
    last_new=$(elapsed)
    break
  fi
  [[ $(elapsed) -lt 300 ]] || fail "after 300 s: frames received $kinds, $(pending) pending in the store"
  sleep 5
done
say "all five kinds uploaded after ${last_new} s (first report after ${first_report} s)"

say "the client deleted on the cloud side"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"dc":{"status":404}}' >/dev/null || fail "the fake's control"
while :; do
  kill -0 "$service" 2>/dev/null || fail "the service ended early: $(tail -5 "$T/service.out")"
  if [[ "$(k db settings "${X[@]}" | jq -r 'select(.DiscoveryClientState)|.DiscoveryClientState' | head -1)" == DELETED ]] &&
    grep -q 'Skipping collection as discovery client has been terminated' "$T/app/logs/kavet.log"; then
    break
  fi
  [[ $(elapsed) -lt 400 ]] || fail "no DELETED state or no dispatch skip within 400 s"
  sleep 2
done
t_stop=$(date +%s%N)
kill -TERM "$service"
rc=0
wait "$service" || rc=$?
service=""
stop_ms=$(( ($(date +%s%N) - t_stop) / 1000000 ))
road_stop_all
trap - EXIT
say "timeline: first report at ${first_report} s, the last kind uploaded at ${last_new} s, stop took ${stop_ms} ms"

# ---- the checks ----
check() { local what="$1"; shift; "$@" >/dev/null 2>&1 || fail "$what"; }
received_frames >"$T/frames.jsonl"

# Bearers: every distinct token verifies against the test key's public half.
email="$(jq -r .client_email "$T/k.json")"
b64url() { local s="${1//-/+}"; s="${s//_//}"; while (( ${#s} % 4 )); do s+="="; done; printf '%s' "$s" | base64 -d; }
jq -r 'select(.headers.authorization != null) | .headers.authorization' "$L" | sort -u >"$T/bearers"
[[ -s "$T/bearers" ]] || fail "no request carried a bearer"
while IFS= read -r h; do
  [[ "$h" == "Bearer "* ]] || fail "an Authorization header is not a bearer: ${h:0:20}"
  tok="${h#Bearer }"
  IFS=. read -r th tp ts <<<"$tok"
  b64url "$ts" >"$T/sig"
  printf '%s.%s' "$th" "$tp" | openssl dgst -sha256 -verify "$T/k.pub" -signature "$T/sig" >/dev/null 2>&1 ||
    fail "a bearer does not verify against the test key"
  b64url "$tp" | jq -e --arg e "$email" --arg o "$origin" \
    '.iss==$e and .sub==$e and .aud==$o and (.exp - .iat)==3600' >/dev/null ||
    fail "a bearer's claims: $(b64url "$tp")"
done <"$T/bearers"
check "every request but the discovery probes carries a verified bearer" \
  jq -se 'all(.[]; if (.target|startswith("/$discovery/rest")) then .headers.authorization==null else .auth=="ok" end)' "$L"
check "the discovery probes carry no Authorization header" \
  jq -se 'map(select(.target|startswith("/$discovery/rest"))) | length>=1 and all(.[]; .headers.authorization==null)' "$L"

# The sync: GETs and heartbeats, each heartbeat right after a GET.
check "two GETs and two heartbeats, each heartbeat after a GET" jq -se '
  [.[] | select(.target|test("/discoveryClients/kavet-app-1(:sendHeartbeat)?[?]")) | .method] as $m
  | ($m|map(select(.=="GET"))|length)>=2 and ($m|map(select(.=="POST"))|length)>=2
  and all(range(0; $m|length); $m[.]=="GET" or (. > 0 and $m[. - 1]=="GET"))' "$L"
check "every heartbeat body is {\"version\":..}" jq -se '
  map(select(.target|contains(":sendHeartbeat"))) | all(.[]; (.body|keys)==["version"] and (.body.version|length>0))' "$L"

# Reports.
check "every report goes to the registered source" jq -se --arg t \
  '/v1alpha1/projects/p1/locations/l1/assets:reportAssetFrames?alt=json&prettyPrint=false&source=projects%2Fp1%2Flocations%2Fl1%2Fsources%2Fkavet-app-1' \
  'map(select(.target|contains(":reportAssetFrames"))) | length>=3 and all(.[]; .target==$t)' "$L"
check "every report holds at most 1 MiB of frames and 10,000 samples" jq -se '
  map(select(.target|contains(":reportAssetFrames"))) | all(.[]; (.frameBytes|add)<=1048576 and .samples<=10000)' "$L"
check "no trace token is accepted twice" jq -se '
  [.[]|select((.target|contains(":reportAssetFrames")) and .status==200)|.traceTokens[]] | length==(unique|length)' "$L"

# The frames.
host="$(hostname)"
cores="$(grep -c '^processor' /proc/cpuinfo)"
apps="$(dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')"
G="$(jq -sc "$kinds_jq"' map(select(.status==200)|.frame|select(kind=="Guest"))' "$T/frames.jsonl")"
check "one guest frame" jq -e 'length==1' <<<"$G"
check "the guest frame: collection type, machine name $host, $cores cores, Linux" jq -e --arg h "$host" --argjson c "$cores" '
  .[0] | .collectionType=="SOURCE_TYPE_GUEST_OS_SCAN" and .machineDetails.machineName==$h
  and .machineDetails.coreCount==$c and .machineDetails.guestOs.family=="OS_FAMILY_LINUX"' <<<"$G"
check "the guest frame: MAC $mac, primary and public address $guest_ip" jq -e --arg m "$mac" --arg ip "$guest_ip" '
  .[0].machineDetails.network | (.primaryMacAddress|ascii_downcase)==$m and .primaryIpAddress==$ip and .publicIpAddress==$ip' <<<"$G"
check "the guest frame: $apps installed applications (dpkg's ii lines)" jq -e --argjson n "$apps" '
  .[0].machineDetails.guestOs.runtime.installedApps.entries|length==$n' <<<"$G"
check "a network frame holds the sshd listener $guest_ip:$ssh_port" jq -se --arg ip "$guest_ip" --argjson p "$ssh_port" "$kinds_jq"'
  [.[]|select(.status==200)|.frame|select(kind=="Network")|.machineDetails.guestOs.runtime.networkInfo.connections.entries[]?
   |select(.localIpAddress==$ip and .localPort==$p and (.state=="OPEN" or .state=="LISTEN"))]|length>=1' "$T/frames.jsonl"
check "a guest performance frame with one sample, 0 <= cpu <= 100" jq -se "$kinds_jq"' [.[]|select(.status==200)|.frame
  |select(kind=="Performance" and .collectionType=="SOURCE_TYPE_GUEST_OS_SCAN")
  |select((.performanceSamples|length)==1 and (.performanceSamples[0].cpu.utilizedPercentage // 0) as $c | $c>=0 and $c<=100)]
  |length>=1' "$T/frames.jsonl"
check "vCenter inventory frames: at least one per simulator VM ($PEER_VC_VMS), VMware" jq -se --argjson n "$PEER_VC_VMS" "$kinds_jq"'
  [.[]|select(.status==200)|.frame|select(kind=="VCenterInventory")] | length>=$n
  and all(.[]; .collectionType=="SOURCE_TYPE_INVENTORY_SCAN" and .machineDetails.platform.vmwareDetails)' "$T/frames.jsonl"
check "performance frames of the vCenter VMs, each under 1 MiB" jq -se "$kinds_jq"' [.[]|select(.status==200)|.frame
  |select(kind=="Performance" and .collectionType=="SOURCE_TYPE_INVENTORY_SCAN")] | length>=1
  and all(.[]; tojson|length<1048576)' "$T/frames.jsonl"
check "two AWS inventory frames with tag:env = prod" jq -se "$kinds_jq"' [.[]|select(.status==200)|.frame
  |select(kind=="AWSInventory")] | length==2 and all(.[]; .attributes["tag:env"]=="prod")' "$T/frames.jsonl"

# The store afterwards.
check "no frame pending in the store" test "$(pending)" = 0
k db jobs "${X[@]}" --server "$server_id" >"$T/jobs.jsonl"
# The peer's user has no sudo: the full collection is partial, kept with the script's warning.
check "the guest: one partial full and at least one performance collection" jq -se '
  [.[]|select(.type=="job")] | (map(select(.Mode=="Full" and .ErrorType=="PartialCollection"
    and (.Error|test("non-root user")))) | length)==1
  and (map(select(.Mode=="Performance" and ((.Error // "")=="" or (.Error|test("non-root user")))))|length)>=1' "$T/jobs.jsonl"
check "the vCenter: no collection error, TotalVMs = $PEER_VC_VMS" jq -se --argjson n "$PEER_VC_VMS" '
  [.[]|select(.type=="vcenter")][0] | (.CollectionError // "")=="" and .TotalVMs==$n' <<<"$(k db vcenters "${X[@]}")"
check "the AWS entity: TotalVMs 2" jq -se '[.[]|select(.type=="aws")][0].TotalVMs==2' <<<"$(k db aws "${X[@]}")"
check "the settings say DELETED" jq -se '.[0].DiscoveryClientState=="DELETED"' <<<"$(k db settings "${X[@]}")"

# After the 404, and the stop.
check "no heartbeat after the 404" jq -se '
  (map(select(.method=="GET" and (.target|contains("/discoveryClients/kavet-app-1?")) and .status==404))[0].t0) as $d
  | $d != null and all(.[]; (.target|contains(":sendHeartbeat")|not) or .t0 < $d)' "$L"
log="$T/app/logs/kavet.log"
check "the dispatch skip line" grep -q 'Skipping collection as discovery client has been terminated' "$log"
check "the log says \"Stopping the periodic collector\"" grep -q 'Stopping the periodic collector' "$log"
check "no panic in a background task" bash -c "! grep -q 'Panic in background task' '$log'"
[[ $rc == 0 ]] || fail "the service exited $rc"

counts="$(jq -sc "$kinds_jq"' [.[]|select(.status==200)|.frame|kind]|group_by(.)|map({(.[0]): length})|add' "$T/frames.jsonl")"
say "frames accepted per kind: $counts; requests: $(wc -l <"$L") ($(grep -c ':reportAssetFrames' "$L") reports)"
say "all checks passed"
