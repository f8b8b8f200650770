#!/usr/bin/env bash
# The five report types created through the running service's API, one after the other, over
# the VMs of one vCenter collection from the vCenter peer, beside one assessment of the same
# store (kavet-dev assess), both on the same cores (taskset). Prints each job's time, the
# assessment's time, the ratio of the five to it, and the service's peak RSS growth during the
# jobs. Targets: the five at most 3 x the assessment, the growth at most 512 MiB. A bench, not a
# test: CI does not run it.
#
# Run it inside scripts/netns-run.sh (the service listens on port 7000; the peer and the
# service talk over the namespace's lo), as root (the login is turned off through a root-owned
# registry tree):
#   scripts/netns-run.sh bench/report_api_bench.sh SCRATCH_DIR [--vms N] [--cpus LIST] [--reuse]
# --vms: VMs of the peer (default 10000; the peer's per-host figure is half of it).
# --cpus: the cores of the assessment and of the service (default 0,1).
# --reuse: keep the store an earlier run collected into SCRATCH_DIR (collecting 10,000 VMs
#   takes minutes), and measure again over it.
# KAVET_DEV and KAVET_BIN name the driver and the service (default: build-release's).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kavet_dev="${KAVET_DEV:-$repo/build-release/kavet-dev}"
kavet_bin="${KAVET_BIN:-$repo/build-release/src/kavet}"
marker=.report-api-bench-scratch

say() { printf 'report_api_bench: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[[ $# -ge 1 && "$1" != --* ]] || die "usage: report_api_bench.sh SCRATCH_DIR [--vms N] [--cpus LIST] [--reuse]"
T="$1"
shift
vms=10000
cpus=0,1
reuse=false
while [[ $# -gt 0 ]]; do
  case "$1" in
    --vms) [[ "${2:-}" =~ ^[0-9]+$ && "$2" -ge 2 ]] || die "--vms needs a number of at least 2"; vms="$2"; shift 2 ;;
    --cpus) [[ -n "${2:-}" ]] || die "--cpus needs a core list"; cpus="$2"; shift 2 ;;
    --reuse) reuse=true; shift ;;
    *) die "unknown option $1" ;;
  esac
done
for tool in jq curl taskset bc; do command -v "$tool" >/dev/null || die "no $tool on PATH"; done
[[ -x "$kavet_dev" ]] || die "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
[[ -x "$kavet_bin" ]] || die "no service at $kavet_bin (build kavet or set KAVET_BIN)"
[[ "$(id -u)" == 0 ]] || die "run it as root, inside scripts/netns-run.sh"

if [[ -e "$T" && -n "$(ls -A "$T" 2>/dev/null)" ]]; then
  [[ -e "$T/$marker" ]] || die "$T is not empty and not left by an earlier run"
fi
mkdir -p "$T"
T="$(cd "$T" && pwd)"
touch "$T/$marker"
APP="$T/app"
# The driver and the service share the account's key of the store.
export HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" TZ=UTC
k() { "$kavet_dev" "$1" --app-dir "$APP" --service-store "${@:2}"; }
now() { date +%s.%N; }
secs() { printf '%.2f' "$(echo "$2 - $1" | bc)"; }

if [[ "$reuse" != true || ! -f "$T/collected" ]]; then
  rm -rf "$APP" "$T/home" "$T/vc" "$T/collected"
  mkdir -p "$APP" "$HOME"
  say "the vCenter peer with $vms VMs"
  "$repo/scripts/peers/vcsim.sh" "$T/vc" --vms $((vms / 2)) --start-timeout 300 --owner $$ >"$T/vcsim.out" 2>&1 ||
    die "the vCenter peer did not start: $(tail -3 "$T/vcsim.out")"
  # shellcheck disable=SC1091
  . "$T/vc/env"
  trap '"$repo/scripts/peers/vcsim.sh" --stop "$T/vc"' EXIT
  say "collecting $PEER_VC_VMS VMs into the store"
  VC_PW="$(cat "$PEER_VC_PASSWORD_FILE")" k vcenter-collect --vc-url "$PEER_VC_URL" --user "$PEER_VC_USER" \
    --password-env VC_PW --store >"$T/collect.jsonl" 2>"$T/collect.err" ||
    die "the collection failed: $(tail -c 300 "$T/collect.jsonl")"
  tail -1 "$T/collect.jsonl" | jq -e '.ok' >/dev/null || die "the collection failed: $(tail -c 300 "$T/collect.jsonl")"
  "$repo/scripts/peers/vcsim.sh" --stop "$T/vc"
  trap - EXIT
  echo "$PEER_VC_VMS" >"$T/collected"
