#!/usr/bin/env bash
# The IP range and AWS entity API end to end: the service with the login off, driven with curl
# over HTTPS: ranges typed in and uploaded with their limits and checks, address lists, the
# scans of loopback ranges (the only addresses stored for scanning) with start and stop, and AWS
# entities collected from the moto peer.
#
# Usage: api-ipranges.sh SCRATCH   (inside scripts/netns-run.sh, as root)
#   KAVET_BIN names the service (default: build/src/kavet). SCRATCH is emptied first when an
#   earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 a tool or peer is missing and CI is not
# set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=api-ipranges
marker=.kavet-e2e-api-ipranges
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

[[ $# -eq 1 ]] || { echo "usage: api-ipranges.sh SCRATCH" >&2; exit 2; }
command -v jq >/dev/null || cannot_run "no jq on PATH"
command -v curl >/dev/null || cannot_run "no curl on PATH"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"

service=""
stop_all() {
  [[ -n "$service" ]] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null
  "$repo/scripts/peers/moto.sh" --stop "$T/moto" >/dev/null 2>&1 || true
}
prepare_scratch "$1"
T="$scratch"
chmod 0755 "$T"
trap stop_all EXIT
anonymous_login_registry "$T"

"$repo/scripts/peers/moto.sh" "$T/moto" --owner $$ >"$T/moto.out" 2>&1 ||
  cannot_run "the moto peer did not start: $(tail -3 "$T/moto.out")"
# shellcheck disable=SC1091
. "$T/moto/env"

mkdir -p "$T/app"
AWS_ENDPOINT_URL="$PEER_AWS_ENDPOINT" start_service "$T/app"

check() { local what="$1"; shift; "$@" >/dev/null || fail "$what"; say "ok: $what"; }
b64() { base64 -w0; }
# until SECONDS JQ: polls the range list until the filter holds.
until_list() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    jq -e "$2" <<<"$(api POST /ipranges:list '[]')" >/dev/null && return 0
    sleep 0.5
  done
  return 1
}
status_of() { api GET "/ipranges/$1" '' | jq '.[4]'; }

# Ranges typed in: the blanks around an address are trimmed.
check "create" test "$(api POST /ipranges '[[[["127.0.0.1","127.0.0.5"],[" 127.0.1.1 ","127.0.1.1"]]]]')" = '[]'
check "list" jq -e '(.[0]|length)==2 and (.[0]|map(.[3])|sort)==[1,5] and any(.[0][]; .[1]==["127.0.0.1","127.0.0.5"])' \
  <<<"$(api POST /ipranges:list '[]')"
check "101 pairs" test "$(api POST /ipranges "[[[$(printf '["127.0.2.1","127.0.2.1"],%.0s' $(seq 101) | sed 's/,$//')]]]")" = \
  '[3,"IP ranges count in request is 101, must be between 1 and 100"]'
check "65537 addresses" test "$(api POST /ipranges '[[[["10.0.0.0","10.1.0.0"]]]]')" = \
  '[3,"IP range address size is 65537, which is more than the maximum allowed range size (65536)"]'
check "whole space" test "$(api POST /ipranges '[[[["0.0.0.0","255.255.255.255"]]]]')" = \
  '[3,"IP range address size is 4294967296, which is more than the maximum allowed range size (65536)"]'
check "start above end" test "$(api POST /ipranges '[[[["127.0.0.9","127.0.0.1"]]]]')" = \
  '[3,"cannot create IP range, start IPv4 (127.0.0.9) is greater than end IPv4 (127.0.0.1)"]'

# The two files.
check "ranges file of a header" test "$(api POST /ipranges:uploadRangesFile "[\"$(printf 'StartIpAddress,EndIpAddress\n' | b64)\"]")" = \
  '[3,"IP ranges count in request is 0, must be between 1 and 100"]'
check "ranges file of one field" test "$(api POST /ipranges:uploadRangesFile "[\"$(printf 'a\n' | b64)\"]")" = \
  '[3,"IP ranges CSV file is malformed"]'
lid=$(api POST /ipranges:uploadAddressesFile "[\"$(printf 'ipAddress\n127.0.3.1\n127.0.3.2\n127.0.3.2\n127.0.3.3' | b64)\"]" | jq -r '.[0]')
check "address list" jq -e '.[2]==[["127.0.3.1","127.0.3.2"]] and .[3]==3 and (.[6][0]//0)==0' \
  <<<"$(api GET "/ipranges/$lid" '')"
check "address as written" test "$(api POST /ipranges:uploadAddressesFile "[\"$(printf 'ipAddress\n 127.0.3.9' | b64)\"]")" = \
  '[3,"IP addresses CSV file contains invalid IPv4 address:  127.0.3.9"]'
check "no addresses" test "$(api POST /ipranges:uploadAddressesFile "[\"$(printf 'ipAddress\n' | b64)\"]")" = \
  '[3,"No IP addresses found"]'
check "unequal records" test "$(api POST /ipranges:uploadAddressesFile "[\"$(printf 'ipAddress\na,b\n' | b64)\"]")" = \
  '[3,"IP ranges CSV file is malformed"]'
# (a body this large goes through a file: it is too long for an argument)
printf '["%s"]' "$(for i in $(seq 0 10000); do echo 127.4.$((i/250)).$((i%250+1)); done | b64)" >"$T/many.json"
check "10,001 addresses" test "$(api POST /ipranges:uploadAddressesFile "@$T/many.json")" = \
  '[3,"IP addresses count is more than 10000"]'

# The scans of what is stored; then start and stop.
check "all completed within 60 s" until_list 60 '(.[0]|length)==3 and all(.[0][]; .[4]==5)'
# A list scans in a fraction of a second, a plain range takes its ping sweep (three rounds of
# batches of 256 a second apart, about 14 s for 1,023 addresses): the list is started again
# while such a range holds the scanner, so it stays scheduled meanwhile.
check "blocker" test "$(api POST /ipranges '[[[["127.0.64.1","127.0.67.255"]]]]')" = '[]'
check "blocker in progress" until_list 20 'any(.[0][]; .[1]==["127.0.64.1","127.0.67.255"] and .[4]==2)'
check "start again" test "$(api POST /ipranges:startScan "[[\"$lid\"]]")" = '[]'
check "scheduled again" test "$(status_of "$lid")" = 1
check "start of a scheduled range" test "$(api POST /ipranges:startScan "[[\"$lid\"]]")" = \
  "[9,\"None of the selected IP ranges is in a state eligible for 'Start'\"]"
check "completed again within 60 s" until_list 60 'all(.[0][]; .[4]==5)'
check "stop of a completed range" test "$(api POST /ipranges:stopScan "[[\"$lid\"]]")" = '[]'
check "stays completed" test "$(status_of "$lid")" = 5
check "results without id" test "$(api POST /ipranges:listScanResults '[""]')" = '[3,"IP range ID is required"]'
check "results of an unknown id" test "$(api POST /ipranges:listScanResults '["nope"]')" = '[]'
check "results of the list" jq -e '(.[0]|length)==3 and .[0][0][0]=="127.0.3.1"' \
  <<<"$(api POST /ipranges:listScanResults "[\"$lid\"]")"

# The limit of 100 stored ranges; address lists beyond it are listed too.
check "delete" test "$(api POST /ipranges:delete "[[\"$lid\"]]")" = '[]'
stored=$(api POST /ipranges:list '[]' | jq '.[0]|length')
fill=$(jq -cn --argjson n $((99 - stored)) '[[[range(1; $n + 1) | ["127.0.10.\(.)", "127.0.10.\(.)"]]]]')
check "fill to 99" test "$(api POST /ipranges "$fill")" = '[]'
check "99 stored" until_list 5 '(.[0]|length)==99'
check "2 more" test "$(api POST /ipranges '[[[["127.0.11.1","127.0.11.1"],["127.0.11.2","127.0.11.2"]]]]')" = \
  '[8,"creating given IP ranges would exceed maximum allowed IP ranges count (100)"]'
check "the 100th" test "$(api POST /ipranges '[[[["127.0.11.1","127.0.11.1"]]]]')" = '[]'
for i in $(seq 1 5); do
  api POST /ipranges:uploadAddressesFile "[\"$(printf '127.0.12.%d\n' "$i" | b64)\"]" >/dev/null
done
check "105 listed" jq -e '(.[0]|length)==105 and ([.[0][]|select(.[2]!=null)]|length)==5' \
  <<<"$(api POST /ipranges:list '[]')"

# AWS entities.
vc=$(api POST /credentials '[[null,"vc1",["root","pw"],null,1]]' | jq -r '.[0]')
aws=$(api POST /aws '[[null,null,null,null,null,null,null,true,["us-east-1"]]]' | jq -r '.[0]')
check "host configuration entity" jq -e '.[1]==1 and .[7]==true and .[8]==["us-east-1"]' <<<"$(api GET "/aws/$aws" '')"
check "authentication required" test "$(api POST /aws '[[]]')" = "[3,\"'Authentication method' is a required field\"]"
check "vCenter credentials" test "$(api POST /aws "[[null,null,null,null,null,null,[\"$vc\"]]]")" = \
  '[3,"Credentials type must be AWS target."]'
ac=$(api POST /credentials '[[null,"aws1",["test","test"],null,3]]' | jq -r '.[0]')
ent=$(api POST /aws "[[null,null,null,null,null,null,[\"$ac\"],null,[\"$PEER_AWS_REGION\"]]]" | jq -r '.[0]')
read -r -a seeded <<<"$PEER_AWS_INSTANCES"
running=$((${#seeded[@]} - 1))
check "trigger" test "$(api POST /aws:triggerCollection "[\"$ent\"]")" = '[]'
collected=""
for _ in $(seq 120); do
  got=$(api GET "/aws/$ent" '')
  if jq -e '.[4]!=null and (.[1]//0)!=5' <<<"$got" >/dev/null; then collected="$got"; break; fi
  sleep 0.5
done
[[ -n "$collected" ]] || fail "no collection within 60 s: $got"
check "collected $running instances" jq -e --argjson n "$running" '.[1]==1 and .[2]==null and .[5]==$n' <<<"$collected"
check "assets listed" jq -e --argjson n "$running" '.[3]==$n' <<<"$(api POST /assets:list '[100]')"
two=$(api POST /aws "[[null,null,null,null,null,null,[\"$ac\"],null,[\"$PEER_AWS_REGION\",\"us-east-1\"]]]" | jq -r '.[0]')
check "two regions" test "$(api POST /aws:triggerCollection "[\"$two\"]")" = \
  '[9,"multiple regions are not supported, please use only one region"]'
check "update without regions" test "$(api POST /aws:update "[[\"$ent\",null,null,null,null,null,[\"$ac\"],null,[]]]")" = '[]'
check "region kept" jq -e --arg r "$PEER_AWS_REGION" '.[8]==[$r]' <<<"$(api GET "/aws/$ent" '')"
check "delete nothing" test "$(api POST /aws:delete '[[]]')" = '[]'
check "three entities" jq -e '(.[0]|length)==3' <<<"$(api POST /aws:list '[]')"
say "PASS"
