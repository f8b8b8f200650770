#!/usr/bin/env bash
# The vCenter and opt-out schedule API end to end: the service with the login off and the
# vCenter test peer (scripts/peers/vcsim.sh --tls), driven with curl over HTTPS: vCenter create,
# read and checks, the login test (every vSphere session given back), a collection started
# and refused while it runs, default guest credentials handed to the found servers, the record
# limit, and schedules with their days, checks, assignment and delete.
#
# Usage: api-vcenters.sh SCRATCH   (inside scripts/netns-run.sh, as root)
#   KAVET_BIN names the service (default: build/src/kavet); KAVET_VCSIM_BIN the peer's binary
#   (else vcsim.sh builds it). SCRATCH is emptied first when an earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 a tool or peer is missing and CI is not
# set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=api-vcenters
marker=.kavet-e2e-api-vcenters
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"
vcsim="$repo/scripts/peers/vcsim.sh"

[[ $# -eq 1 ]] || { echo "usage: api-vcenters.sh SCRATCH" >&2; exit 2; }
command -v jq >/dev/null || cannot_run "no jq on PATH"
command -v curl >/dev/null || cannot_run "no curl on PATH"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"
if [[ -n "${KAVET_VCSIM_BIN:-}" ]]; then
  [[ -x "$KAVET_VCSIM_BIN" ]] || cannot_run "no vCenter peer binary at $KAVET_VCSIM_BIN (build the vcsim target)"
else
  command -v go >/dev/null || cannot_run "no go to build the vCenter peer (scripts/install-deps.sh)"
fi

service=""
stop_all() {
  [[ -n "$service" ]] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null
  "$vcsim" --stop "$T/v" >/dev/null 2>&1 || true
}
left="$1"
stop_left_peer() { "$vcsim" --stop "$left/v" >/dev/null 2>&1 || true; }
prepare_scratch "$1" stop_left_peer
T="$scratch"
chmod 0755 "$T"
trap stop_all EXIT
anonymous_login_registry "$T"

# The inventory reads are held back, so that a collection runs for a few seconds.
"$vcsim" "$T/v" --tls --delay RetrievePropertiesEx=300 --owner $$ >"$T/vcsim.out" 2>&1 ||
  cannot_run "the vCenter peer did not start: $(tail -3 "$T/vcsim.out")"
# shellcheck disable=SC1091
. "$T/v/env"
PW="$(cat "$PEER_VC_PASSWORD_FILE")"
say "the vCenter peer answers at $PEER_VC_URL with $PEER_VC_VMS VMs"

mkdir -p "$T/app"
# No periodic vCenter dispatch during the run: only the API starts collections.
printf 'vcenter_dispatcher_frequency: 24h\n' >"$T/app/config.yaml"
start_service "$T/app"

check() { local what="$1"; shift; "$@" >/dev/null || fail "$what"; say "ok: $what"; }
sessions() { curl -sfk "$PEER_VC_SESSIONS_URL"; }

vc=$(api POST /credentials "[[null,\"vc\",[\"$PEER_VC_USER\",\"$PW\"],null,1]]" | jq -r '.[0]')
vcbad=$(api POST /credentials "[[null,\"vcbad\",[\"$PEER_VC_USER\",\"wrong\"],null,1]]" | jq -r '.[0]')
os=$(api POST /credentials '[[null,"os",["u","p"],null,2]]' | jq -r '.[0]')
lin=$(api POST /credentials '[[null,"lin",["u","p"],null,2]]' | jq -r '.[0]')
aid=$(api POST /assets "[[null,\"web-01\",\"127.0.0.1\",2,[\"$os\"]]]" | jq -r '.[0]')
[[ ${#vc} -eq 36 && ${#os} -eq 36 && ${#lin} -eq 36 && ${#aid} -eq 36 ]] || fail "set-up records not made"
body() { printf '[[null,"%s",%s,["%s"],false,null,null,null,null,true]]' "$PEER_VC_URL" "$1" "$2"; }

# F5: the login tests give back every session they open.
before=$(sessions)
for _ in $(seq 10); do api POST /vcenter:test "$(body null "$vc")" >/dev/null; done
after=$(sessions)
check "vCenter sessions after ten tests ($before before, $after after)" test "$after" = "$before"

vid=$(api POST /vcenter "$(body null "$vc")" | jq -r '.[0]')
check "get" jq -e --arg v "$vid" --arg c "$vc" '.[0]==$v and .[3]==[$c,"vc"] and .[5]==1 and .[8]==0 and .[9]==true' \
  <<<"$(api GET "/vcenter/$vid" '')"
check "login test" test "$(api POST /vcenter:test "$(body null "$vc")")" = '[true]'
check "login test, wrong password" jq -e '.[0]==null and (.[1]|startswith("connecting to vSphere at "))' \
  <<<"$(api POST /vcenter:test "$(body null "$vcbad")")"
check "login test, no such inventory path" jq -e '.[0]==null' \
  <<<"$(api POST /vcenter:test "$(body '"/nowhere"' "$vc")")"
check "invalid url" jq -e '.[0]==3 and (.[1]|startswith("invalid url: "))' \
  <<<"$(api POST /vcenter '[[null,"vc.local",null,["x"]]]')"
check "vCenter target" test "$(api POST /vcenter "[[null,\"$PEER_VC_URL\",null,[\"$os\"]]]")" = \
  '[3,"Credentials type must be vCenter target."]'
check "VM target" test "$(api POST /vcenter "[[null,\"$PEER_VC_URL\",null,[\"$vc\"],false,null,null,null,null,false,[\"$vc\"]]]")" = \
  '[3,"Credentials type must be VM target."]'
check "login test, missing credentials" test "$(api POST /vcenter:test '[[null,"https://x",null,["nope"]]]' | jq -r '.[0]')" = 5
check "exists" test "$(api POST /vcenter:exists "[\"$PEER_VC_URL\"]")" = '[true]'
check "exists with path" test "$(api POST /vcenter:exists "[\"$PEER_VC_URL\",\"/other\"]")" = '[]'
check "trigger without id" test "$(api POST /vcenter:triggerCollection '[""]')" = "[3,\"'ID' is a required field\"]"
check "trigger 404" test "$(st POST /vcenter:triggerCollection '["nope"]')" = 404
check "stop with nothing running" test "$(api POST /vcenter:stopCollection "[\"$vid\"]")" = \
  "[13,\"failed to stop vCenter collection job for $vid: job for asset ID $vid not found or not running\"]"
check "stop with nothing running is 500" test "$(st POST /vcenter:stopCollection "[\"$vid\"]")" = 500

# A collection: refused a second time while it runs, then the VMs are assets from the vCenter.
check "trigger" test "$(api POST /vcenter:triggerCollection "[\"$vid\"]")" = '[]'
again=$(api POST /vcenter:triggerCollection "[\"$vid\"]")
check "second trigger while running" jq -e '.[0]==13 and (.[1]|endswith("is already in progress"))' <<<"$again"
check "second trigger is 500" test "$(st POST /vcenter:triggerCollection "[\"$vid\"]")" = 500
done_collecting() {
  api GET "/vcenter/$vid" '' | jq -e --argjson n "$PEER_VC_VMS" '.[5]==1 and .[8]==$n' >/dev/null
}
for _ in $(seq 240); do done_collecting && break; sleep 0.5; done
check "collected: status 1 with $PEER_VC_VMS VMs" done_collecting
check "$PEER_VC_VMS assets from the vCenter" jq -e --argjson n "$PEER_VC_VMS" '[.[0][]|select(.[8]==1)]|length==$n' \
  <<<"$(api POST /assets:list '[100]')"

# Default Linux credentials reach every Linux server of the vCenter; keeping them leaves
# credentials set by hand alone.
update() { printf '[[%s,"%s",null,["%s"],false,null,null,null,null,true,["%s"]]]' "\"$vid\"" "$PEER_VC_URL" "$vc" "$1"; }
vmservers() { api POST /assets:list '[100]' | jq -c '[.[0][]|select(.[8]==1)]'; }
check "update with Linux defaults" test "$(api POST /vcenter:update "$(update "$lin")")" = '[]'
check "every Linux server has them, status SUCCESS" jq -e --arg l "$lin" \
  'length>0 and all(.[]; .[4]==[$l,"lin"] and .[6][0]==1)' <<<"$(vmservers)"
first=$(vmservers | jq -r '.[0][0]')
check "credentials by hand" test "$(api POST /assets:updateCredentials "[[\"$first\"],[\"$os\"]]")" = '[]'
check "update keeping the defaults" test "$(api POST /vcenter:update "$(update "$lin")")" = '[]'
check "hand-set credentials stay" jq -e --arg o "$os" '.[4]==[$o,"os"]' <<<"$(api GET "/assets/$first" '')"

# Schedules.
sid=$(api POST /optOutSchedule '[[null,"Nights",[[6,[[0,24]]],[5,[[22,24]]]]]]' | jq -r '.[0]')
check "schedule read back" test "$(api GET "/optOutSchedule/$sid" '')" = "[\"$sid\",\"Nights\",[[6,[[null,24]]],[5,[[22,24]]]]]"
check "interval order" test "$(api POST /optOutSchedule '[[null,"Bad",[[1,[[5,5]]]]]]')" = \
  '[3,"time interval start (5) must be less than end (5)"]'
check "duplicate name" test "$(api POST /optOutSchedule '[[null,"Nights"]]' | jq -r '.[0]')" = 3
check "name test is exact" test "$(api POST /optOutScheduleNameExists '["nights"]')" = '[]'
check "assign" test "$(api POST /assets:updateOptOutSchedules "[[\"$aid\"],\"$sid\"]")" = '[]'
check "asset shows it" jq -e --arg s "$sid" '.[5]==[$s,"Nights"]' <<<"$(api GET "/assets/$aid" '')"
check "assets count" test "$(api POST /optOutSchedule:assetsCount "[\"$sid\"]")" = '[1]'
check "delete" test "$(api POST /optOutSchedule:delete "[\"$sid\"]")" = '[]'
check "asset without it" jq -e '.[5]==null' <<<"$(api GET "/assets/$aid" '')"
check "delete unknown" test "$(api POST /optOutSchedule:delete '["nope"]')" = '[]'
check "delete without id" test "$(st POST /optOutSchedule:delete '[]')" = 500

# The limit of 100 vCenters, checked before the request is read.
n=$(api POST /vcenterStats '[]' | jq '.[0] // 0')
while [[ $n -lt 100 ]]; do
  api POST /vcenter "$(body null "$vc")" >/dev/null
  n=$((n + 1))
done
check "100 stored" test "$(api POST /vcenterStats '[]' | jq '.[0]')" = 100
full='[8,"creating given vCenter exceeds the maximum allowed vCenter count (100)"]'
check "limit" test "$(api POST /vcenter "$(body null "$vc")")" = "$full"
check "limit before the checks" test "$(api POST /vcenter '[[null,"vc.local"]]')" = "$full"
say "PASS"
