#!/usr/bin/env bash
# scripts/run.sh end to end on a built service (KAVET_BIN) with the login off: it prints where
# the page is for the port it passed on, starts the service again after a proxy change (same
# application folder and arguments), and ends with the service's exit code otherwise (a stop
# through the script, a killed service, a bad flag).
#
# Usage: run-script.sh SCRATCH   (inside scripts/netns-run.sh, as root)
#   KAVET_BIN names the service (default: build/src/kavet). SCRATCH is emptied first when an
#   earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 a tool is missing and CI is not set.
set -euo pipefail

e2e_name=run-script
marker=.kavet-e2e-run-script
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"

[[ $# -eq 1 ]] || { echo "usage: run-script.sh SCRATCH" >&2; exit 2; }
command -v curl >/dev/null || cannot_run "no curl on PATH"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"

runner=""
stop_all() { [[ -z "$runner" ]] || kill -TERM "$runner" 2>/dev/null || true; }
prepare_scratch "$1"
T="$scratch"
trap stop_all EXIT
anonymous_login_registry "$T"
export KAVET_APP_DIR="$T/app" KAVET_BIN="$kavet_bin" XDG_DATA_HOME="$T/xdg"

# wait_for FILE COUNT TEXT: until FILE holds COUNT lines with TEXT (60 s at most).
wait_for() {
  for _ in $(seq 600); do
    (($(grep -cF -- "$3" "$1" || true) >= $2)) && return 0
    sleep 0.1
  done
  fail "no $2 × \"$3\" in $1: $(tail -5 "$1")"
}
# The running service's PID (the script's child; a process name has at most 15 characters).
service_pid() { pgrep -P "$runner" -x "$(basename "$kavet_bin" | cut -c1-15)" || fail "no service runs"; }

P=7001
U="https://localhost:$P"
out=$T/run.out
bash "$repo/scripts/run.sh" -port "$P" >"$out" 2>&1 &
runner=$!
wait_for "$out" 1 "Open $U/ in a browser"
grep -qF "Kavet started (PID" "$out" || fail "no start line: $(cat "$out")"
first=$(service_pid)
JAR=$T/cookies
curl -sk -c "$JAR" "$U/login" >/dev/null || fail "no login"
answer=$(curl -sk -b "$JAR" -X POST -H "Content-Type: application/json+protobuf" \
  --data-binary '[["http://127.0.0.1:9",["",""],true]]' "$U/api/settings:proxy")
[[ "$answer" == '[]' ]] || fail "proxy not stored: $answer"

# The service ends with 0 after the change; the script says so and starts it again.
wait_for "$out" 1 "Kavet stopped to apply the new proxy settings: starting it again (application folder $T/app, arguments: -port $P)"
wait_for "$out" 2 "Open $U/ in a browser"
second=$(service_pid)
[[ -n "$second" && "$second" != "$first" ]] || fail "not a new process: $first, $second"
[[ "$(tr '\0' ' ' </proc/"$second"/cmdline)" == "$kavet_bin -port $P " ]] ||
  fail "other arguments: $(tr '\0' ' ' </proc/"$second"/cmdline)"
[[ "$(tr '\0' '\n' </proc/"$second"/environ | grep '^KAVET_APP_DIR=')" == "KAVET_APP_DIR=$T/app" ]] ||
  fail "another application folder"
curl -sk -c "$JAR" "$U/login" >/dev/null || fail "no login after the restart"
grep -qF 'http://127.0.0.1:9' <<<"$(curl -sk -b "$JAR" "$U/api/settings")" ||
  fail "the new service does not hold the proxy setting"
grep -qF 'Set HTTPS_PROXY environment variable' "$T/app/logs/kavet.log" ||
  fail "the proxy was not applied at the new start"

# A stop through the script ends it with the service's 0, without another start.
kill -TERM "$runner"
code=0
wait "$runner" || code=$?
runner=""
((code == 0)) || fail "stopped with $code: $(tail -5 "$out")"
[[ "$(tail -1 "$out")" == "Kavet stopped (exit code 0); log: $T/app/logs/kavet.log" ]] ||
  fail "last line: $(tail -1 "$out")"
(($(grep -cF "Kavet started (PID" "$out") == 2)) || fail "started again after the stop"

# A service that ends otherwise ends the script with its code: killed, and a bad flag.
bash "$repo/scripts/run.sh" -port "$P" >"$T/kill.out" 2>&1 &
runner=$!
wait_for "$T/kill.out" 1 "Open $U/ in a browser"
kill -KILL "$(service_pid)"
code=0
wait "$runner" || code=$?
runner=""
((code == 137)) || fail "after SIGKILL the script ended with $code: $(tail -3 "$T/kill.out")"
grep -qF "Kavet stopped (exit code 137)" "$T/kill.out" || fail "$(tail -3 "$T/kill.out")"

code=0
bash "$repo/scripts/run.sh" -nosuchflag >"$T/flag.out" 2>&1 || code=$?
((code == 2)) || fail "a bad flag ended the script with $code: $(tail -3 "$T/flag.out")"
grep -qF "Kavet stopped during start-up (exit code 2)" "$T/flag.out" || fail "$(cat "$T/flag.out")"
grep -qF "flag provided but not defined: -nosuchflag" "$T/flag.out" || fail "$(cat "$T/flag.out")"
say "PASS"
