#!/usr/bin/env bash
# Starts the vCenter test peer: scripts/peers/vcsim/, our small program over the vSphere
# simulator library of Debian's golang-github-vmware-govmomi-dev, built offline from Debian's
# packaged Go sources only (GOPATH mode, no module proxy). It listens on 127.0.0.1 with an
# ephemeral port and writes DIR/env (shell assignments): PEER_VC_URL (no login in it),
# PEER_VC_HOST, PEER_VC_USER, PEER_VC_PASSWORD_FILE, PEER_VC_VMS, PEER_VC_CA_FILE (with --tls),
# PEER_VC_GUEST_USER, PEER_VC_GUEST_PASSWORD_FILE, PEER_VC_SANDBOX (the guests' file system),
# PEER_VC_SESSIONS_URL (a GET answers the number of open vSphere sessions) and PEER_VC_PID.
#
# Usage: vcsim.sh DIR [--tls] [--tls-max 1.0|1.1] [--hosts N] [--cluster-hosts N] [--vms N]
#                     [--about-version V] [--intervals 300,1800,...] [--max-query-metrics V]
#                     [--fault Method=Fault[*count],...] [--suspend VM,...] [--owner PID]
#                     [--guest-ops] [--delay Method=ms,...] [--start-timeout SECONDS]
#        vcsim.sh --stop DIR
# The binary is $KAVET_VCSIM_BIN when set (the CMake target "vcsim" builds it), else it is built
# into $KAVET_VCSIM_BUILD_DIR (default: build/vcsim below the checkout). With --owner the peer
# also stops once that process has ended. Guest operations are always served, for the guest user
# the env file names; with --guest-ops any guest user and password are accepted. --delay holds
# back each call of the named SOAP methods by that many milliseconds. --start-timeout (default 10)
# bounds the wait for the peer to answer: an inventory of thousands of VMs takes longer to build.
set -euo pipefail

self_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
die() {
  echo "vcsim.sh: $*" >&2
  exit 1
}

if [[ "${1:-}" == "--stop" ]]; then
  [[ -n "${2:-}" && -f "$2/env" ]] || die "no peer in ${2:-}"
  pid="$(sed -n 's/^PEER_VC_PID=//p' "$2/env")"
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  exit 0
fi

[[ $# -ge 1 && "$1" != --* ]] || { echo "usage: vcsim.sh DIR [options] | --stop DIR" >&2; exit 2; }
dir="$1"
shift
args=()
owner=""
start_timeout=10
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tls) args+=(-tls); shift ;;
    --guest-ops) args+=(-guest-ops); shift ;;
    --tls-max|--hosts|--cluster-hosts|--vms|--about-version|--intervals|--max-query-metrics|--fault|--suspend|--delay)
      [[ $# -ge 2 ]] || die "$1 needs a value"
      args+=("-${1#--}=$2"); shift 2 ;;
    --owner) [[ $# -ge 2 ]] || die "--owner needs a value"; owner="$2"; shift 2 ;;
    --start-timeout)
      [[ $# -ge 2 && "$2" =~ ^[0-9]+$ ]] || die "--start-timeout needs a number of seconds"
      start_timeout="$2"; shift 2 ;;
    *) die "unknown option $1" ;;
  esac
done

bin="${KAVET_VCSIM_BIN:-}"
if [[ -z "$bin" ]]; then
  command -v go >/dev/null || die "go is not installed (apt-get install golang-go golang-github-vmware-govmomi-dev)"
  [[ -d /usr/share/gocode/src/github.com/vmware/govmomi/simulator ]] ||
    die "the simulator sources are missing (apt-get install golang-github-vmware-govmomi-dev)"
  build="${KAVET_VCSIM_BUILD_DIR:-$self_dir/../../build/vcsim}"
  mkdir -p "$build/gopath"
  bin="$build/vcsim"
  if [[ ! -x "$bin" || "$self_dir/vcsim/main.go" -nt "$bin" ]]; then
    (cd "$self_dir/vcsim" && GO111MODULE=off GOPROXY=off GOFLAGS= GOPATH="$build/gopath:/usr/share/gocode" \
      GOCACHE="${GOCACHE:-$build/gocache}" \
      go build -o "$bin.tmp" . && mv "$bin.tmp" "$bin") || die "build failed"
  fi
fi
[[ -x "$bin" ]] || die "no simulator binary at $bin"

mkdir -p "$dir"
rm -f "$dir/env"
"$bin" -dir "$dir" "${args[@]}" </dev/null >"$dir/vcsim.log" 2>&1 &
pid=$!
for _ in $(seq 1 $((start_timeout * 20))); do
  [[ -f "$dir/env" ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/vcsim.log" >&2; die "the simulator exited"; }
  sleep 0.05
done
[[ -f "$dir/env" ]] || { kill "$pid" 2>/dev/null; die "the simulator did not start in $start_timeout s"; }
if [[ -n "$owner" ]]; then
  # Stops the peer once the owner has ended.
  (while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 0.5; done
   kill "$pid" 2>/dev/null || true) </dev/null >/dev/null 2>&1 &
fi
