#!/usr/bin/env bash
# This machine as an assessment subject. Collects it with the Linux collection script in the
# launcher's guest mode (scripts/netns-run.sh --guest), stores the archive as a "GuestLinux" raw
# item, assesses the store, and compares the whole result with what the machine's own facts
# predict: one VM asset named after the guest card's MAC address, the journeys A1, A2 and A3
# with their fits and order, and exactly the matched rules the facts below call for.
#
# What it models (anything else that would change the result makes it stop, naming the fact):
# disk usage from `df -T -B 1024`, the processor count and MemTotal, the CPU architecture and
# the static entries of /etc/hosts. It refuses machines with a database or container-runtime
# process, an open block device, a network mount, SELinux enforcing, NFS exports, a readable
# DMI vendor or more than one physical network card. It never passes on a machine it does not
# understand. An application server in the process list (Tomcat, JBoss, Apache) becomes an asset
# of its own: the application tests of other runs on this machine start them for seconds, so the
# script waits until none is listed and collects again when the collection found an application;
# one that stays is a fact it refuses.
#
# Usage: assess-this-machine.sh SCRATCH
#   SCRATCH is a folder of its own (made when missing; emptied when an earlier run left it).
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
#   KAVET_ATM_SETTLE_SECONDS: how long an application server may stay listed (default 120).
# Exit status: 0 the result is the predicted one; 1 it is not, or the run failed; 2 bad usage;
# 3 the machine has a fact the script does not model; 77 the guest mode cannot run here (no
# namespace, no guest card, no physical card name in sysfs) and CI is not set; under CI=true
# that case is a failure (1).
set -euo pipefail

e2e_name=assess-this-machine
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

netns_run="$repo/scripts/netns-run.sh"
marker=".assess-this-machine"

refuse() { say "REFUSED: this machine has a fact the script does not model: $*"; exit 3; }

