#!/usr/bin/env bash
# Usage analytics end to end: the driver's sender against the fake collection endpoint
# (batches, wire form, no secret in the log, dropping at close, a full queue, construction
# errors), the environment probes, and the service with consent off (nothing sent) and on
# (service_start, then service_stop last, all for the store's discovery client ID).
#
# Usage: analytics.sh SCRATCH
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout), KAVET_BIN the
#   service (default: build/src/kavet). SCRATCH is emptied first when an earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 no jq or python3 and CI is not set (under
# CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=analytics
marker=.kavet-e2e-analytics
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

[[ $# -eq 1 ]] || { echo "usage: analytics.sh SCRATCH" >&2; exit 2; }
command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x /usr/bin/python3 ]] || cannot_run "no /usr/bin/python3"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"

stop_peers() { [[ -n "${fake:-}" ]] && kill "$fake" 2>/dev/null; true; }
prepare_scratch "$1"
T="$scratch"
trap stop_peers EXIT
export XDG_DATA_HOME="$T/xdg"
/usr/bin/python3 "$repo/scripts/peers/tallyline.py" --port-file "$T/port" --log "$T/tl.jsonl" &
fake=$!
for _ in $(seq 50); do [[ -s "$T/port" ]] && break; sleep 0.1; done
[[ -s "$T/port" ]] || fail "the fake endpoint did not start"
secret=Zq8sK2mW9xY4pL7nB3vT5r
export KAVET_OVERRIDE_ANALYTICS_ENDPOINT="http://127.0.0.1:$(cat "$T/port")/mp/collect"
export KAVET_OVERRIDE_ANALYTICS_MEASUREMENT_ID=K-TEST1 KAVET_OVERRIDE_ANALYTICS_API_SECRET=$secret

last() { tail -1 | jq -e "$1" >/dev/null; }
# The driver's output whatever its exit status (the result line says how it went).
drv() { "$kavet_dev" "$@" || true; }

"$kavet_dev" analytics send --log "$T/k.log" --verbosity 3 --client-id dc-1 --events 60 \
  --flush 1s | last '.ok and (.url|contains("Zq8s")|not)' || fail "send of 60 events"
jq -se 'map(.body|fromjson|.events|length)==[25,25,10] and all(.[]; .method=="POST" and
  .path=="/mp/collect" and .query=="api_secret='$secret'&measurement_id=K-TEST1" and
  .headers["Content-Type"]=="application/json")' "$T/tl.jsonl" >/dev/null ||
  fail "batches or request form: $(jq -c '{query,n:(.body|fromjson|.events|length)}' "$T/tl.jsonl")"
jq -se '.[0].body|fromjson|(keys_unsorted==["client_id","user_id","events","non_personalized_ads"])
  and .client_id=="dc-1" and .user_id=="dc-1" and .non_personalized_ads==false
  and (.events[0].name=="service_start")
  and (.events[0].params|keys_unsorted[:3]==["session_id","engagement_time_msec","version"])
  and .events[0].params.engagement_time_msec=="0" and .events[0].params.entrypoint=="service"' \
  "$T/tl.jsonl" >/dev/null || fail "body form: $(head -1 "$T/tl.jsonl")"
! grep -q "$secret" "$T/k.log" || fail "the API secret is in the log"

# Fewer events than a request holds and no tick within the run: nothing may leave before the
# close drops them, whenever the sender's task runs (the driver has closed it when it ends).
: >"$T/tl.jsonl"
"$kavet_dev" analytics send --client-id dc-1 --events 20 --flush 60s --close drop >/dev/null
[[ ! -s "$T/tl.jsonl" ]] || fail "events were sent although the close dropped them"
# A queue of 10: the sender's task may take events out while they come, so the queue hands over
# at least 10, drops the rest, and every event handed over reaches the endpoint.
"$kavet_dev" analytics send --client-id dc-1 --events 30 --queue 10 --flush 60s >"$T/full.jsonl"
handed="$(jq -s 'map(select(.type=="sent"))[0].handed' "$T/full.jsonl")"
jq -se 'any(.[]; .type=="sent" and .handed>=10 and .handed+.dropped==30)' "$T/full.jsonl" >/dev/null &&
  [[ "$(jq -s 'map(.body|fromjson|.events|length)|add' "$T/tl.jsonl")" == "$handed" ]] ||
  fail "a full queue of 10: $(grep '"sent"' "$T/full.jsonl"), $(jq -s 'map(.body|fromjson|.events|length)' "$T/tl.jsonl") received"
KAVET_OVERRIDE_ANALYTICS_MEASUREMENT_ID='' drv analytics send --client-id dc-1 |
  last '.ok==false and .error=="measurement ID cannot be empty"' || fail "empty measurement ID"
KAVET_OVERRIDE_ANALYTICS_ENDPOINT=http://192.0.2.7/mp/collect drv analytics send \
  --client-id dc-1 | last '.ok==false and (.error|test("must use https"))' ||
  fail "plain http beyond loopback was accepted"

"$kavet_dev" analytics env </dev/null 2>/dev/null |
  last '.type=="env" and .os=="linux" and .interactive==false' || fail "analytics env"
CLOUD_SHELL=1 AWS_EXECUTION_ENV=CloudShell "$kavet_dev" analytics env |
  last '.environment=="VCLPCloudShell"' || fail "the cloud shell rule"
AWS_EXECUTION_ENV='' "$kavet_dev" analytics env | last '.environment=="AWS"' ||
  fail "an empty AWS_EXECUTION_ENV"

# The service, consent off and on; the login off (no keytab here).
anonymous_login_registry "$T"
run_service() {
  KAVET_APP_DIR="$T/app" "$kavet_bin" >"$T/service.out" 2>&1 &
  local s=$!
  for _ in $(seq 200); do
    grep -q "Finished starting KAVET service" "$T/app/logs/kavet.log" 2>/dev/null && break
    sleep 0.1
  done
  kill -TERM "$s"
  wait "$s" || fail "the service ended with $?: $(tail -3 "$T/service.out")"
}
"$kavet_dev" settings --app-dir "$T/app" --service-store --analytics off | last .ok ||
  fail "settings --analytics off"
: >"$T/tl.jsonl"
run_service
[[ ! -s "$T/tl.jsonl" ]] || fail "the service sent events with consent off"
id="$("$kavet_dev" settings --app-dir "$T/app" --service-store --analytics on | tail -1 |
  jq -r .discoveryClientID)"
[[ -n "$id" ]] || fail "no discovery client ID"
rm -f "$T/app/logs/kavet.log"
run_service
jq -se --arg id "$id" '[.[].body|fromjson|.events[]|.name] as $n |
  ($n|index("service_start"))!=null and ($n|last)=="service_stop"
  and all(.[]; .body|fromjson|.client_id==$id)' "$T/tl.jsonl" >/dev/null ||
  fail "service events: $(jq -c '[.body|fromjson|.client_id,(.events[]|.name)]' "$T/tl.jsonl")"
say "PASS"
