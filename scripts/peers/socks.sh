#!/usr/bin/env bash
# Starts Debian's microsocks as a SOCKS5 test peer (no authentication) on 127.0.0.1, inside
# the caller's private network namespace (scripts/netns-run.sh), so that what goes through it
# cannot leave the machine. Writes DIR/env with PEER_SOCKS (host:port) and PEER_SOCKS_PID_FILE.
#
# Usage: socks.sh DIR [--port N] [--owner PID]   (with --owner it stops once that process ended)
#        socks.sh --stop DIR
set -euo pipefail

die() {
  echo "socks.sh: $*" >&2
  exit 1
}
usage() {
  echo "usage: socks.sh DIR [--port N] [--owner PID] | socks.sh --stop DIR" >&2
  exit 2
}

action=start
dir=""
port=1080
owner=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --stop) action=stop ;;
    --port) [[ $# -gt 1 ]] || usage; port="$2"; shift ;;
    --owner) [[ $# -gt 1 ]] || usage; owner="$2"; shift ;;
    -*) echo "socks.sh: unknown option $1" >&2; usage ;;
    *) [[ -z "$dir" ]] || usage; dir="$1" ;;
  esac
  shift
done
[[ -n "$dir" ]] || usage
[[ "$port" =~ ^[0-9]+$ ]] || die "--port needs a number"
[[ -z "$owner" || "$owner" =~ ^[0-9]+$ ]] || die "--owner needs a process ID"

# shellcheck source-path=SCRIPTDIR source=peerlib.sh
. "$(dirname "${BASH_SOURCE[0]}")/peerlib.sh"

in_private_namespace net ||
  die "refusing to run outside a private network namespace (use scripts/netns-run.sh)"

stop_proxy() { stop_pid_file "$dir/socks.pid"; }

if [[ "$action" == stop ]]; then
  stop_proxy
  exit 0
fi

command -v microsocks >/dev/null || die "microsocks is not installed (scripts/install-deps.sh)"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
stop_proxy
setsid microsocks -i 127.0.0.1 -p "$port" >"$dir/socks.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/socks.pid"
ok=0
for _ in $(seq 200); do
  alive "$pid" || { cat "$dir/socks.log" >&2; die "microsocks ended at start"; }
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then ok=1; break; fi
  sleep 0.05
done
[[ $ok -eq 1 ]] || die "microsocks does not listen on 127.0.0.1 port $port"
if [[ -n "$owner" ]]; then
  setsid bash -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
                  kill "$2" 2>/dev/null' _ "$owner" "$pid" >/dev/null 2>&1 </dev/null &
fi
{
  printf 'PEER_SOCKS=%q\n' "127.0.0.1:$port"
  printf 'PEER_SOCKS_PID_FILE=%q\n' "$dir/socks.pid"
} >"$dir/env"
