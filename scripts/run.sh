#!/usr/bin/env bash
# Installs what is missing, builds the service alone (Release, in build-run/) and runs it in the
# foreground on its embedded defaults, with the application folder ./appdata in the checkout
# (logs in appdata/logs). Arguments go to the service (-port N). Ctrl-C (or SIGTERM to this
# script) stops it. When the service ends to apply new proxy settings, this script starts it
# again with the same folder and arguments; any other end ends the script with the service's
# exit code. KAVET_BIN runs that program instead of building one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build-run
if [[ -n "${KAVET_BIN:-}" ]]; then
  bin=$KAVET_BIN
  [[ -x "$bin" ]] || { echo "run.sh: KAVET_BIN=$bin is not a program" >&2; exit 2; }
else
  "$root/scripts/build-service.sh"
  bin=$dir/src/kavet
fi
export KAVET_APP_DIR=${KAVET_APP_DIR:-$root/appdata}
mkdir -p "$KAVET_APP_DIR"
log=$KAVET_APP_DIR/logs/kavet.log
echo "Application folder: $KAVET_APP_DIR"

# The integrated login needs the host's Kerberos keytab (HTTP/<host>): without one, and without
# the registry's anonymous switch, the service ends at start ("Create authenticator"). As root,
# a trial run then goes with the login off through a registry tree of its own (the web server
# then listens on loopback only).
keytab_readable() {
  local kt="${KRB5_KTNAME:-/etc/krb5.keytab}"
  case "$kt" in
    FILE:* | WRFILE:*) kt="${kt#*:}" ;;
    *:*) return 0 ;;  # another keytab type: the service judges it
  esac
  [[ -r "$kt" && -s "$kt" ]]
}
anonymous_allowed() {
  local v="${KAVET_REGISTRY_ROOT:-/etc/kavet/registry}/SOFTWARE/Velmora/KAVET/AllowAnonymousAuthentication"
  [[ -f "$v" ]] && grep -Eq '^dword:0*[1-9a-fA-F]' "$v"
}
if ! keytab_readable && ! anonymous_allowed; then
  if [[ $(id -u) -eq 0 ]]; then
    reg=$dir/registry
    key=$reg/SOFTWARE/Velmora/KAVET
    mkdir -p "$key"
    printf 'dword:00000001' >"$key/AllowAnonymousAuthentication"
    chown -R root:root "$reg"
    find "$reg" -type d -exec chmod 0755 {} +
    chmod 0644 "$key/AllowAnonymousAuthentication"
    export KAVET_REGISTRY_ROOT=$reg
    echo "Login is off for this run: no Kerberos keytab"
  else
    echo "No Kerberos keytab: the login needs one with HTTP/<host> (KRB5_KTNAME, else"
    echo "/etc/krb5.keytab; see the README), or run this script as root for a trial with the login off."
  fi
fi

# The port the service's web server listens on: its -port flag, read as the service reads its
# flags (up to the first argument that is not one; the last one counts), else 7000.
service_port() {
  local port=7000 name
  while (($#)); do
    [[ ${#1} -ge 2 && $1 == -* && $1 != -- ]] || break
    name=${1#-}
    name=${name#-}
    if [[ $name == *=* ]]; then
      [[ ${name%%=*} == port ]] && port=${name#*=}
      shift
    else
      [[ $name == port && $# -ge 2 ]] && port=$2
      (($# >= 2)) || break
      shift 2
    fi
  done
  printf '%s' "$port"
}
port=$(service_port "$@")

# This run's part of the log (from byte offset on) holds LINE.
run_logged() {
  [[ -f "$log" ]] || return 1
  (($(stat -c %s "$log") < offset)) && offset=0  # rotated
  grep -qF -- "$1" < <(tail -c +$((offset + 1)) "$log")
}

pid=""
stopping=0
trap 'stopping=1; [[ -z "$pid" ]] || kill -TERM "$pid" 2>/dev/null || true' INT TERM
while true; do
  # Start-up is done when this run's "Finished starting" line reaches the log; the page is there
  # once the web server answers /healthz (its certificate is the service's own: not checked).
  offset=0
  [[ -f "$log" ]] && offset=$(stat -c %s "$log")
  "$bin" "$@" &
  pid=$!
  if ((stopping)); then kill -TERM "$pid" 2>/dev/null || true; fi  # a stop asked for meanwhile
  started=0
  web=0
  while kill -0 "$pid" 2>/dev/null; do
    if ((!started)) && run_logged $'\tFinished starting KAVET service'; then
      echo "Kavet started (PID $pid); log: $log"
      started=1
    fi
    if ((started && !web && !stopping)); then
      if run_logged $'\tLocal web server exit'; then
        echo "The web server did not start (\"Local web server exit\" in the log)"
        web=1
      elif [[ $(curl -sk --noproxy "*" --max-time 2 "https://localhost:$port/healthz" 2>/dev/null) == ok ]]; then
        echo "Open https://localhost:$port/ in a browser"
        web=1
      fi
    fi
    ((web)) && break
    sleep 0.2
  done
  # A trapped signal ends a wait early: wait again while the service runs. A status not
  # reported yet (the service ended just after a trapped signal) comes with the last wait.
  code=0
  while true; do
    wait "$pid" && code=0 || code=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  rc=0
  wait "$pid" 2>/dev/null || rc=$?
  ((rc == 127)) || code=$rc
  if ((started)); then
    echo "Kavet stopped (exit code $code); log: $log"
  else
    echo  # the service's own message may end without a line end
    echo "Kavet stopped during start-up (exit code $code); log: $log"
  fi
  # A proxy change ends the service with 0 for its supervisor to start it again.
  if ((code == 0 && !stopping)) && run_logged $'\tRestarting service due to proxy settings change'; then
    echo "Kavet stopped to apply the new proxy settings: starting it again (application folder" \
      "$KAVET_APP_DIR${*:+, arguments: $*})"
    continue
  fi
  exit "$code"
done
