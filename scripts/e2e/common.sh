# Shared by the end-to-end scripts; source it after setting e2e_name (the script's name in
# messages) and marker (the file that marks a scratch folder as this script's own).
# Sets repo and kavet_dev; defines say, fail, cannot_run, prepare_scratch and, for the API
# scripts, start_service, api and st.

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
kavet_dev="${KAVET_DEV:-$repo/build/kavet-dev}"

say() { printf '%s: %s\n' "$e2e_name" "$*" >&2; }
fail() { say "FAIL: $*"; exit 1; }
# A missing tool or peer: a skip (77) outside CI, a failure under CI=true.
cannot_run() {
  if [[ "${CI:-}" == "true" ]]; then
    say "FAIL (CI=true): cannot run here: $*"
    exit 1
  fi
  say "SKIPPED: cannot run here: $*"
  exit 77
}

# prepare_scratch DIR [BEFORE_EMPTYING]: makes DIR, or empties it when an earlier run of this
# script left it (BEFORE_EMPTYING, a command, runs first); refuses any other non-empty folder.
# Sets scratch to DIR's absolute path.
prepare_scratch() {
  scratch="$1"
  if [[ -e "$scratch" ]]; then
    [[ -d "$scratch" ]] || fail "$scratch is not a folder"
    if [[ -n "$(ls -A "$scratch")" ]]; then
      [[ -e "$scratch/$marker" ]] || fail "$scratch is not empty and not left by an earlier run"
      if [[ $# -ge 2 ]]; then "$2"; fi
      rm -rf -- "${scratch:?}"/* "${scratch:?}/$marker"
    fi
  fi
  mkdir -p "$scratch"
  scratch="$(cd "$scratch" && pwd)"
  touch "$scratch/$marker"
}

# anonymous_login_registry DIR: makes a registry tree below DIR that turns the login off
# (AllowAnonymousAuthentication = 1) and exports KAVET_REGISTRY_ROOT to it. The service honours
# only a tree owned by root and writable by nobody else, so this needs root (inside
# scripts/netns-run.sh, or as CI runs).
anonymous_login_registry() {
  [[ "$(id -u)" == 0 ]] || cannot_run "the login switch needs a root-owned registry tree (run as root)"
  local root="$1/registry"
  local key="$root/SOFTWARE/Velmora/KAVET"
  mkdir -p "$key"
  printf 'dword:00000001' >"$key/AllowAnonymousAuthentication"
  chown -R root:root "$root"
  find "$root" -type d -exec chmod 0755 {} +
  chmod 0644 "$key/AllowAnonymousAuthentication"
  export KAVET_REGISTRY_ROOT="$root"
}

# start_service APP: starts the service ($kavet_bin, with KAVET_APP_DIR=APP and its output in
# APP.out) in the background, waits for /healthz and takes the session cookie from /login. Sets
# service (its PID) and JAR. api METHOD PATH BODY then prints the answer's body of an API call,
# st METHOD PATH BODY its HTTP status.
start_service() {
  local app="$1"
  KAVET_APP_DIR="$app" "$kavet_bin" >"$app.out" 2>&1 &
  service=$!
  CACERT="$app/certs/localhost.crt"
  for _ in $(seq 300); do
    curl -s --cacert "$CACERT" https://localhost:7000/healthz >/dev/null 2>&1 && break
    sleep 0.1
  done
  JAR="$app.cookies"
  curl -s --cacert "$CACERT" -c "$JAR" https://localhost:7000/login >/dev/null ||
    fail "no login: $(tail -3 "$app.out")"
}
api() {
  curl -s --cacert "$CACERT" -b "$JAR" -X "$1" -H "Content-Type: application/json+protobuf" --data-binary "$3" "https://localhost:7000/api$2"
}
st() {
  curl -s -o /dev/null -w '%{http_code}' --cacert "$CACERT" -b "$JAR" -X "$1" -H "Content-Type: application/json+protobuf" --data-binary "$3" \
    "https://localhost:7000/api$2"
}
