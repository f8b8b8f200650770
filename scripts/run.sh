#!/usr/bin/env bash
# Installs what is missing, builds the service alone (Release, in build-run/) and runs it in the
# foreground on its embedded defaults, with the application folder ./appdata in the checkout
# (logs in appdata/logs). Ctrl-C (or SIGTERM to this script) stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=$root/build-run
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVET_BUILD_BENCH=OFF
fi
cmake --build "$dir" --target kavet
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

# Start-up is done when this run's "Finished starting" line reaches the log.
offset=0
[[ -f "$log" ]] && offset=$(stat -c %s "$log")
"$dir/src/kavet" "$@" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM
started=0
while kill -0 "$pid" 2>/dev/null; do
  if [[ -f "$log" ]]; then
    (($(stat -c %s "$log") < offset)) && offset=0  # rotated
    if grep -q $'\tFinished starting KAVET service' < <(tail -c +$((offset + 1)) "$log"); then
      echo "Kavet started (PID $pid); log: $log"
      started=1
      break
    fi
  fi
  sleep 0.2
done
# A trapped signal ends a wait early: wait again while the service runs. A status not reported
# yet (the service ended just after a trapped signal) comes with the last wait.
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
  # A proxy change ends the service with 0 for its supervisor to start it again; this script
  # is none.
  if ((code == 0)) && [[ -f "$log" ]] &&
    grep -q 'Restarting service due to proxy settings change' < <(tail -c +$((offset + 1)) "$log"); then
    echo "Kavet stopped to apply the new proxy settings; this script does not restart it: run it again"
  fi
else
  echo  # the service's own message may end without a line end
  echo "Kavet stopped during start-up (exit code $code); log: $log"
fi
exit "$code"
