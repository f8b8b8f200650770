#!/usr/bin/env bash
# Starts the fake cloud peer (scripts/peers/trvfake/): Trevanta, Holdane and IAM on one
# 127.0.0.1 port. Writes DIR/env: PEER_TRV_URL, PEER_HOLDANE_URL, PEER_IAM_URL (ending in "/"),
# PEER_TRV_CONTROL (POST JSON there to change the script), PEER_TRV_LOG (one JSON line per
# request) and PEER_PID_FILE. Bearer tokens signed by a --key-pub key (or by a key the fake's
# IAM made) are accepted.
#
# Controls (members of the JSON POSTed to PEER_TRV_CONTROL, merged into the script; {"reset":
# true} clears it first):
#   {"probe":{"status":N}}                     the discovery documents answer N
#   {"operations":{"doneAfterMs":N,"error":{...}}}  new operations finish after N ms, with the error
#   {"report":{"statuses":[N...],"errorCode":N,"delayMs":N}}  reportAssetFrames answers
#   {"dc":{"status":N,"expireTime":T,"signalsEndpoint":U}}    discovery-client reads
#   {"project":{"labels":{...}}}               the project's labels (default the region label)
#   {"redirect":{"status":N,"location":U}}     the next call is redirected
# Permissions, policy and IAM writes (trvfake/iam_script.h):
#   {"permissions":{"missing":[names]}}        testIamPermissions holds back these names
#   {"permissions":{"status":N}}               testIamPermissions fails with N
#   {"policy":{...}}                           getIamPolicy answers this policy
#   {"iam":{"setPolicyStatus":N,"createKeyStatus":N}}  setIamPolicy / key creation fail with N
#
# Usage: trvfake.sh DIR [--owner PID] [--key-pub FILE]...
#        trvfake.sh --stop DIR
# The binary is $KAVET_TRVFAKE_BIN when set, else build/trvfake/trvfake below the checkout
# (the CMake target "trvfake"). With --owner the peer stops once that process has ended.
set -euo pipefail

self_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
die() {
  echo "trvfake.sh: $*" >&2
  exit 1
}

if [[ "${1:-}" == "--stop" ]]; then
  [[ -n "${2:-}" && -f "$2/pid" ]] || die "no peer in ${2:-}"
  kill "$(cat "$2/pid")" 2>/dev/null || true
  exit 0
fi

[[ $# -ge 1 && "$1" != --* ]] || { echo "usage: trvfake.sh DIR [--owner PID] [--key-pub FILE]... | --stop DIR" >&2; exit 2; }
dir="$1"
shift
args=()
owner=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --key-pub) [[ $# -ge 2 ]] || die "--key-pub needs a file"; args+=(--key-pub "$2"); shift 2 ;;
    --owner) [[ $# -ge 2 ]] || die "--owner needs a value"; owner="$2"; shift 2 ;;
    *) die "unknown option $1" ;;
  esac
done

bin="${KAVET_TRVFAKE_BIN:-$self_dir/../../build/trvfake/trvfake}"
[[ -x "$bin" ]] || die "no fake at $bin (cmake --build build --target trvfake)"

mkdir -p "$dir"
rm -f "$dir/env"
"$bin" --dir "$dir" "${args[@]}" </dev/null >"$dir/trvfake.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  [[ -f "$dir/env" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/trvfake.log" >&2; die "the fake exited"; }
  sleep 0.05
done
[[ -f "$dir/env" ]] || { kill "$pid" 2>/dev/null; die "the fake did not start in 10 s"; }
if [[ -n "$owner" ]]; then
  (while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 0.5; done
   kill "$pid" 2>/dev/null || true) </dev/null >/dev/null 2>&1 &
fi
