# shellcheck shell=bash disable=SC2154,SC2034 # repo, scratch, kavet_dev come from common.sh; X is for the caller
# Shared by main-road.sh and crash-road.sh, sourced after common.sh (inside the --guest
# namespace). Defines road_setup, road_stop_all, road_guest_addresses and k.

service=""
stop_signal=TERM
# road_stop_all: stops the service ($service, with $stop_signal) and every peer the run started.
road_stop_all() {
  if [[ -n "$service" ]] && kill -0 "$service" 2>/dev/null; then
    kill "-$stop_signal" "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  local peer
  for peer in trvfake:f sshd:sshd vcsim:vc moto:aws; do
    [[ -e "$T/${peer#*:}" ]] || continue
    "$repo/scripts/peers/${peer%%:*}.sh" --stop "$T/${peer#*:}" >/dev/null 2>&1 || true
  done
}

# road_setup SCRATCH: the scratch folder (T), the login switch, the driver over the service's
# store (k "${X[@]}" ...) and the master key's folder; stops everything on exit.
road_setup() {
  prepare_scratch "$1"
  T="$scratch"
  chmod 0755 "$T"
  trap road_stop_all EXIT
  anonymous_login_registry "$T"
  X=(--service-store --app-dir "$T/app")
  export XDG_DATA_HOME="$T/xdg"
}
k() { "$kavet_dev" "$@"; }

# road_guest_addresses ADDR...: the namespace's card with the guest MAC gets the addresses
# (/24 each); sets mac. Connections on loopback addresses are left out of frames.
road_guest_addresses() {
  mac="$("$repo/scripts/netns-run.sh" --print-guest-mac)"
  local card ip
  card="$(ip -o link | awk -v m="$mac" 'tolower($0) ~ m {sub(/:$/, "", $2); sub(/@.*/, "", $2); print $2}')"
  [[ -n "$card" ]] || fail "no card with the guest MAC $mac in the namespace"
  for ip in "$@"; do
    ip addr add "$ip/24" dev "$card" || fail "cannot give $card the address $ip"
  done
}
