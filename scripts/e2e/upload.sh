#!/usr/bin/env bash
# The frame upload and the heartbeat sync end to end against the fake cloud peer: frames
# seeded into the store, one upload run through the driver (request sizes, samples, signed
# tokens, every frame once, the oversized one failed for good), the pacing of 30,000 samples,
# the 400 / 503-with-code-400 / 403 outcomes, the sync's fetch and heartbeat, a 404 marking
# the client deleted, and the service's own sync runs. Everything runs inside
# scripts/netns-run.sh (only lo), the service with the login turned off.
#
# Usage: upload.sh SCRATCH
#   KAVET_DEV names the driver, KAVET_BIN the service, KAVET_TRVFAKE_BIN the fake.
# Exit status: 0 all checks hold; 1 one does not; 77 a tool is missing and CI is not set.
set -euo pipefail

e2e_name=upload
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

T="${1:?usage: upload.sh SCRATCH}"
if [[ -z "${KAVET_UPLOAD_IN_NETNS:-}" ]]; then
  [[ "$(id -u)" == 0 ]] || cannot_run "the namespace and the login switch need root"
  exec env KAVET_UPLOAD_IN_NETNS=1 "$repo/scripts/netns-run.sh" -- "$0" "$@"
fi
command -v jq >/dev/null || cannot_run "no jq on PATH"
command -v curl >/dev/null || cannot_run "no curl on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
K="$(realpath "${KAVET_BIN:-$repo/build/src/kavet}")"
[[ -x "$K" ]] || fail "no service at $K (build kavet or set KAVET_BIN)"
T="$(realpath -m "$T")"
rm -rf "$T" && mkdir -p "$T"
anonymous_login_registry "$T"
k() { "$kavet_dev" "$@"; }

k test-key --out "$T/k.json" --pub "$T/k.pub" >/dev/null || fail "test-key"
"$repo/scripts/peers/trvfake.sh" "$T/f" --owner $$ --key-pub "$T/k.pub"
trap '"$repo/scripts/peers/trvfake.sh" --stop "$T/f" || true' EXIT
# shellcheck disable=SC1091
. "$T/f/env"
A=(--app-dir "$T/app")
export XDG_DATA_HOME=$T/xdg KAVET_TRV_BASE_URL=$PEER_TRV_URL
pending() { k db frames "${A[@]}" --status pending | grep -c '"type":"frame"' || true; }
failed() { k db frames "${A[@]}" --status failed | grep -c '"type":"frame"' || true; }

say "one upload run"
k seed-registration "${A[@]}" --key "$T/k.json" --project p1 --location l1 --id kavet-app-1 >/dev/null ||
  fail "seed-registration"
k seed-frames "${A[@]}" --guest 30 --guest-bytes 200000 --perf 3000 --oversize 1 >/dev/null || fail "seed-frames"
k upload-once "${A[@]}" >"$T/u.jsonl" || fail "upload-once: $(tail -1 "$T/u.jsonl")"
jq -se 'map(select(.target|contains(":reportAssetFrames"))) | all(.[]; (.frameBytes|add) <= 1048576 and .samples <= 10000 and .auth=="ok")
  and ([.[].traceTokens[]]|length)==3030 and ([.[].traceTokens[]]|unique|length)==3030' "$PEER_TRV_LOG" >/dev/null ||
  fail "requests: $(jq -c 'select(.target|contains(":reportAssetFrames"))|{frames,samples,auth}' "$PEER_TRV_LOG" | head -5)"
[[ "$(pending)" == 0 ]] || fail "frames left pending"
[[ "$(k db frames "${A[@]}" --status failed | jq -r 'select(.type=="frame").UploadError')" == "frame size exceeds limit" ]] ||
  fail "the oversized frame: $(k db frames "${A[@]}" --status failed)"
jq -se 'map(select(.type=="event" and .name=="export_trv"))[0].params | .sent_frames==3030 and .failed_frames==1' "$T/u.jsonl" >/dev/null ||
  fail "export_trv: $(grep export_trv "$T/u.jsonl")"

