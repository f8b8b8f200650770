#!/usr/bin/env bash
# A Windows guest and the EC2 record of the same instance, end to end through the driver.
# Writes the fixture Windows archive with the "AWSVM" record of its instance
# (scripts/fixtures/winarch_gen.py --aws-record), stores both as raw items of one store,
# and checks the correlation and the assessment:
#   same   the record carries the archive's two MACs: one VM asset of both items, its ID from
#          the instance ID (Fingerprint-PlatformVMID), and an assessment whose metadata joins
#          the AWS inventory data (account, region) with the guest data;
#   other  the record carries another MAC list: the conflicting Fingerprint-NICs keeps the two
#          items apart despite the equal instance ID, so two VM assets, and the Windows one
#          takes its ID from its NICs (the instance ID is shared with another asset).
#
# Usage: windows-ec2-join.sh SCRATCH
#   SCRATCH is a folder of its own (made when missing; emptied when an earlier run left it).
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
# Exit status: 0 every check passed; 1 a check failed or a step failed; 2 bad usage; 77 a tool
# is missing and CI is not set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=windows-ec2-join
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

gen="$repo/scripts/fixtures/winarch_gen.py"
marker=".windows-ec2-join"

# The asset IDs the correlation must give: FNV-1a 128 in base 36 of the instance ID, and of the
# archive's physical MACs as the NICs fingerprint joins them.
same_id="ec9qm18uoad1azdr6mfxuesf9"   # i-0123456789abcdef0
nics_id="7n1gd32l6cbt1rq9z8qlafg66"   # 00:50:56:aa:bb:01,00:50:56:aa:bb:02

[[ $# -eq 1 && -n "$1" ]] || { echo "usage: windows-ec2-join.sh SCRATCH" >&2; exit 2; }
scratch="$1"

for tool in python3 jq; do
  command -v "$tool" >/dev/null || cannot_run "no $tool on PATH"
done
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"

prepare_scratch "$scratch"
T="$scratch"

# store CASE ARCHIVE RECORD: both raw items into the store of CASE.
store() {
  local out="$T/$1.store.jsonl"
  "$kavet_dev" store-rdi "$2" --rdi-type GuestWindows --app-dir "$T/$1" > "$out" ||
    fail "$1: store-rdi GuestWindows failed: $(tail -1 "$out")"
  "$kavet_dev" store-rdi "$3" --rdi-type AWSVM --app-dir "$T/$1" >> "$out" ||
    fail "$1: store-rdi AWSVM failed: $(tail -1 "$out")"
}

# The VM assets of a store, for the failure messages.
vm_assets() { jq -c 'select(.type=="asset" and .assetType=="VM")|{id, pdis}' "$1" | tr '\n' ' '; }

# --- same: the record of the archive's instance with the archive's MACs --------------------
python3 "$gen" zip "$T/w.zip" --aws-record "$T/same.json" || fail "same: the generator failed"
store same "$T/w.zip" "$T/same.json"
"$kavet_dev" assets --app-dir "$T/same" > "$T/same.assets.jsonl" ||
  fail "same: assets failed: $(tail -1 "$T/same.assets.jsonl")"
jq -se --arg id "$same_id" '[.[]|select(.type=="asset" and .assetType=="VM")]
    | length==1 and .[0].id==$id and (.[0].pdis|length)==2' "$T/same.assets.jsonl" >/dev/null ||
  fail "same: want one VM asset $same_id of 2 items, got: $(vm_assets "$T/same.assets.jsonl")"
say "same: one VM asset $same_id of both items"

"$kavet_dev" assess --app-dir "$T/same" > "$T/same.assess.jsonl" 2> "$T/same.assess.err" ||
  fail "same: assess failed: $(tail -1 "$T/same.assess.jsonl")"
jq -se --arg id "$same_id" 'first(.[]|select(.type=="assessment" and .assetID==$id))|.metadata
    | .platform=="AWS" and .aws.accountID=="123456789012" and .aws.region=="eu-west-3"
      and .collection.hasGuestData and .collection.hasInventoryData' "$T/same.assess.jsonl" >/dev/null ||
  fail "same: the metadata does not join both sources: $(jq -c --arg id "$same_id" \
    'select(.type=="assessment" and .assetID==$id)|.metadata|{platform, aws, collection}' "$T/same.assess.jsonl")"
say "same: the assessment's metadata holds the AWS account and region and both kinds of data"

# --- other: the same instance ID with a conflicting MAC list --------------------------------
python3 "$gen" zip "$T/w.zip" --aws-record "$T/other.json" \
  --aws-mac 00:50:56:aa:bb:01 --aws-mac 00:50:56:aa:bb:09 || fail "other: the generator failed"
store other "$T/w.zip" "$T/other.json"
"$kavet_dev" assets --app-dir "$T/other" > "$T/other.assets.jsonl" ||
  fail "other: assets failed: $(tail -1 "$T/other.assets.jsonl")"
jq -se --arg id "$nics_id" '[.[]|select(.type=="asset" and .assetType=="VM")|.id]
    | length==2 and index($id)!=null' "$T/other.assets.jsonl" >/dev/null ||
  fail "other: want two VM assets, one of them $nics_id, got: $(vm_assets "$T/other.assets.jsonl")"
say "other: two VM assets, the Windows one $nics_id"

say "PASS"
