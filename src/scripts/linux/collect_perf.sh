#!/usr/bin/env bash
# Kavet performance Linux collection: samples the counters from which CPU, memory, disk and
# network utilisation are derived (and, on request, the network connections) and packs them
# into a gzip-compressed tar archive with the layout of the full collection.

# The settings of the full collection; this one makes no metadata requests.
# shellcheck disable=SC2034
TIMEOUT_SINGLE_CMD_SEC=60
TIMEOUT_SINGLE_HTTP_REQUEST_SEC=1
AWS_IMDSV2_TOKEN_TTL_SECONDS=21600
CURL_ARGS=(--silent --max-time "$TIMEOUT_SINGLE_HTTP_REQUEST_SEC")
CURL_CODE_PREFIX="CODE:"
SCRIPT_GIT_HASH="SCRIPT_GIT_HASH_PLACEHOLDER"

SCRIPT_PATH="${BASH_SOURCE[0]}"

# Privilege step: re-run through sudo when it may run us without a password.
if [[ $EUID -ne 0 && -z "${SUDO_COMMAND:-}" ]]; then
  if sudo -n bash "$SCRIPT_PATH" --preflight >/dev/null 2>&1 </dev/null; then
    sudo -n bash "$SCRIPT_PATH" "$@"
    exit $?
  fi
fi

