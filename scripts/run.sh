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
else
  echo  # the service's own message may end without a line end
  echo "Kavet stopped during start-up (exit code $code); log: $log"
fi
exit "$code"
