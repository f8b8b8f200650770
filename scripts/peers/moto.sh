#!/usr/bin/env bash
# Starts moto (EC2, STS and CloudWatch on one port, in memory; comes with the machine's Python
# through pip) as the AWS test peer on 127.0.0.1 and a free port, and seeds it with
# scripts/peers/moto_seed.py (three env=prod instances with volumes, one terminated). The server runs
# through moto_server.py, which also logs the AWS operation of each request.
#
# Usage: moto.sh DIR [--owner PID] [--no-seed]
#        moto.sh --stop DIR
# On start it writes DIR/env (shell assignments): PEER_AWS_ENDPOINT, PEER_AWS_REGION,
# PEER_AWS_INSTANCES (the seeded IDs, the terminated one first) and PEER_PID_FILE; the server's
# log is DIR/moto.log. With --owner the server also stops once that process has ended.
set -euo pipefail

die() {
  echo "moto.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: moto.sh DIR [--owner PID] [--no-seed] | moto.sh --stop DIR" >&2
  exit 2
}

here="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
action=start
dir=""
owner=""
seed=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --stop) action=stop ;;
    --owner) [[ $# -gt 1 ]] || usage; owner="$2"; shift ;;
    --no-seed) seed=0 ;;
    -*) usage ;;
    *) [[ -z "$dir" ]] || usage; dir="$1" ;;
  esac
  shift
done
[[ -n "$dir" ]] || usage

if [[ "$action" == stop ]]; then
  if [[ -f "$dir/moto.pid" ]]; then
    kill "$(cat "$dir/moto.pid")" 2>/dev/null || true
    rm -f "$dir/moto.pid"
  fi
  exit 0
fi

python3 -c 'import moto.server' 2>/dev/null || die "moto is not installed for $(command -v python3)"
mkdir -p "$dir"
dir="$(readlink -f "$dir")"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
setsid python3 "$here/moto_server.py" -H 127.0.0.1 -p "$port" >"$dir/moto.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/moto.pid"
endpoint="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  if curl -s -o /dev/null "$endpoint/moto-api/"; then break; fi
  kill -0 "$pid" 2>/dev/null || die "moto exited: $(tail -5 "$dir/moto.log")"
  sleep 0.1
done
curl -s -o /dev/null "$endpoint/moto-api/" || die "moto does not answer on $endpoint"

if [[ -n "$owner" ]]; then
  (while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
   kill "$pid" 2>/dev/null || true) >/dev/null 2>&1 </dev/null &
fi

instances=""
if ((seed)); then
  instances="$(python3 "$here/moto_seed.py" "$endpoint")" || die "seeding failed"
fi

cat >"$dir/env" <<ENV
PEER_AWS_ENDPOINT=$endpoint
PEER_AWS_REGION=eu-west-1
PEER_AWS_INSTANCES="$instances"
PEER_PID_FILE=$dir/moto.pid
ENV