fi

say "one assessment on cores $cpus"
t0=$(now)
taskset -c "$cpus" "$kavet_dev" assess --app-dir "$APP" --service-store >"$T/assess.jsonl" 2>"$T/assess.err" ||
  die "assess failed: $(tail -c 300 "$T/assess.jsonl")"
t1=$(now)
assessed=$(tail -1 "$T/assess.jsonl" | jq -r '.assessments')
assess_s=$(secs "$t0" "$t1")

# The service, on the same cores, with the login turned off.
root="$T/registry"
key="$root/SOFTWARE/Velmora/KAVET"
mkdir -p "$key"
printf 'dword:00000001' >"$key/AllowAnonymousAuthentication"
chown -R root:root "$root"
find "$root" -type d -exec chmod 0755 {} +
chmod 0644 "$key/AllowAnonymousAuthentication"
rm -rf "$APP/files" "$APP/logs"
KAVET_REGISTRY_ROOT="$root" KAVET_APP_DIR="$APP" PATH=/usr/bin:/bin taskset -c "$cpus" "$kavet_bin" \
  >"$T/service.out" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true' EXIT
U=https://localhost:7000
CA="$APP/certs/localhost.crt"
for _ in $(seq 300); do
  [[ -f "$CA" ]] && curl -s --cacert "$CA" "$U/healthz" >/dev/null && break
  kill -0 "$pid" 2>/dev/null || die "the service ended: $(tail -3 "$T/service.out")"
  sleep 0.2
done
ck=$(curl -s -D - -o /dev/null --cacert "$CA" "$U/login" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
[[ -n "$ck" ]] || die "no session cookie from /login"
C=(curl -s --cacert "$CA" -H "Cookie: $ck" -H "Content-Type: application/json+protobuf")
sleep 2  # the service's start-up work settles
rss() { awk -v k="$1:" '$1==k {print $2}' "/proc/$pid/status"; }
before=$(rss VmRSS)
echo 5 >"/proc/$pid/clear_refs"  # resets the peak (VmHWM) to the current RSS

printf 'store: %s assets from %s collected VMs; cores %s; load %s\n' "$assessed" "$(cat "$T/collected")" \
  "$cpus" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-14s %8s s\n' "assessment" "$assess_s"
total=0
# The report types of the API: 3 CSV, 4 JSON, 5 XLSX, 1 full HTML, 2 summary HTML.
for entry in 3:CSV 4:JSON 5:XLSX 1:HTML 2:SUMMARY_HTML; do
  type=${entry%%:*}
  name=${entry#*:}
  s=$(now)
  r=$("${C[@]}" -X POST -d "[[null,\"bench\",$type],false]" "$U/api/reports")
  id=$(echo "$r" | jq -r '.[0]')
  [[ -n "$id" && "$id" != null ]] || die "creating a $name report: $r"
  while :; do
    g=$("${C[@]}" "$U/api/reports/$id")
    [[ "$(echo "$g" | jq '.[3]')" == 2 ]] || break  # 2: still running
    sleep 0.05
  done
  e=$(now)
  [[ "$(echo "$g" | jq '.[3]')" == 1 ]] || die "the $name report did not complete: $g"
  file="$APP$(echo "$g" | jq -r '.[5]')"
  printf '%-14s %8s s  %s bytes\n' "$name" "$(secs "$s" "$e")" "$(stat -c %s "$file" 2>/dev/null || echo '?')"
  total=$(echo "$total + $e - $s" | bc)
done
hwm=$(rss VmHWM)
printf '%-14s %8.2f s  %.2fx the assessment (target 3x)\n' "five reports" "$total" "$(echo "$total / $assess_s" | bc -l)"
printf 'service RSS %d MiB before the reports, peak %d MiB: growth %d MiB (target 512)\n' \
  $((before / 1024)) $((hwm / 1024)) $(((hwm - before) / 1024))
printf 'load after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
