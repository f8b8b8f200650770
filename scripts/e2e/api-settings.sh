#!/usr/bin/env bash
# The settings, overview and registration API end to end: the service with the login off
# against the fake cloud peer (Trevanta, Holdane, IAM) and a loopback server of the latest
# version, driven with curl over HTTPS: versions and overview, registration with an uploaded
# key and with a created service account, unregistration, the permission checks, the
# connection test, the proxy checks and the restart a proxy change makes (the stored password
# is kept and never answered), and the analytics switch.
#
# Usage: api-settings.sh SCRATCH   (inside scripts/netns-run.sh, as root)
#   KAVET_BIN names the service (default: build/src/kavet), KAVET_DEV the driver,
#   KAVET_TRVFAKE_BIN the fake. SCRATCH is emptied first when an earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 a tool or peer is missing and CI is not
# set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=api-settings
marker=.kavet-e2e-api-settings
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"
py=/usr/bin/python3

[[ $# -eq 1 ]] || { echo "usage: api-settings.sh SCRATCH" >&2; exit 2; }
command -v jq >/dev/null || cannot_run "no jq on PATH"
command -v curl >/dev/null || cannot_run "no curl on PATH"
[[ -x "$py" ]] || cannot_run "no $py"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"

service=""
helpers=()
stop_all() {
  [[ -n "$service" ]] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null
  local p
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  "$repo/scripts/peers/trvfake.sh" --stop "$T/f" >/dev/null 2>&1 || true
}
prepare_scratch "$1"
T="$scratch"
chmod 0755 "$T"
trap stop_all EXIT
anonymous_login_registry "$T"

"$kavet_dev" test-key --out "$T/k.json" --pub "$T/k.pub" --email sa@p1.iam.velmora.internal \
  >"$T/test-key.out" || fail "test-key: $(cat "$T/test-key.out")"
"$repo/scripts/peers/trvfake.sh" "$T/f" --owner $$ --key-pub "$T/k.pub" >"$T/trvfake.out" 2>&1 ||
  cannot_run "the fake cloud peer did not start: $(tail -3 "$T/trvfake.out")"
# shellcheck disable=SC1091
. "$T/f/env"

# The latest released version, on a loopback port of this namespace.
LP=8099
mkdir -p "$T/www"
printf '99.0.0' >"$T/www/latest"
"$py" -m http.server --bind 127.0.0.1 --directory "$T/www" "$LP" >"$T/www.out" 2>&1 &
helpers+=($!)
# A proxy that only records what it is asked (CONNECT lines and their Proxy-Authorization).
PP=8098
cat >"$T/proxy.py" <<'EOF'
import socketserver, sys
log = open(sys.argv[2], "a", buffering=1)
class H(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline(65536)
            if not line or line in (b"\r\n", b"\n"):
                break
            text = line.decode("latin-1").strip()
            if text.upper().startswith(("CONNECT ", "PROXY-AUTHORIZATION:")):
                log.write(text + "\n")
        self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
socketserver.TCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
"$py" "$T/proxy.py" "$PP" "$T/proxy.log" >"$T/proxy.out" 2>&1 &
helpers+=($!)
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$LP/latest" >/dev/null 2>&1 && break
  sleep 0.1
done

APP="$T/app"
mkdir -p "$APP"
JAR="$T/cookies"
# start LATEST_URL: the service on the application folder, logged in.
start() {
  KAVET_APP_DIR="$APP" KAVET_TRV_BASE_URL="$PEER_TRV_URL" KAVET_HOLDANE_BASE_URL="$PEER_HOLDANE_URL" \
    KAVET_IAM_BASE_URL="$PEER_IAM_URL" TRV_REGION=r1 KAVET_LATEST_VERSION_URL="$1" \
    KAVET_OVERRIDE_VERSION=1.2.3 "$kavet_bin" >>"$T/service.out" 2>&1 &
  service=$!
  for _ in $(seq 300); do
    curl -s --cacert "$APP/certs/localhost.crt" https://localhost:7000/healthz >/dev/null 2>&1 && break
    kill -0 "$service" 2>/dev/null || fail "the service ended at start: $(tail -3 "$T/service.out")"
    sleep 0.1
  done
  rm -f "$JAR"
  curl -s --cacert "$APP/certs/localhost.crt" -c "$JAR" https://localhost:7000/login >/dev/null ||
    fail "no login: $(tail -3 "$T/service.out")"
}
# ended_with_zero SECONDS: the service ended by itself within the time, with exit code 0.
ended_with_zero() {
  local i rc=0
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$service" 2>/dev/null && return 1
  wait "$service" || rc=$?
  service=""
  [[ $rc == 0 ]]
}

api() {
  curl -s --cacert "$APP/certs/localhost.crt" -b "$JAR" -X "$1" -H "Content-Type: application/json+protobuf" --data-binary "$3" \
    "https://localhost:7000/api$2"
}
st() {
  curl -s -o /dev/null -w '%{http_code}' --cacert "$APP/certs/localhost.crt" -b "$JAR" \
    -X "$1" -H "Content-Type: application/json+protobuf" --data-binary "$3" "https://localhost:7000/api$2"
}
control() { curl -s -X POST "$PEER_TRV_CONTROL" -d "$1" >/dev/null; }
check() { local what="$1"; shift; "$@" >/dev/null || fail "$what"; say "ok: $what"; }
L="$PEER_TRV_LOG"

start "http://127.0.0.1:$LP/latest"

check "overview" jq -e '.==[2,true,"1.2.3","99.0.0"]' <<<"$(api GET /overview '')"
# A fresh store's row holds no key and the state "OFFLINE" (its schema scripts).
check "settings overview" jq -e '.[4][0]=="1.2.3" and .[4][1]==true and .[4][2]=="99.0.0" and .[4][4]=="Offline"' \
  <<<"$(api GET /settings '')"

k=$(base64 -w0 "$T/k.json")
long=$(printf 'x%.0s' $(seq 64))
check "display name too long" test "$(api POST /registerDiscoveryClient "[\"$k\",\"p1\",\"$long\",\"T0\"]" | jq -r '.[1]')" = \
  "discovery client display name \"$long\" is too long (max length is 63)"
check "register" test "$(api POST /registerDiscoveryClient "[\"$k\",\"p1\",\"demo\",\"T0\"]")" = '[]'
check "registered settings" jq -e '.[4][3]=="demo" and .[4][4]=="Active" and .[4][6]=="p1"' <<<"$(api GET /settings '')"
check "registered overview" jq -e '.[0]==1' <<<"$(api GET /overview '')"
check "created with the token" jq -se '[.[]|select(.method=="POST" and (.target|test("sources\\?|discoveryClients\\?")))|.auth]|length==2 and all(.=="token:T0")' "$L"
check "source ID" jq -se '[.[]|select(.method=="POST" and (.target|contains("sources?")))][0].target|test("sourceId=kavet-app-[0-9]+$")' "$L"
check "the key tested itself" jq -se '[.[]|select(.target|contains(":testIamPermissions"))][0].auth=="ok"' "$L"
check "log sink told" grep -q $'\tTriggerUpdate' "$APP/logs/kavet.log"

check "unregister" test "$(api POST /unregisterDiscoveryClient '[]')" = '[]'
check "unregistered overview" jq -e '.[0]==2' <<<"$(api GET /overview '')"
check "unregistered settings" jq -e '.[4][4]=="Offline"' <<<"$(api GET /settings '')"
check "update unregistered" test "$(api POST /updateDiscoveryClient "[\"$k\",\"T0\"]")" = \
  '[9,"discovery client has not been registered"]'

control '{"permissions":{"missing":["trevanta.sources.create","holdane.projects.getIamPolicy","holdane.projects.setIamPolicy"]}}'
check "check permissions" jq -e '.[0]==["trevanta.sources.create"] and .[1]==["holdane.projects.getIamPolicy","holdane.projects.setIamPolicy"]
    and .[3]==["roles/trevanta.discoveryClientRegistrator"] and .[4]==["roles/holdane.projectIamAdmin"]' \
  <<<"$(api POST /checkPermissions '["T0","p1"]')"
control '{"permissions":{"status":403}}'
check "key check refused: 403" test "$(st POST /checkSAPermissions "[\"$k\",\"p1\"]")" = 403
bad=$(api POST /checkSAPermissions '["bm90IGpzb24=","p1"]')
check "not a key: code 2" test "$(jq -r '.[0]' <<<"$bad")" = 2
check "not a key: not echoed" test "$(grep -c 'not json' <<<"$bad")" = 0
n=$(jq -s 'length' "$L")
api POST /registerDiscoveryClient '["bm90IGpzb24=","p1","demo","T0"]' >"$T/badreg"
check "not a key: no cloud call" test "$(jq -s 'length' "$L")" = "$n"
check "not a key: its text" jq -e '.[0]==2 and (.[1]|startswith("failed in check of service account key permissions: "))' "$T/badreg"
check "a token is not logged" test "$(api POST /checkPermissions '["tok-e2e-7d1f","p1"]' | jq -r '.[0]')" = 2
! grep -q 'tok-e2e-7d1f' "$APP/logs/kavet.log" "$T/service.out" || fail "access token logged"

control '{"reset":true}'
check "create and register" test "$(api POST /createSAAndRegisterDiscoveryClient '["p1","demo2","T0"]')" = '[]'
acct=$(jq -rs '[.[]|select(.method=="POST" and (.target|startswith("/iam/v1/projects/p1/serviceAccounts?")))][-1].body.accountId' "$L")
check "account ID $acct" grep -Eqx 'kavet-[0-9]{1,20}' <<<"$acct"
email="$acct@p1.iam.velmora.internal"
check "policy written back with the account" jq -se --arg m "serviceAccount:$email" \
  '[.[]|select(.target|contains(":setIamPolicy"))][-1] | .status==200 and
   ([.body.policy.bindings[]|select(.role=="roles/trevanta.discoveryClient")|.members|index($m)]|.[0]!=null)' "$L"
check "key created" jq -se --arg e "$email" \
  '[.[]|select(.method=="POST" and (.target|startswith("/iam/v1/projects/-/serviceAccounts/"+$e+"/keys")) and .status==200)]|length==1' "$L"
check "registered with the new account" jq -se --arg e "$email" \
  '[.[]|select(.method=="POST" and (.target|contains("discoveryClients?")))][-1].body.serviceAccount==$e' "$L"
check "settings show demo2" jq -e '.[4][3]=="demo2"' <<<"$(api GET /settings '')"
! grep -q 'PRIVATE KEY' "$APP/logs/kavet.log" "$T/service.out" || fail "key material logged"

# A policy read from the cloud is written back whole: the members the service does not read
# (etag, audit configuration, a binding's condition) stay, the account joins the role's binding.
control '{"policy":{"version":3,"etag":"BwXz9=","auditConfigs":[{"service":"allServices"}],"bindings":[{"role":"roles/trevanta.discoveryClient","members":["user:a@velmora.example"],"condition":{"title":"t","expression":"true"}}]}}'
check "create and register over a given policy" test "$(api POST /createSAAndRegisterDiscoveryClient '["p1","demo3","T0"]')" = '[]'
acct=$(jq -rs '[.[]|select(.method=="POST" and (.target|startswith("/iam/v1/projects/p1/serviceAccounts?")))][-1].body.accountId' "$L")
check "the policy written back whole" jq -se --arg m "serviceAccount:$acct@p1.iam.velmora.internal" \
  '[.[]|select(.target|contains(":setIamPolicy"))][-1].body.policy | .etag=="BwXz9=" and .version==3
   and .auditConfigs==[{"service":"allServices"}] and (.bindings|length)==1
   and .bindings[0].condition=={"title":"t","expression":"true"} and .bindings[0].members==["user:a@velmora.example",$m]' "$L"
# The IAM failure controls, through the driver's single calls.
export TK=T0
control '{"reset":true,"iam":{"setPolicyStatus":409,"createKeyStatus":429}}'
"$kavet_dev" hldn set-policy p1 --role roles/viewer --member user:a@velmora.example --token-env TK \
  --endpoint "$PEER_HOLDANE_URL" >/dev/null 2>&1 || true
check "setIamPolicy refused" jq -se '[.[]|select(.target|contains(":setIamPolicy"))][-1].status==409' "$L"
"$kavet_dev" iam create-key sa1@p1.iam.velmora.internal --token-env TK --endpoint "$PEER_IAM_URL" \
  --out "$T/never.json" >/dev/null 2>&1 || true
check "key creation refused" jq -se '[.[]|select(.target|contains("/keys?"))][-1].status==429' "$L"
control '{"reset":true}'

check "connection test" test "$(api POST /testConnectionToTRV '[]')" = '[true]'
control '{"probe":{"status":404}}'
check "connection test fails" jq -e '.[0]==null and (.[1]|startswith("connectivity check failed when calling \""))' \
  <<<"$(api POST /testConnectionToTRV '[]')"

check "proxy URL required" test "$(api POST /settings:proxy '[["",["u",""],true]]')" = "[3,\"'URL' is a required field\"]"
check "proxy user required" test "$(api POST /settings:proxy '[["http://p:3128",["","pw"],true]]')" = \
  '[3,"the \"User\" is required if the \"Password\" is provided."]'
check "proxy stored" test "$(api POST /settings:proxy '[["http://p:3128",["u","pw"],true]]')" = '[]'
check "ends with 0 within 10 s" ended_with_zero 10
check "restart logged" grep -q 'Restarting service due to proxy settings change' "$APP/logs/kavet.log"

start "http://127.0.0.1:$LP/latest"
line=$(grep 'Set HTTPS_PROXY environment variable' "$APP/logs/kavet.log" | tail -1)
check "proxy set at start, password hidden" grep -qF 'http://u:xxxxx@p:3128' <<<"$line"
check "the password is not in the log" test "$(grep -c 'u:pw@' "$APP/logs/kavet.log" || true)" = 0
s=$(api GET /settings '')
check "settings: proxy without password" jq -e '.[0]==null and .[3]==["http://p:3128",["u"],true]' <<<"$s"
check "settings answer no password" test "$(grep -c '"pw"' <<<"$s")" = 0

# The same user with an empty password keeps "pw": the next start's proxy is the recording one,
# and a lookup through it shows the credentials it was given.
check "proxy kept password" test "$(api POST /settings:proxy "[[\"http://127.0.0.1:$PP\",[\"u\",\"\"],true]]")" = '[]'
check "ends with 0 again" ended_with_zero 10
start "https://latest.velmora.internal/kavet/latest"
api GET /overview '' >/dev/null
check "the proxy got u:pw" grep -qx "Proxy-Authorization: Basic $(printf 'u:pw' | base64)" "$T/proxy.log"
check "settings: the new proxy" jq -e --arg u "http://127.0.0.1:$PP" '.[3]==[$u,["u"],true]' <<<"$(api GET /settings '')"

check "analytics off" test "$(api POST /settings:analytics '[]')" = '[]'
check "analytics stored off" jq -e '.[1]==false' <<<"$(api GET /settings '')"
say "PASS"
