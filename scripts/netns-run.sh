#!/usr/bin/env bash
# Runs a command in fresh network and mount namespaces where only lo is up, so that nothing
# the command sends can leave the machine (the collection scripts query cloud metadata
# addresses). Run it as root; without root it falls back to a user namespace.
#
# Guest mode (--guest) also gives the namespace one network card that a collection takes for
# a physical one: it is named after the machine's first card outside /devices/virtual in
# /sys/class/net and has a fixed MAC address. The namespace keeps the host's sysfs view, where
# that name points at a real device, while `ip addr` shows the namespace's own card with the
# fixed MAC. The card is an ifb device (built into the kernel of these machines, no peer end),
# else dummy, else a veth pair (whose peer "kvpeer0" shows up as an extra virtual card).
#
# With --own-processes the command also gets a PID namespace with its own /proc, for tests that
# start servers: a collection there lists them, and no collection outside does, so such tests
# run side by side with the others. The namespace's first process (this script) reaps orphans
# and runs the command as its child; whatever the command leaves running ends with it. (A
# collection there sees few processes, so top's first frame may show no CPU use at all: tests
# of performance figures run without it.)
#
# Usage: netns-run.sh [--guest] [--own-processes] [--mac MAC] [--] COMMAND [ARG...]
#        netns-run.sh [--mac MAC] --print-guest-mac
# The exit status is the command's; 125 when the guest card cannot be made; 2 for bad usage.
set -euo pipefail

DEFAULT_GUEST_MAC=02:00:5e:10:00:01
VETH_PEER=kvpeer0

usage() {
  echo "usage: netns-run.sh [--guest] [--own-processes] [--mac MAC] [--] COMMAND [ARG...]" >&2
  echo "       netns-run.sh [--mac MAC] --print-guest-mac" >&2
  exit 2
}

fail() {
  echo "netns-run.sh: $*" >&2
  exit 125
}

# The first card of /sys/class/net whose device is not virtual.
first_physical_card() {
  local entry target
  for entry in /sys/class/net/*; do
    target="$(readlink "$entry" || true)"
    if [[ -n "$target" && "$target" != */devices/virtual/* ]]; then
      printf '%s\n' "${entry##*/}"
      return 0
    fi
  done
  return 1
}

# Inside the namespaces: bring lo up, add the guest card when asked, run the command.
if [[ "${1:-}" == "--in-namespace" ]]; then
  guest_card="$2"
  mac="$3"
  shift 4 # --in-namespace CARD MAC --
  ip link set lo up || fail "cannot bring lo up"
  if [[ -n "$guest_card" ]]; then
    made=""
    for kind in ifb dummy veth; do
      if [[ "$kind" == veth ]]; then
        ip link add name "$guest_card" address "$mac" type veth peer name "$VETH_PEER" \
          2>/dev/null || continue
        ip link set "$VETH_PEER" up
      else
        ip link add name "$guest_card" address "$mac" type "$kind" 2>/dev/null || continue
      fi
      made="$kind"
      break
    done
    [[ -n "$made" ]] || fail "cannot make the guest card: no ifb, dummy or veth link type"
    # No duplicate-address wait: the card's link-local address is final at once, so two
    # listings of it taken a moment apart agree. (This sysctl is the namespace's own.)
    echo 0 >"/proc/sys/net/ipv6/conf/$guest_card/accept_dad" 2>/dev/null || true
    ip link set "$guest_card" up || fail "cannot bring $guest_card up"
  fi
  if [[ $$ -eq 1 ]]; then
    rc=0
    "$@" || rc=$?
    exit "$rc"
  fi
  exec "$@"
fi

guest=0
own_processes=0
print_mac=0
mac="$DEFAULT_GUEST_MAC"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --guest) guest=1 ;;
    --own-processes) own_processes=1 ;;
    --print-guest-mac) print_mac=1 ;;
    --mac)
      [[ $# -gt 1 ]] || usage
      mac="$2"
      shift
      ;;
    --mac=*) mac="${1#--mac=}" ;;
    --) shift; break ;;
    -*) echo "netns-run.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
  shift
done

mac="${mac,,}"
if [[ ! "$mac" =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]]; then
  echo "netns-run.sh: not a MAC address: $mac" >&2
  usage
fi
if [[ $print_mac -eq 1 ]]; then
  printf '%s\n' "$mac"
  exit 0
fi
[[ $# -gt 0 ]] || usage

guest_card=""
if [[ $guest -eq 1 ]]; then
  guest_card="$(first_physical_card)" || fail "guest mode needs a physical card in /sys/class/net"
fi
# Without root, a user namespace of our own lends the rights over the new namespaces (the
# command then runs as a mapped root that cannot become other users).
userns=()
if [[ $EUID -ne 0 ]]; then
  userns=(--user --map-root-user)
fi
pidns=()
if [[ $own_processes -eq 1 ]]; then
  pidns=(--pid --fork --kill-child --mount-proc)
fi
# The namespaces the command starts from, for its checks that it runs in others (a PID
# namespace hides the ancestors they would look at; scripts/peers/peerlib.sh).
KAVET_NETNS_OUTER_MNT="$(readlink /proc/self/ns/mnt)"
KAVET_NETNS_OUTER_NET="$(readlink /proc/self/ns/net)"
export KAVET_NETNS_OUTER_MNT KAVET_NETNS_OUTER_NET
self="$(readlink -f "${BASH_SOURCE[0]}")"
exec unshare "${userns[@]}" --net --mount "${pidns[@]}" -- bash "$self" --in-namespace "$guest_card" "$mac" -- "$@"
