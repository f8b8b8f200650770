#!/usr/bin/env bash
# The cloud clients through the driver against the fake cloud peer: signed bearer tokens and
# their claims, call addresses and headers, the connectivity probe, operation waits, redirects
# refused, the Holdane region, the IAM key (never logged) and the base-address rule.
#
# Usage: trv-fake.sh SCRATCH
#   KAVET_DEV names the driver; KAVET_TRVFAKE_BIN the fake (default: build/trvfake/trvfake).
# Exit status: 0 all checks hold; 1 one does not; 77 no jq and CI is not set.
set -euo pipefail

e2e_name=trv-fake
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v jq >/dev/null || cannot_run "no jq on PATH"
command -v openssl >/dev/null || cannot_run "no openssl on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
T="${1:?usage: trv-fake.sh SCRATCH}"
rm -rf "$T" && mkdir -p "$T"
k() { "$kavet_dev" "$@"; }
# A run expected to fail: its output, exit status ignored.
kf() { "$kavet_dev" "$@" || true; }
step() { say "$1"; }

k test-key --out "$T/k.json" --pub "$T/k.pub" --email sa@p1.iam.velmora.internal --key-id k1 >/dev/null ||
  fail "test-key"
[[ "$(stat -c %a "$T/k.json")" == 600 ]] || fail "key file mode"
"$repo/scripts/peers/trvfake.sh" "$T/f" --owner $$ --key-pub "$T/k.pub"
trap '"$repo/scripts/peers/trvfake.sh" --stop "$T/f" || true' EXIT
# shellcheck disable=SC1091
. "$T/f/env"
L=$PEER_TRV_LOG

step "get-dc with a signed key"
k trv get-dc projects/p1/locations/l1/discoveryClients/kavet-app-1 --key "$T/k.json" --endpoint "$PEER_TRV_URL" >"$T/o" ||
  fail "get-dc: $(cat "$T/o")"
jq -se 'map(select(.method=="GET" and (.target|startswith("/v1alpha1/"))))[-1] | .target=="/v1alpha1/projects/p1/locations/l1/discoveryClients/kavet-app-1?alt=json&prettyPrint=false"
  and .auth=="ok" and (.headers["content-type"]==null) and (.headers["user-agent"]|endswith("/0.5"))' "$L" >/dev/null ||
  fail "get-dc request: $(tail -1 "$L")"
jwt=$(jq -r 'select(.auth=="ok")|.headers.authorization' "$L" | tail -1 | sed 's/^Bearer //')
b64d() { local s; s=$(printf %s "$1" | tr '_-' '/+'); while [ $(( ${#s} % 4 )) -ne 0 ]; do s="$s="; done; printf %s "$s" | base64 -d; }
b64d "${jwt##*.}" >"$T/sig"
printf %s "${jwt%.*}" | openssl dgst -sha256 -verify "$T/k.pub" -signature "$T/sig" >/dev/null || fail "signature"
b64d "$(echo "$jwt" | cut -d. -f2)" | jq -e --arg o "${PEER_TRV_URL%/}" '.iss=="sa@p1.iam.velmora.internal" and .sub==.iss and .aud==$o and .exp-.iat==3600' >/dev/null ||
  fail "claims"

step "report"
k trv report --parent projects/p1/locations/l1 --source projects/p1/locations/l1/sources/kavet-app-1 --key "$T/k.json" \
  --endpoint "$PEER_TRV_URL" <"$repo/src/cloud/trevanta/testdata/frame_full.json" >"$T/o" || fail "report: $(cat "$T/o")"
jq -se 'map(select(.target|contains(":reportAssetFrames")))[-1].target' "$L" |
  grep -qxF '"/v1alpha1/projects/p1/locations/l1/assets:reportAssetFrames?alt=json&prettyPrint=false&source=projects%2Fp1%2Flocations%2Fl1%2Fsources%2Fkavet-app-1"' ||
  fail "report target"
jq -se 'map(select(.target|contains(":reportAssetFrames")))[-1] | .frames==1 and .auth=="ok" and .status==200' "$L" >/dev/null ||
  fail "report line"

step "check"
k trv check --default-endpoint "${PEER_TRV_URL}staging/" >/dev/null || fail "staging check"
[[ "$(jq -s 'map(select(.target|contains("staging")))|length' "$L")" == 0 ]] || fail "staging probed"
k trv check --default-endpoint "$PEER_TRV_URL" >/dev/null || fail "check"
jq -se '.[-1] | .target=="/$discovery/rest" and .auth=="none"' "$L" >/dev/null || fail "probe line"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"probe":{"status":404}}' >/dev/null
kf trv check --default-endpoint "$PEER_TRV_URL" | tail -1 |
  jq -e --arg u "${PEER_TRV_URL}\$discovery/rest" '.ok==false and .error==("Could not reach "+$u+", status code is: 404")' >/dev/null ||
  fail "probe 404"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"probe":{"status":200}}' >/dev/null
k hldn check --endpoint "$PEER_HOLDANE_URL" >/dev/null || fail "hldn check"
k iam check --endpoint "$PEER_IAM_URL" >/dev/null || fail "iam check"

step "create-dc waits for both operations"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"operations":{"doneAfterMs":2000}}' >/dev/null
export TK=T0
s=$(date +%s%N)
k trv create-dc --project p1 --location l1 --id kavet-app-9 --name demo --sa sa@p1.iam.velmora.internal --token-env TK \
  --endpoint "$PEER_TRV_URL" >"$T/o" || fail "create-dc: $(cat "$T/o")"
e=$(date +%s%N)
ms=$(( (e - s) / 1000000 ))
[[ $ms -ge 4000 && $ms -le 7000 ]] || fail "create-dc took $ms ms"
jq -se '[.[]|select(.method=="POST" and (.target|contains("kavet-app-9")))|.target] == ["/v1alpha1/projects/p1/locations/l1/sources?alt=json&prettyPrint=false&sourceId=kavet-app-9",
  "/v1alpha1/projects/p1/locations/l1/discoveryClients?alt=json&discoveryClientId=kavet-app-9&prettyPrint=false"]' "$L" >/dev/null ||
  fail "create targets"
jq -se '[.[]|select(.target|contains("kavet-app-9"))|.auth]|length==2 and all(.=="token:T0")' "$L" >/dev/null || fail "create auth"
jq -se '[.[]|select(.method=="POST" and (.target|contains("sourceId=kavet-app-9")))][0].body
  | .displayName=="demo" and .isManaged==true and .type=="SOURCE_TYPE_DISCOVERY_CLIENT"' "$L" >/dev/null || fail "source body"

step "wait-op with an operation error"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"operations":{"doneAfterMs":0,"error":{"code":5,"message":"no such"}}}' >/dev/null
op=$(k trv heartbeat projects/p1/locations/l1/discoveryClients/kavet-app-1 --version 1.0 --token-env TK --endpoint "$PEER_TRV_URL" |
  jq -r 'select(.type=="reply").name')
