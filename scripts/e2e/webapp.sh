#!/usr/bin/env bash
# The built-in web application in headless Chromium: the service with the login off and the
# sshd peer on the guest address 192.0.2.9:2222 (a collection needs the guest card's MAC for its
# fingerprint), walked by webapp_test.py (Debian's python3-selenium and chromedriver).
# Screenshots of every step go to OUT (default build/test-artifacts/webapp).
#
# Usage: webapp.sh SCRATCH [OUT] [--bench]   (inside scripts/netns-run.sh --guest, as root)
#   --bench runs webapp_bench.py (10,000 servers, the asset list's timings) in place of the walk.
#   KAVET_BIN names the service (default: build/src/kavet). SCRATCH is emptied first when an
#   earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 a tool or peer is missing and CI is not
# set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=webapp
marker=.kavet-e2e-webapp
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

script=webapp_test.py
if [[ "${!#}" == "--bench" ]]; then
  script=webapp_bench.py
  set -- "${@:1:$#-1}"
fi
[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: webapp.sh SCRATCH [OUT] [--bench]" >&2; exit 2; }
out="${2:-$repo/build/test-artifacts/webapp}"
command -v curl >/dev/null || cannot_run "no curl on PATH"
command -v openssl >/dev/null || cannot_run "no openssl on PATH"
[[ -x /usr/bin/chromium && -x /usr/bin/chromedriver ]] || cannot_run "no Debian chromium and chromium-driver"
/usr/bin/python3 -c 'import selenium' 2>/dev/null || cannot_run "no python3-selenium for /usr/bin/python3"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"

prepare_scratch "$1"
T="$scratch"
chmod 0755 "$T"
guest_ip=192.0.2.9
# shellcheck source-path=SCRIPTDIR source=road-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/road-common.sh"
road_guest_addresses "$guest_ip"
stop_all() {
  if [[ -s "$T/service.pid" ]]; then
    local pid
    pid="$(cat "$T/service.pid")"
    kill -TERM "$pid" 2>/dev/null && while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  "$repo/scripts/peers/sshd.sh" --stop "$T/sshd" >/dev/null 2>&1 || true
}
trap stop_all EXIT
anonymous_login_registry "$T"

"$repo/scripts/peers/sshd.sh" "$T/sshd" --port 2222 --listen "$guest_ip" --sudo --owner $$ >"$T/sshd.out" 2>&1 ||
  cannot_run "the sshd peer did not start: $(tail -3 "$T/sshd.out")"
# shellcheck disable=SC1091
. "$T/sshd/env"

mkdir -p "$T/app"
printf 'ssh_port: 2222\n' >"$T/app/config.yaml"

# (Re)starts the service on the same folder and waits for it; with "stop" only stops it. The
# walk calls it for the restart.
cat >"$T/restart.sh" <<SCRIPT
#!/usr/bin/env bash
set -euo pipefail
if [[ -s "$T/service.pid" ]]; then
  pid="\$(cat "$T/service.pid")"
  kill -TERM "\$pid" 2>/dev/null || true
  while kill -0 "\$pid" 2>/dev/null; do sleep 0.1; done
  : >"$T/service.pid"
fi
[[ "\${1:-}" == stop ]] && exit 0
KAVET_REGISTRY_ROOT="$KAVET_REGISTRY_ROOT" KAVET_APP_DIR="$T/app" setsid "$kavet_bin" >>"$T/service.out" 2>&1 </dev/null &
echo \$! >"$T/service.pid"
for _ in \$(seq 300); do
  curl -s --cacert "$T/app/certs/localhost.crt" https://localhost:7000/healthz >/dev/null 2>&1 && exit 0
  sleep 0.1
done
echo "the service did not answer: \$(tail -3 "$T/service.out")" >&2
exit 1
SCRIPT
chmod +x "$T/restart.sh"
"$T/restart.sh" || fail "the service did not start"

# The bundle the service serves is the one the build made.
curl -s --cacert "$T/app/certs/localhost.crt" -o "$T/served.js" https://localhost:7000/app_bundle.js
# The build folder is the service's (build/, or a sanitizer build's own).
dist="$(cd "$(dirname "$kavet_bin")/.." && pwd)/kavetui/dist/app_bundle.js"
cmp -s "$T/served.js" "$dist" ||
  fail "the served app_bundle.js differs from $dist"
say "ok: the served bundle is the built one"

# The certificate is trusted by its key's hash only, never by a blanket ignore.
spki=$(openssl x509 -in "$T/app/certs/localhost.crt" -pubkey -noout |
  openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64)

mkdir -p "$out"
[[ "$script" == webapp_test.py ]] && rm -f "$out"/*.png
WEBAPP_CA="$T/app/certs/localhost.crt" WEBAPP_URL=https://localhost:7000 WEBAPP_SPKI="$spki" WEBAPP_OUT="$out" WEBAPP_PROFILE="$T/profile" \
  WEBAPP_RESTART="$T/restart.sh" WEBAPP_GUEST_IP="$guest_ip" WEBAPP_SSH_USER="$PEER_USER" WEBAPP_SSH_PASSWORD_FILE="$PEER_PASSWORD_FILE" \
  /usr/bin/python3 "$repo/scripts/e2e/$script" || fail "$script failed (service log: $T/service.out)"
[[ "$script" == webapp_test.py ]] && say "ok: the walk passed; screenshots in $out"
exit 0
