#!/usr/bin/env bash
# The start-up registration as the driver sees it (kavet-dev extractors): every raw type of the
# Linux and Windows guests and of the inventory sources has its extractors, and the three
# "GuestWindows" extractors run database, IIS, VM, in that order.
#
# Usage: extractors-wiring.sh
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
# Exit status: 0 the wiring is as expected; 1 it is not, or the driver failed; 77 no jq and CI is
# not set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=extractors-wiring
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"

out="$("$kavet_dev" extractors)" || fail "kavet-dev extractors failed: $(tail -1 <<<"$out")"
want_types='["AWSVM","AzureVM","GuestLinux","GuestWindows","HVXVM","HostInfo","LDSTVM","RDSDatabase","RVTools","VCenterInfo","VSphereVMData"]'
want_windows='["DBExtractor","iisFeatureExtractor","Extractor"]'
types="$(jq -sc '[.[]|select(.type=="extractor")|.rawType]|unique' <<<"$out")"
windows="$(jq -sc '[.[]|select(.type=="extractor" and .rawType=="GuestWindows")|.name]' <<<"$out")"
[[ "$types" == "$want_types" ]] || fail "raw types $types, want $want_types"
[[ "$windows" == "$want_windows" ]] || fail "GuestWindows extractors $windows, want $want_windows"
say "PASS"
