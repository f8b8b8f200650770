#!/usr/bin/env bash
# A vCenter end to end through the driver: starts the vCenter test peer (scripts/peers/vcsim.sh),
# collects its inventory into a store (vcenter-collect --store), assesses the store and checks
# the VM assessments. The peer's VMs are Linux by family and its vCenter and hosts report
# 6.5.0, inside every vCenter and ESX version window; with inventory data only, each VM gets
# exactly the journeys A1, A2, A3, C1, C2 and D1, A1 to A3 score 6 (their insufficient-data
# rules match), and the version rules C1N-HRD-3, C2N-HRD-2 and D1N-HRD-2 do not match.
#
# Usage: vcenter-assess.sh SCRATCH
#   SCRATCH is a folder of its own (made when missing; emptied when an earlier run left it).
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout); KAVET_VCSIM_BIN the
#   peer's binary (else vcsim.sh builds it, which needs go and Debian's govmomi sources).
# Exit status: 0 every check passed; 1 a check failed or a step failed; 2 bad usage; 77 the
# peer cannot run here and CI is not set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=vcenter-assess
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

vcsim="$repo/scripts/peers/vcsim.sh"
marker=".vcenter-assess"

[[ $# -eq 1 && -n "$1" ]] || { echo "usage: vcenter-assess.sh SCRATCH" >&2; exit 2; }
scratch="$1"

command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
if [[ -n "${KAVET_VCSIM_BIN:-}" ]]; then
  [[ -x "$KAVET_VCSIM_BIN" ]] || cannot_run "no vCenter peer binary at $KAVET_VCSIM_BIN (build the vcsim target)"
else
  command -v go >/dev/null || cannot_run "no go to build the vCenter peer (scripts/install-deps.sh)"
  [[ -d /usr/share/gocode/src/github.com/vmware/govmomi/simulator ]] ||
    cannot_run "no simulator sources (golang-github-vmware-govmomi-dev)"
fi

stop_left_peer() { if [[ -f "$scratch/v/env" ]]; then "$vcsim" --stop "$scratch/v" || true; fi; }
prepare_scratch "$scratch" stop_left_peer
T="$scratch"

# The peer ends with this script, even when it is killed.
"$vcsim" "$T/v" --owner $$ 2> "$T/vcsim.err" || fail "the vCenter peer did not start: $(tail -3 "$T/vcsim.err" | tr '\n' ' ')"
trap '"$vcsim" --stop "$T/v" || true' EXIT
# shellcheck disable=SC1091
. "$T/v/env"
PW="$(cat "$PEER_VC_PASSWORD_FILE")"
export PW
say "the vCenter peer answers at $PEER_VC_URL with $PEER_VC_VMS VMs"

"$kavet_dev" vcenter-collect --app-dir "$T/vc" --vc-url "$PEER_VC_URL" --user "$PEER_VC_USER" \
  --password-env PW --store > "$T/collect.jsonl" 2> "$T/collect.err" ||
  fail "vcenter-collect failed: $(tail -1 "$T/collect.jsonl")"
"$kavet_dev" assess --app-dir "$T/vc" > "$T/assess.jsonl" 2> "$T/assess.err" ||
  fail "assess failed: $(tail -1 "$T/assess.jsonl")"

if ! jq -se --argjson n "$PEER_VC_VMS" '[.[]|select(.type=="assessment" and .assetType=="VM")] | length==$n
    and all(.[]; ([.scores[].journey]|sort)==["A1","A2","A3","C1","C2","D1"]
      and ([.scores[]|select(.journey=="A1" or .journey=="A2" or .journey=="A3")|.fit]|unique)==[6]
      and (.results.C1["C1N-HRD-3"].isMatched|not) and (.results.C2["C2N-HRD-2"].isMatched|not)
      and (.results.D1["D1N-HRD-2"].isMatched|not))' "$T/assess.jsonl" >/dev/null; then
  jq -c 'select(.type=="assessment" and .assetType=="VM")|{assetID,
      scores: [.scores[]|"\(.journey)=\(.fit)"],
      versionRules: [.results.C1["C1N-HRD-3"], .results.C2["C2N-HRD-2"], .results.D1["D1N-HRD-2"]]}' \
    "$T/assess.jsonl" >&2 || true
  fail "the VM assessments are not the expected ones (want $PEER_VC_VMS VMs; the VMs above)"
fi
say "$PEER_VC_VMS VM assessments with the journeys A1 A2 A3 C1 C2 D1, A1 to A3 at 6, no version rule matched"
say "PASS"