say "30,000 samples at 2,500 a second after a burst of 10,000"
k seed-frames "${A[@]}" --perf 30000 >/dev/null || fail "seed-frames --perf 30000"
s=$(date +%s%N)
k upload-once "${A[@]}" >/dev/null || fail "upload-once of 30,000 samples"
e=$(date +%s%N)
ms=$(( (e - s) / 1000000 ))
say "30,000 one-sample frames took $ms ms"
# The limiter's floor is the check: (30,000 - 10,000) / 2,500 = 8 s at the least. The run's upper
# bound is a speed figure (bench/upload_bench measures it); a loaded machine only says so.
[[ $ms -ge 6500 ]] || fail "30,000 samples took $ms ms: faster than the limiter allows (8 s)"
[[ $ms -le 9500 ]] || say "note: 30,000 samples took $ms ms, over 9.5 s (a loaded machine)"

say "400, 503 with code 400, 403"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"report":{"statuses":[400]}}' >/dev/null
k seed-frames "${A[@]}" --guest 3 >/dev/null && k upload-once "${A[@]}" >/dev/null || fail "upload-once (400)"
[[ "$(failed)" == 4 ]] || fail "a 400 did not fail 3 frames for good: $(failed)"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"report":{"statuses":[503],"errorCode":400}}' >/dev/null
k seed-frames "${A[@]}" --guest 1 >/dev/null && k upload-once "${A[@]}" >/dev/null || fail "upload-once (503/400)"
[[ "$(failed)" == 5 ]] || fail "a 503 whose body says 400 was retried: $(failed)"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"report":{"statuses":[403],"errorCode":0}}' >/dev/null
k seed-frames "${A[@]}" --guest 2 >/dev/null && k upload-once "${A[@]}" >/dev/null || fail "upload-once (403)"
[[ "$(pending)" == 2 ]] || fail "a 403 did not leave 2 frames pending: $(pending)"
k upload-once "${A[@]}" >/dev/null || fail "upload-once after the 403"
[[ "$(pending)" == 0 ]] || fail "the frames of the 403 were not sent again"

say "the sync"
k sync-once "${A[@]}" >/dev/null || fail "sync-once"
jq -se '[.[]|select(.target|test("discoveryClients/kavet-app-1(:sendHeartbeat)?[?]"))|.method] | .[-2:]==["GET","POST"]' "$PEER_TRV_LOG" >/dev/null ||
  fail "the sync's calls"
jq -se 'map(select(.target|contains(":sendHeartbeat")))[-1].body|fromjson|(.version|length>0) and (keys==["version"])' "$PEER_TRV_LOG" >/dev/null ||
  jq -se 'map(select(.target|contains(":sendHeartbeat")))[-1].body|(.version|length>0) and (keys==["version"])' "$PEER_TRV_LOG" >/dev/null ||
  fail "the heartbeat body: $(jq -c 'select(.target|contains(":sendHeartbeat"))|.body' "$PEER_TRV_LOG" | tail -1)"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"dc":{"status":404}}' >/dev/null
k sync-once "${A[@]}" >/dev/null || fail "sync-once (404)"
k db settings "${A[@]}" | jq -se '.[0].DiscoveryClientState=="DELETED" and .[0].TenantProjectID==""' >/dev/null ||
  fail "a 404 did not mark the client deleted: $(k db settings "${A[@]}" | head -1)"
! k db settings "${A[@]}" | grep -q 'BEGIN PRIVATE KEY' || fail "db settings shows the key"

say "the service's own sync every 2 s"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"reset":true}' >/dev/null
k seed-registration --service-store "${A[@]}" --key "$T/k.json" --project p1 --location l1 --id kavet-app-1 >/dev/null ||
  fail "seed-registration --service-store"
n0=$(jq -s 'map(select(.target|contains(":sendHeartbeat")))|length' "$PEER_TRV_LOG")
(cd "$T" && KAVET_APP_DIR=$T/app TRVSYNC_FREQUENCY_SECONDS=2 exec "$K" -port 17431) >"$T/service.out" 2>&1 &
S=$!
sleep 9
kill -TERM $S
wait $S || true
syncs=$(grep -c 'Sync done' "$T/app/logs/kavet.log" || true)
n1=$(jq -s 'map(select(.target|contains(":sendHeartbeat")))|length' "$PEER_TRV_LOG")
[[ $syncs -ge 3 && $n1 -ge $((n0 + 3)) ]] ||
  fail "the service synced $syncs times and sent $((n1 - n0)) heartbeats: $(tail -5 "$T/service.out")"
say "ok"
