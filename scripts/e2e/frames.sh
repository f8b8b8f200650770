#!/usr/bin/env bash
# Asset frames from extracted items through the driver (kavet-dev frames): this machine
# collected with the full and the performance Linux scripts inside the namespace launcher's
# guest mode, the vSphere simulator's VM item and an EC2 record.
#
# Usage: frames.sh
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
# Exit status: 0 all checks hold; 1 one does not; 77 no jq and CI is not set (under CI=true that
# case is a failure, 1).
set -euo pipefail

e2e_name=frames
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
netns="$repo/scripts/netns-run.sh"
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT

check() {  # WHAT FILE JQ [ARGS...]
  local what="$1" file="$2" filter="$3"
  shift 3
  jq -se "$@" "$filter" "$file" >/dev/null || fail "$what: $(tail -c 2000 "$file")"
}

# This machine as a guest: the full frame(s).
"$kavet_dev" script linux-full > "$T/s.sh"
"$netns" --guest bash "$T/s.sh" --output "$T/a.tar" --skip-print-file-location >/dev/null 2>&1 ||
  fail "the full collection script failed"
"$kavet_dev" frames "$T/a.tar" --rdi-type GuestLinux --with full --ip 127.0.0.1 > "$T/f.jsonl" ||
  fail "frames of the full archive failed: $(tail -1 "$T/f.jsonl")"
check "the full frame does not match this machine" "$T/f.jsonl" \
  '[.[]|select(.type=="frame")|.frame] | length>=1 and (.[-1].machineDetails | .machineName==$h
   and .coreCount==$c and .memoryMb==$m and .network.primaryMacAddress==$mac
   and .network.primaryIpAddress=="127.0.0.1" and (.network.publicIpAddress//"")==""
   and .guestOs.family=="OS_FAMILY_LINUX") and .[-1].collectionType=="SOURCE_TYPE_GUEST_OS_SCAN"
   and (.[-1].attributes==null)' \
  --arg mac "$("$netns" --print-guest-mac)" --arg h "$(hostname)" \
  --argjson c "$(grep -c ^processor /proc/cpuinfo)" \
  --argjson m "$(awk '/^MemTotal:/ {print int($2/1024)}' /proc/meminfo)"
check "a frame reaches the size limit" "$T/f.jsonl" \
  'all(.[]|select(.type=="frame"); .size < 1048576)'
check "processes are missing or their pids are not texts" "$T/f.jsonl" \
  '[.[]|select(.type=="frame")|.frame.machineDetails.guestOs.runtime.processes.processes[]?|.pid]
   | length>0 and all(.[]; type=="string")'
check "installed applications are not dpkg's" "$T/f.jsonl" \
  '[.[]|select(.type=="frame")|.frame.machineDetails.guestOs.runtime.installedApps.entries[]?]
   | length==$n' --argjson n "$(dpkg -l | grep -c '^ii')"

# The performance frame: one sample.
"$kavet_dev" script linux-perf > "$T/p.sh"
"$netns" --guest bash "$T/p.sh" --output "$T/p.tar" >/dev/null 2>&1 ||
  fail "the performance collection script failed"
"$kavet_dev" frames "$T/p.tar" --rdi-type GuestLinux --with performance > "$T/p.jsonl" ||
  fail "frames of the performance archive failed: $(tail -1 "$T/p.jsonl")"
# An idle machine's top reads 0 % CPU, which the frame's JSON leaves out as its zero value.
check "the performance frame has not one valid sample" "$T/p.jsonl" \
  '[.[]|select(.type=="frame")] | length==1 and .[0].samples==1
   and (.[0].frame.performanceSamples[0] | ((.cpu.utilizedPercentage // 0) as $u | $u>=0
   and $u<=100) and (.sampleTime|test("^[0-9-]+T[0-9:]+(Z|[+-][0-9:]+)$")))'

# Inventory items: a vSphere VM and an EC2 record.
{ zcat "$repo/src/featureextractors/vsphere/vmdata/testdata/vcsim-vm.xml.gz" 2>/dev/null || true; } |
  "$kavet_dev" frames - --rdi-type VSphereVMData --with full --with network > "$T/v.jsonl" ||
  fail "frames of the vSphere item failed: $(tail -1 "$T/v.jsonl")"
check "the vSphere frame is no inventory frame on VMware" "$T/v.jsonl" \
  'any(.[]; .type=="frame" and .frame.collectionType=="SOURCE_TYPE_INVENTORY_SCAN"
   and .frame.machineDetails.platform.vmwareDetails!=null)'
printf '%s' '{"Instance":{"InstanceId":"i-0123456789abcdef0","Placement":{"AvailabilityZone":"eu-west-3a"},"Tags":[{"Key":"Name","Value":"web01"},{"Key":"env","Value":"prod"}]}}' |
  "$kavet_dev" frames - --rdi-type AWSVM --with full > "$T/e.jsonl" ||
  fail "frames of the EC2 record failed: $(tail -1 "$T/e.jsonl")"
check "the EC2 frame lacks its tag attributes" "$T/e.jsonl" \
  'any(.[]; .type=="frame" and .frame.attributes=={"tag:Name":"web01","tag:env":"prod"}
   and .frame.machineDetails.uuid=="i-0123456789abcdef0")'
say "PASS"