PREFLIGHT=0
DEPRECATED_USER=0
LOW_PRIORITY=0
STATS=0
STATS_TO_FILE=0
COLLECT_NETSTAT=0
OUTPUT=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --preflight) PREFLIGHT=1 ;;
    --user) DEPRECATED_USER=1 ;;
    --force-imdsv1) ;; # accepted for the full collection's command lines
    --low-priority) LOW_PRIORITY=1 ;;
    --stats) STATS=1 ;;
    --stats-to-file) STATS_TO_FILE=1 ;;
    --collect-netstat) COLLECT_NETSTAT=1 ;;
    --output)
      OUTPUT="${2:-}"
      [[ $# -gt 1 ]] && shift
      ;;
    *) echo "Unknown parameter: $1" ;;
  esac
  shift
done

if [[ $PREFLIGHT -eq 1 ]]; then
  exit 0
fi
if [[ $DEPRECATED_USER -eq 1 ]]; then
  echo "--user flag is deprecated, root is no longer strictly required." >&2
fi
if [[ $EUID -ne 0 ]]; then
  echo "This script is run with non-root user, it might fail or collect partial data." >&2
fi
shopt -s nullglob

# The login shell runs the dumps and commands; fall back to sh when it is not set.
RUN_SHELL="${SHELL:-/bin/sh}"
if [[ -z "$OUTPUT" ]]; then
  OUTPUT="kavet-collect-performance-$(hostname)-$(date +%Y-%m-%d-%H-%M).tar"
fi

TMP_DIR="$(mktemp -d)" || {
  echo "Couldn't create a scratch folder" >&2
  exit 1
}
# The scratch folder goes whatever way the script ends.
trap 'rm -rf "$TMP_DIR"' EXIT
trap 'exit 1' HUP INT TERM
LOG="$TMP_DIR/collect.log"
: >"$LOG"

log() {
  printf '%s\n' "$*" >>"$LOG"
}

print_stats() {
  local stage="$1" stat cpu mem ticks line
  [[ $STATS -eq 1 || $STATS_TO_FILE -eq 1 ]] || return 0
  # The process name may hold blanks and brackets; make it one word before splitting.
  stat="$(sed 's/(.*)/(bash)/' "/proc/$$/stat" 2>/dev/null)"
  read -r -a fields <<<"$stat"
  ticks="$(getconf CLK_TCK 2>/dev/null)"
  [[ "$ticks" =~ ^[0-9]+$ && "$ticks" -gt 0 ]] || ticks=100
  cpu=$(((${fields[15]:-0} + ${fields[16]:-0}) / ticks))
  mem="$(awk '/^VmPeak:/ {print $2}' "/proc/$$/status" 2>/dev/null)"
  line="ScriptStats: $(date '+%Y-%m-%d %H:%M:%S'),$stage,$cpu,${mem:-0}"
  if [[ $STATS -eq 1 ]]; then
    printf '%s\n' "$line"
  else
    local dir
    dir="$(dirname -- "$OUTPUT")"
    mkdir -p -- "$dir" 2>/dev/null
    printf '%s\n' "$line" >>"$dir/script-stats.log"
  fi
}

# dump_path TARGET PATH: copies one file to TARGET followed by the file's absolute path. The
# path reaches the shell through the environment, so no file name can change the command.
dump_path() {
  local target="$1" file="$2" abs dest
  if [[ ! -e "$file" && ! -L "$file" ]]; then
    log "file: $file, not found"
    return 0
  fi
  if [[ ! -f "$file" ]]; then
    log "$file, is not a file"
    return 0
  fi
  abs="$file"
  [[ "$abs" == /* ]] || abs="$PWD/$abs"
  dest="$target$abs"
  mkdir -p -- "$(dirname -- "$dest")"
  KAVET_DUMP_FILE="$file" "$RUN_SHELL" -c 'cat "$KAVET_DUMP_FILE"' >"$dest" </dev/null
}

if [[ $LOW_PRIORITY -eq 1 ]]; then
  nice_value="$(ps -o ni= -p $$ 2>/dev/null)"
  nice_value="${nice_value//[[:space:]]/}"
  [[ "$nice_value" =~ ^-?[0-9]+$ ]] || nice_value=0
  renice -n $((nice_value + 5)) -p $$ >"$TMP_DIR/renice" 2>"$TMP_DIR/renice.stderr"
  echo $? >"$TMP_DIR/renice.exitcode"
fi

file_dumps() {
  local file
  for file in /sys/class/dmi/id/product_serial /proc/cpuinfo /proc/meminfo /proc/diskstats \
    /proc/net/dev /proc/uptime; do
    dump_path "$TMP_DIR/files" "$file"
  done
}

# run_command DIR NAME COMMAND: COMMAND's output, errors and exit code under NAME.
run_command() {
  local cmd="$3" out="$1/$2" rc
  log "- cmd: $cmd -"
  { time timeout "$TIMEOUT_SINGLE_CMD_SEC" "$RUN_SHELL" -c "$cmd" \
    >"$out" 2>"$out.stderr" </dev/null; } 2>>"$LOG"
  rc=$?
  echo "$rc" >"$out.exitcode"
  cat "$out.stderr" >>"$LOG"
}

commands() {
  local dir="$TMP_DIR/commands"
  mkdir -p "$dir"
  run_command "$dir" ip "ip addr"
  run_command "$dir" top "top -n 1 -b | head -6"
  if [[ $COLLECT_NETSTAT -eq 1 ]]; then
    run_command "$dir" netstat "netstat -tuanp"
    run_command "$dir" ss "ss -tuanp"
  fi
}

nics_information() {
  "$RUN_SHELL" -c 'find /sys/class/net/* -type l -ls' >"$TMP_DIR/nics_symlinks" </dev/null
  "$RUN_SHELL" -c 'grep "" /sys/class/net/*/operstate' >"$TMP_DIR/nics_operstate" </dev/null
}

disk_stats() {
  mkdir -p "$TMP_DIR/diskstats"
  cat /proc/diskstats >"$TMP_DIR/diskstats/1"
  sleep 1
  cat /proc/diskstats >"$TMP_DIR/diskstats/2"
}

common_metadata() {
  hostname >"$TMP_DIR/machinename"
  date -u '+%Y-%m-%dT%H:%M:%S.000Z' >"$TMP_DIR/timestamp"
  echo "Linux" >"$TMP_DIR/ostype"
  echo "$SCRIPT_GIT_HASH" >"$TMP_DIR/version"
  echo "performance" >"$TMP_DIR/collection_mode"
  printf '%s' "$(whoami)" >"$TMP_DIR/whoami"
}

pack_data() {
  local out="$OUTPUT" err rc
  mkdir -p -- "$(dirname -- "$out")" 2>>"$LOG"
  # tar reads collect.log, so its own messages are added only once it is done.
  err="$(tar czf "$out" -C "$TMP_DIR" . 2>&1 >/dev/null)"
  rc=$?
  [[ -n "$err" ]] && log "$err"
  if [[ $rc -ne 0 ]]; then
    echo "Couldn't create $out" >&2
    exit 1
  fi
  log "Setting permissions for $out to be readable by owner and others (644)"
  if ! chmod 644 -- "$out" 2>>"$LOG"; then
    log "Warning: Failed to chmod $out. Download might still fail."
  fi
  echo "Collected info saved to: $out"
  rm -rf "$TMP_DIR"
}

# run_step TITLE STAGE FUNCTION: one timed step in a subshell; its errors and the timing
# report go to the log.
run_step() {
  log "--- $1 -----"
  { time ("$3"); } 2>>"$LOG"
  print_stats "$2"
}

print_stats start
run_step "file dumps" file_dumps file_dumps
run_step "commands" commands commands
run_step "nics information" nics_information nics_information
run_step "disk stats" disk_stats disk_stats
run_step "common metadata" common_metadata common_metadata
log "--- pack data -----"
time pack_data
print_stats pack_data