kf trv wait-op "$op" --token-env TK --endpoint "$PEER_TRV_URL" | tail -1 | jq -e '.ok==false and .error=="no such"' >/dev/null ||
  fail "wait-op error"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"operations":{"error":null}}' >/dev/null

step "redirects are refused"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"redirect":{"status":307,"location":"http://127.0.0.2:9/x"}}' >/dev/null
kf trv get-dc projects/p1/locations/l1/discoveryClients/kavet-app-1 --key "$T/k.json" --endpoint "$PEER_TRV_URL" | tail -1 |
  jq -e '.ok==false and .status==307 and (.kinds|index("APIError"))!=null' >/dev/null || fail "redirect"

step "Holdane"
TRV_REGION=r9 k hldn location p1 --endpoint "$PEER_HOLDANE_URL" | tail -1 | jq -e '.region=="r9"' >/dev/null || fail "TRV_REGION"
k hldn location p1 --token-env TK --endpoint "$PEER_HOLDANE_URL" | tail -1 | jq -e '.region=="region-1"' >/dev/null || fail "label"
curl -s -X POST "$PEER_TRV_CONTROL" -d '{"project":{"labels":{}}}' >/dev/null
kf hldn location p1 --token-env TK --endpoint "$PEER_HOLDANE_URL" | tail -1 |
  jq -e '.ok==false and (.error|endswith("/migration/onboarding?project=p1"))' >/dev/null || fail "no label"
k hldn set-policy p1 --role roles/viewer --member user:a@velmora.example --token-env TK --endpoint "$PEER_HOLDANE_URL" |
  jq -se '.[0].bindings[-1].role=="roles/viewer"' >/dev/null || fail "set-policy"
k hldn test-permissions p1 a.b c.d --token-env TK --endpoint "$PEER_HOLDANE_URL" |
  jq -se '.[0].permissions==["a.b","c.d"]' >/dev/null || fail "test-permissions"
jq -se '.[-1].target=="/holdane/v1/projects/p1:testIamPermissions?alt=json&prettyPrint=false"' "$L" >/dev/null || fail "hldn target"

step "IAM"
k iam create-sa --project p1 --id sa1 --display-name "Kavet" --token-env TK --endpoint "$PEER_IAM_URL" |
  jq -se '.[0].email=="sa1@p1.iam.velmora.internal"' >/dev/null || fail "create-sa"
k iam create-key sa1@p1.iam.velmora.internal --token-env TK --endpoint "$PEER_IAM_URL" --out "$T/new.json" --log "$T/d.log" --verbosity 3 >"$T/ck.jsonl" ||
  fail "create-key: $(cat "$T/ck.jsonl")"
jq -se '.[-1].target=="/iam/v1/projects/-/serviceAccounts/sa1@p1.iam.velmora.internal/keys?alt=json&prettyPrint=false"' "$L" >/dev/null ||
  fail "create-key target"
! grep -q 'privateKeyData\|PRIVATE KEY' "$T/d.log" "$T/ck.jsonl" || fail "key material logged"
grep -q 'api response' "$T/d.log" || fail "no api response record"
jq -e '.private_key|startswith("-----BEGIN")' "$T/new.json" >/dev/null || fail "new key file"
[[ "$(stat -c %a "$T/new.json")" == 600 ]] || fail "new key mode"
# The key the fake made signs accepted tokens.
k trv get-dc projects/p1/locations/l1/discoveryClients/kavet-app-1 --key "$T/new.json" --endpoint "$PEER_TRV_URL" >/dev/null ||
  fail "new key refused"
jq -se '.[-1].auth=="ok"' "$L" >/dev/null || fail "new key auth"

step "base-address rule"
KAVET_TRV_BASE_URL=http://192.0.2.1/ kf trv check --default-endpoint "$PEER_TRV_URL" 2>&1 |
  grep -q 'Ignoring KAVET_TRV_BASE_URL: only https, or http to a loopback host' || fail "override not refused"
KAVET_TRV_BASE_URL="$PEER_TRV_URL" k trv get-dc projects/p1/locations/l1/discoveryClients/x --token-env TK >/dev/null ||
  fail "override not used"
if k trv get-dc x --endpoint http://192.0.2.1/ >/dev/null 2>&1; then fail "--endpoint not checked"; fi
say "ok"
