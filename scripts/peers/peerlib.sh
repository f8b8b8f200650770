# Shared by the peer scripts (sourced): namespace and process checks, stopping a server.

# Whether this process's namespace of the kind ($1: mnt, net) differs from that of an
# ancestor (PID 1 may not be readable, so the ancestors are asked first).
in_private_namespace() {
  local self pid=$PPID ns outer
  self="$(readlink "/proc/self/ns/$1")" || return 1
  # The namespace scripts/netns-run.sh started from: its PID namespace hides the ancestors.
  outer="KAVET_NETNS_OUTER_${1^^}"
  [[ -n "${!outer:-}" && "${!outer}" != "$self" ]] && return 0
  while [[ -n "$pid" && "$pid" -gt 1 ]]; do
    ns="$(readlink "/proc/$pid/ns/$1" 2>/dev/null)" || break
    [[ "$ns" != "$self" ]] && return 0
    pid="$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)" || break
  done
  ns="$(readlink "/proc/1/ns/$1" 2>/dev/null)" && [[ "$ns" != "$self" ]]
}

# Whether the process runs (a zombie whose parent has not reaped it yet has ended).
alive() {
  [[ -e "/proc/$1/status" ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Stops the process named in the PID file (TERM, then KILL after 5 s) and removes the file.
stop_pid_file() {
  local pid
  [[ -f "$1" ]] || return 0
  pid="$(cat "$1")"
  if [[ -n "$pid" ]] && alive "$pid"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$1"
}