[[ $# -eq 1 && -n "$1" ]] || { echo "usage: assess-this-machine.sh SCRATCH" >&2; exit 2; }
scratch="$1"

for tool in python3 jq df ps; do
  command -v "$tool" >/dev/null || cannot_run "no $tool on PATH"
done
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"

prepare_scratch "$scratch"

# --- Facts the script does not model ------------------------------------------------------
if [[ -r /sys/class/dmi/id/sys_vendor ]] && [[ -n "$(cat /sys/class/dmi/id/sys_vendor 2>/dev/null)" ]]; then
  refuse "a readable DMI vendor ($(cat /sys/class/dmi/id/sys_vendor)): the journeys C1, C2 and D1 would apply"
fi
names="$(ps -e -o comm= | grep -xE 'postgres|mysqld|mongod|redis-server|dockerd|containerd' | sort -u || true)"
if [[ -n "$names" ]]; then
  refuse "a database or container-runtime process in ps: $(echo $names)"
fi
if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
  for unit in cassandra.service elasticsearch.service; do
    if systemctl list-units --all --no-legend "$unit" 2>/dev/null | grep -q .; then
      refuse "a database service: $unit"
    fi
  done
fi
if command -v lsof >/dev/null; then
  # lsof exits 1 over files it cannot see: only its listing counts.
  blk="$(lsof /dev/ / 2>/dev/null | awk 'NR > 1 && $5 == "BLK" { print $1 " " $NF }' | sort -u || true)"
  if [[ -n "$blk" ]]; then
    refuse "an open block device: $(echo "$blk" | head -3 | tr '\n' ';')"
  fi
fi
netmounts() {  # the network mounts of a mount table: FILE and the fields of spec, point, type
  awk -v s="$2" -v f="$3" -v t="$4" '$1 !~ /^#/ && ($t == "nfs" || $t == "nfs4" || $t == "cifs" || $t == "smb") &&
    $f != "/dev" && $f != "/sys" && $f !~ /^\/dev\// && $f !~ /^\/sys\// { print $s " on " $f }' "$1" 2>/dev/null || true
}
for table in /proc/mounts /etc/fstab; do
  [[ -r "$table" ]] || continue
  m="$(netmounts "$table" 1 2 3)"
  [[ -z "$m" ]] || refuse "a network mount in $table: $(echo "$m" | head -3 | tr '\n' ';')"
done
if [[ "$(cat /sys/fs/selinux/enforce 2>/dev/null || true)" == "1" ]] ||
   { command -v sestatus >/dev/null && sestatus 2>/dev/null | grep -qiE '^current mode:[[:space:]]*enforcing'; }; then
  refuse "SELinux enforcing"
fi
if [[ -s /etc/exports ]] && grep -qvE '^[[:space:]]*(#|$)' /etc/exports && grep -q '^nfsd ' /proc/modules 2>/dev/null; then
  refuse "NFS exports with the nfsd module loaded"
fi
physical=()
for entry in /sys/class/net/*; do
  target="$(readlink "$entry" || true)"
  [[ -n "$target" && "$target" != */devices/virtual/* ]] && physical+=("${entry##*/}")
done
[[ ${#physical[@]} -gt 0 ]] || cannot_run "no physical card name in /sys/class/net for the guest mode"
[[ ${#physical[@]} -eq 1 ]] || refuse "more than one physical network card (${physical[*]})"

# --- Collect in the guest mode, store, assess ---------------------------------------------
probe_rc=0
"$netns_run" --guest true 2>"$scratch/netns.err" || probe_rc=$?
if [[ $probe_rc -ne 0 ]]; then
  cannot_run "the guest mode failed (status $probe_rc): $(tr '\n' ' ' <"$scratch/netns.err")"
fi
mac="$("$netns_run" --print-guest-mac)"

# The application servers of a ps listing (comm, args): the processes that the collection
# script's Tomcat and JBoss steps and the Apache extractor take up.
app_servers() {
  grep -iE '(^|[[:space:]])(apache2|httpd)[[:space:]]|catalina|jboss\.home\.dir' <<<"$1" | head -3 || true
}
settle="${KAVET_ATM_SETTLE_SECONDS:-120}"
[[ "$settle" =~ ^[0-9]+$ ]] || { echo "KAVET_ATM_SETTLE_SECONDS: not a number of seconds: $settle" >&2; exit 2; }
# Waits until ps lists no application server, at most $settle s.
wait_no_app_servers() {
  local t0=$SECONDS listed
  while :; do
    listed="$(ps -e -o comm=,args=)"
    [[ -n "$(app_servers "$listed")" ]] || return 0
    ((SECONDS - t0 < settle)) ||
      refuse "an application server process for more than $settle s: $(app_servers "$listed" | cut -c1-120 | tr '\n' ';')"
    sleep 0.5
  done
}

collections=3
for attempt in $(seq 1 "$collections"); do
  wait_no_app_servers
  say "collecting this machine in the guest mode (card ${physical[0]}, MAC $mac)"
  rm -rf "$scratch/m"
  # df is read in the same namespace, moments before the collection reads it.
  if ! "$netns_run" --guest env KAVET_DEV="$kavet_dev" T="$scratch" sh -c '
      df -T -B 1024 > "$T/df.txt" &&
      "$KAVET_DEV" script linux-full > "$T/c.sh" &&
      bash "$T/c.sh" --output "$T/a.tar" --skip-print-file-location > "$T/collect.out" 2> "$T/collect.err"'; then
    fail "the collection failed: $(tail -5 "$scratch/collect.err" 2>/dev/null | tr '\n' ' ')"
  fi
  "$kavet_dev" store-rdi "$scratch/a.tar" --rdi-type GuestLinux --app-dir "$scratch/m" > "$scratch/store.jsonl" ||
    fail "store-rdi failed: $(tail -1 "$scratch/store.jsonl")"
  "$kavet_dev" assess --app-dir "$scratch/m" 2>"$scratch/assess.err" > "$scratch/r.jsonl" ||
    fail "assess failed: $(tail -1 "$scratch/r.jsonl")"
  apps="$(jq -r 'select(.type == "assessment" and .assetType != "VM").assetType' "$scratch/r.jsonl" | sort -u | paste -sd ' ' -)"
  [[ -n "$apps" ]] || break
  ((attempt < collections)) || refuse "applications in $collections collections: $apps"
  say "the collection found applications ($apps): collecting again once no application server is listed"
done
"$kavet_dev" rules > "$scratch/rules.jsonl" || fail "rules failed: $(tail -1 "$scratch/rules.jsonl")"

# --- Predict from the facts and compare ---------------------------------------------------
hostname > "$scratch/hostname.txt"
uname -m > "$scratch/arch.txt"
python3 - "$scratch" "$mac" <<'PY'
import ipaddress
import json
import sys

scratch, mac = sys.argv[1], sys.argv[2]

def refuse(fact):
    print(f"assess-this-machine: REFUSED: this machine has a fact the script does not model: {fact}",
          file=sys.stderr)
    sys.exit(3)

def fail(msg):
    print(f"assess-this-machine: FAIL: {msg}", file=sys.stderr)
    sys.exit(1)

def read(name):
    with open(f"{scratch}/{name}") as f:
        return f.read()

def lines(name):
    return [json.loads(l) for l in read(name).splitlines() if l.strip()]

# The asset ID of a fingerprint: FNV-1a 128 of its text, in base 36, 25 digits.
def asset_id(text):
    h = 0x6C62272E07BB014262B821756295C58D
    prime = (1 << 88) + 0x13B
    for b in text.encode():
        h = ((h ^ b) * prime) % (1 << 128)
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    while h:
        h, r = divmod(h, 36)
        out = digits[r] + out
    return out.rjust(25, "0")

assert asset_id("02:00:5e:10:00:01") == "eu4mrpbpu6gl2gt7vy46gvswv"

facts = []
matched = set()

# Disk usage: the df records outside the pseudo file systems and the skipped mount points.
skip_fs = {"swap", "tmpfs", "devfs", "devtmpfs", "udev", "initramfs", "initrd", "cramfs",
           "unionfs", "aufs", "debugfs", "binfmt_misc", "proc", "sysfs", "autofs", "fusectl",
           "sunrpc", "fuse.lxcfs", "rpc_pipefs", "rootfs", "usbfs", "selinuxfs", "squashfs",
           "nsfs", "nfsd", "overlay"}
threshold = 10485760  # KiB
used = 0
counted = []
for line in read("df.txt").splitlines()[1:]:
    f = line.split()
    if not f:
        continue
    if len(f) < 7 or not f[3].isdigit():
        refuse(f"a df line the script cannot read: {line!r}")
    mount = " ".join(f[6:])
    if f[0] in skip_fs or mount.startswith(("/boot", "/run", "/dev")):
        continue
    used += int(f[3])
    counted.append(f"{mount} {f[3]} KiB")
# Usage moves while the machine works: a sum close to the threshold cannot be predicted.
if abs(used - threshold) < 524288:
    refuse(f"disk usage of {used} KiB, within 512 MiB of the {threshold} KiB threshold")
facts.append(f"disk usage {used} KiB ({', '.join(counted)})")
if used > threshold:
    matched |= {"A1L-APP-5", "A2L-APP-7", "A3L-APP-7"}

cpus = sum(1 for l in open("/proc/cpuinfo") if l.split(":")[0].strip() == "processor")
mem = None
for l in open("/proc/meminfo"):
    if l.startswith("MemTotal:"):
        mem = int(l.split()[1]) * 1024
if mem is None:
    refuse("no MemTotal in /proc/meminfo")
facts.append(f"{cpus} processors, MemTotal {mem} bytes")
if cpus > 8:
    matched.add("A3L-APP-5")
if mem > 34359738368:
    matched.add("A3L-APP-6")
if cpus > 30:
    matched.add("A2L-APP-5")
if mem > 118111600640:
    matched.add("A2L-APP-6")

arch = read("arch.txt").strip()
facts.append(f"architecture {arch}")
if "arm" in arch.lower() or arch == "aarch64":
    matched |= {"A1L-HRD-3", "A2L-HRD-3", "A3L-HRD-3"}

# Static hosts entries: entries for other names whose address is not an allowed one.
machine = read("hostname.txt").strip()
allowed_nets = [ipaddress.ip_network("127.0.0.0/8"), ipaddress.ip_network("169.254.0.0/16")]
allowed_ips = {ipaddress.ip_address(a) for a in
               ["255.255.255.255", "::1", "fe00::0", "ff00::0", "ff02::1", "ff02::2", "ff02::3"]}
static = []
for line in open("/etc/hosts"):
    f = line.split()
    if len(f) < 2 or f[0].startswith("#"):
        continue
    names = []
    for n in f[1:]:
        if n.startswith("#"):
            break
        names.append(n)
    if not names or "%" in f[0]:
        continue
    try:
        ip = ipaddress.ip_address(f[0])
    except ValueError:
        continue
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    if machine in names:
        continue
    if ip in allowed_ips or any(ip.version == n.version and ip in n for n in allowed_nets):
        continue
    static.append(line.strip())
facts.append(f"{len(static)} static hosts entries (machine name {machine!r})")
if static:
    matched |= {"A1L-NET-5", "A2L-NET-5", "A3L-NET-5"}

# The catalogue gives severities and ranks; a journey's fit is its highest matched severity.
catalogue = lines("rules.jsonl")
severity = {r["id"]: r["severity"] for r in catalogue if r.get("type") == "rule"}
rank = {j["code"]: j["rank"] for j in catalogue if j.get("type") == "journey"}
journeys = ["A1", "A2", "A3"]
fit = {j: max([severity[r] for r in matched if r.startswith(j + "L-") or r.startswith(j + "N-")],
              default=0) for j in journeys}
order = {0: 0, 1: 1, 2: 2, 3: 3, 4: 4, 6: 5, 5: 6}
journeys.sort(key=lambda j: (order[fit[j]], -rank[j]))
want_id = asset_id(mac)

for fact in facts:
    print(f"assess-this-machine: fact: {fact}", file=sys.stderr)

result = lines("r.jsonl")
if not result or result[-1].get("type") != "result" or not result[-1].get("ok"):
    fail(f"assess did not end with an ok result: {result[-1] if result else 'no output'}")
assessments = [l for l in result if l.get("type") == "assessment"]
if len(assessments) != 1:
    fail(f"want one assessment, got {len(assessments)}: {[a.get('assetID') for a in assessments]}")
a = assessments[0]
problems = []
if a["assetID"] != want_id:
    problems.append(f"asset ID {a['assetID']}, want {want_id} (the asset ID of {mac})")
if a.get("assetType") != "VM":
    problems.append(f"asset type {a.get('assetType')!r}, want 'VM'")
got_scores = [(s["journey"], s["fit"], s["effort"]) for s in a["scores"]]
want_scores = [(j, fit[j], 0) for j in journeys]
if got_scores != want_scores:
    problems.append(f"scores {got_scores}, want {want_scores}")
got_matched = sorted(rule for rs in a["results"].values() for rule, r in rs.items()
                     if r.get("isMatched"))
if got_matched != sorted(matched):
    problems.append(f"matched rules {got_matched}, want {sorted(matched)}")
if sorted(a["results"]) != sorted(journeys):
    problems.append(f"results for journeys {sorted(a['results'])}, want {sorted(journeys)}")
if problems:
    for p in problems:
        print(f"assess-this-machine: mismatch: {p}", file=sys.stderr)
    fail("the assessment is not the one this machine's facts predict")
print(json.dumps({"assetID": want_id, "scores": [{"journey": j, "fit": f} for j, f, _ in want_scores],
                  "matched": sorted(matched)}))
print("assess-this-machine: PASS", file=sys.stderr)
PY
