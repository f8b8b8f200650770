#!/usr/bin/env bash
# The asset and credentials API end to end: the service with the login off and the sshd peer
# on 127.0.0.1:2222, driven with curl over HTTPS: credentials create and read, the limits and
# checks, assets with their list, tokens and status, and the credential test over SSH (the
# peer's user has password-less sudo, so the login is a plain success).
#
# Usage: api-assets.sh SCRATCH   (inside scripts/netns-run.sh, as root)
#   KAVET_BIN names the service (default: build/src/kavet). SCRATCH is emptied first when an
#   earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 a tool or peer is missing and CI is not
# set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=api-assets
marker=.kavet-e2e-api-assets
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

[[ $# -eq 1 ]] || { echo "usage: api-assets.sh SCRATCH" >&2; exit 2; }
command -v jq >/dev/null || cannot_run "no jq on PATH"
command -v curl >/dev/null || cannot_run "no curl on PATH"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"

service=""
stop_all() {
  [[ -n "$service" ]] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null
  "$repo/scripts/peers/sshd.sh" --stop "$T/sshd" >/dev/null 2>&1 || true
}
prepare_scratch "$1"
T="$scratch"
chmod 0755 "$T"
trap stop_all EXIT
anonymous_login_registry "$T"

"$repo/scripts/peers/sshd.sh" "$T/sshd" --port 2222 --sudo --owner $$ >"$T/sshd.out" 2>&1 ||
  cannot_run "the sshd peer did not start: $(tail -3 "$T/sshd.out")"
# shellcheck disable=SC1091
. "$T/sshd/env"
PW="$(cat "$PEER_PASSWORD_FILE")"

mkdir -p "$T/app"
printf 'ssh_port: 2222\n' >"$T/app/config.yaml"
start_service "$T/app"

check() { local what="$1"; shift; "$@" >/dev/null || fail "$what"; say "ok: $what"; }

cid=$(api POST /credentials "[[null,\"os1\",[\"$PEER_USER\",\"$PW\"],null,2]]" | jq -r '.[0]')
check "uuid" grep -Eqx '[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' <<<"$cid"
check "get" jq -e --arg c "$cid" --arg u "$PEER_USER" '.[0]==$c and .[1]=="os1" and .[2]==[$u] and .[4]==2' \
  <<<"$(api GET "/credentials/$cid" '')"
check "duplicate name" test "$(api POST /credentials "[[null,\"os1\",[\"$PEER_USER\",\"x\"],null,2]]" | jq -r '.[0]')" = 3
check "bad key" test "$(api POST /credentials '[[null,"k1",null,["root",null,"bm90IGEga2V5"],2]]' |
  jq -r '.[1]|startswith("invalid private key or passphrase: ")')" = true
check "vCenter certificate" test "$(api POST /credentials '[[null,"vc1",null,["root"],1]]')" = \
  '[3,"Certificate based credentials is not supported"]'
aid=$(api POST /assets "[[null,\"web-01\",\"127.0.0.1\",2,[\"$cid\"]]]" | jq -r '.[0]')
check "list" jq -e --arg a "$aid" --arg c "$cid" \
  '.[0][0]==[$a,"web-01","127.0.0.1",2,[$c,"os1"],null,[1],null,3,1,false,0] and .[3]==1' \
  <<<"$(api POST /assets:list '[]')"
check "ssh test" test "$(api POST /credentials:assettest "[[null,null,\"127.0.0.1\",2,[\"$cid\"]]]")" = '[true]'
bad=$(api POST /credentials "[[null,\"bad\",[\"$PEER_USER\",\"wrong\"],null,2]]" | jq -r '.[0]')
check "ssh wrong password" jq -e '.[0]==null and (.[1]|startswith("connecting via SSH: "))' \
  <<<"$(api POST /credentials:assettest "[[null,null,\"127.0.0.1\",2,[\"$bad\"]]]")"
check "ssh unreachable" jq -e '.[1]|contains("dialing: ")' \
  <<<"$(api POST /credentials:assettest "[[null,null,\"127.0.0.9\",2,[\"$cid\"]]]")"
check "name required" test "$(api POST /assets '[[null,"",""]]')" = "[3,\"'Name' is a required field\"]"
check "ipv4" test "$(api POST /assets '[[null,"a","010.0.0.1",2]]')" = '[3,"invalid IPv4 format: 010.0.0.1"]'
check "mapped" jq -e '.[0]|length==36' <<<"$(api POST /assets '[[null,"a","::ffff:10.0.0.1",2]]')"
check "ip exists" test "$(api POST /assetIPExists '["10.0.0.1"]')" = '[]'
check "ip exists mapped" test "$(api POST /assetIPExists '["::ffff:10.0.0.1"]')" = '[true]'
check "missing credentials" jq -e '.[0]==3 and (.[1]|startswith("DB.GetCredentials: "))' \
  <<<"$(api POST /assets '[[null,"a","10.0.0.2",2,["nope"]]]')"
check "bulk missing credentials" jq -e '.[0]==5' <<<"$(api POST /assets:updateCredentials '[["x"],["nope"]]')"
check "page size" test "$(api POST /assets:list '[101]')" = '[3,"maximum page size exceeded"]'
check "token" jq -e '.[0]==3 and (.[1]|startswith("invalid paged query token: "))' \
  <<<"$(api POST /assets:list '[10,null,null,"not json"]')"
check "token column" jq -e '.==[3,"db.ListServers: unknown column Bogus"]' \
  <<<"$(api POST /assets:list '[10,null,null,"{\"order\":{\"field\":\"Bogus\"}}"]')"
check "schedule required" test "$(api POST /assets:updateOptOutSchedules '[]')" = \
  "[3,\"'Optout Schedule ID' is a required field\"]"
check "reports type" test "$(api POST /collectionsReports:list "[\"$aid\"]")" = \
  '[3,"Collection history type must be specified"]'
check "reports unspecified" test "$(api POST /collectionsReports:list "[\"$aid\",[0]]")" = \
  '[3,"unknown collection type: UNSPECIFIED"]'
check "reports 404" test "$(st POST /collectionsReports:list '["nope",[2]]')" = 404
check "bulk create" test "$(api POST /assets:bulkCreate '["eA=="]')" = '[]'

# 25 assets never collected: pages by name and by last run reach them all (the earlier ones
# stay: the walks count every stored asset).
api POST /assets:delete "$(api POST /assets:list '[100]' | jq -c '[[.[0][][0]]]')" >/dev/null
for i in $(seq -w 1 25); do api POST /assets "[[null,\"p$i\",\"10.9.0.$((10#$i))\",2]]" >/dev/null; done
walk() {
  local req="$1" n=0 seen="" page tok
  page=$(api POST /assets:list "$req")
  while :; do
    seen+=$(jq -r '.[0][][1]' <<<"$page")$'\n'
    tok=$(jq -r '.[1] // empty' <<<"$page")
    [[ -n "$tok" ]] || break
    page=$(api POST /assets:list "$(jq -cn --arg t "$tok" '[10,null,null,$t]')")
    n=$((n + 1)); [[ $n -lt 10 ]] || break
  done
  sort -u <<<"$seen" | grep -c .
}
check "pages by name" test "$(walk '[10]')" = 25
check "pages by last run" test "$(walk '[10,null,[5]]')" = 25
p1=$(api POST /assets:list '[10]')
p2=$(api POST /assets:list "$(jq -c '[10,null,null,.[1]]' <<<"$p1")")
back=$(api POST /assets:list "$(jq -c '[10,null,null,.[2]]' <<<"$p2")")
check "previous token" test "$(jq -c '.[0]' <<<"$back")" = "$(jq -c '.[0]' <<<"$p1")"
new=$(api POST /assets '[[null,"nc","10.9.1.1",2]]' | jq -r '.[0]')
check "missing credentials status" jq -e '.[6][0]==5' <<<"$(api GET "/assets/$new" '')"
api POST /assets:updateCredentials "[[\"$new\"],[\"$cid\"]]" >/dev/null
check "status after assignment" jq -e '.[6][0]==1' <<<"$(api GET "/assets/$new" '')"

# The limit of 200 credentials, also for an invalid request, and under concurrency.
n=$(api GET /credentialsStats '' | jq '.[0] // 0')
while [[ $n -lt 195 ]]; do
  api POST /credentials "[[null,\"f$n\",[\"u\",\"p\"],null,2]]" >/dev/null
  n=$((n + 1))
done
# Twelve at once: within the web server's 16 connections per client address.
for i in $(seq 12); do api POST /credentials "[[null,\"c$i\",[\"u\",\"p\"],null,2]]" >/dev/null & done
wait_jobs() { local j; for j in $(jobs -p); do [[ "$j" == "$service" ]] || wait "$j"; done; }
wait_jobs
check "exactly 200" test "$(api GET /credentialsStats '' | jq '.[0]')" = 200
full='[8,"creating given credentials exceeds the maximum allowed credentials count (200)"]'
check "limit" test "$(api POST /credentials '[[null,"y",["u","p"],null,2]]')" = "$full"
check "limit before checks" test "$(api POST /credentials '[[null,"",null,null,0]]')" = "$full"

# Every test connection was closed once the test answered: none to the peer is left open (sshd
# logs no disconnect for a connection that ran a command, so the sockets tell).
sleep 0.5
log="$T/sshd/sshd.log"
accepted=$(grep -c 'Accepted password' "$log" || true)
open=$(ss -Htn state established '( sport = :2222 or dport = :2222 )' | wc -l)
check "the logins were closed ($accepted accepted, $open open)" test "$accepted" -ge 1 -a "$open" = 0
say "PASS"
