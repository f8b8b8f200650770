#!/usr/bin/env bash
# Asset frames through the driver (kavet-dev frame-json, frame-fields): the full fixture frame
# decodes and encodes byte for byte, the wire form's edge cases hold, a frame that cannot be
# decoded or encoded prints nothing and fails the command, and the parts of a frame are named.
#
# Usage: frame-json.sh
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
# Exit status: 0 all checks hold; 1 one does not; 77 no jq and CI is not set (under CI=true that
# case is a failure, 1).
set -euo pipefail

e2e_name=frame-json
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
full="$repo/src/cloud/trevanta/testdata/frame_full.json"

c() { printf '%s\n' "$1" | "$kavet_dev" frame-json --canon; }
same() {  # INPUT WANT
  local got
  got="$(c "$1")" || fail "frame-json --canon failed on $1: $got"
  [[ "$got" == "$2" ]] || fail "frame-json --canon $1 gave $got, want $2"
}
fails() {  # INPUT
  local got
  if got="$(c "$1")"; then fail "frame-json --canon $1 succeeded: $got"; fi
  [[ "$(jq -r 'select(.type=="result")|.ok' <<<"$got")" == false ]] ||
    fail "frame-json --canon $1 printed $got, want only a failed result line"
}

"$kavet_dev" frame-json --canon "$full" | cmp - "$full" || fail "the fixture frame changed"
same '{"machineDetails":{"coreCount":0,"memoryMb":0,"network":{}}}' '{"machineDetails":{"network":{}}}'
fails '{"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":5}]}}}}'
same '{"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"5"}]}}}}' \
  '{"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"5"}]}}}}'
fails '{"performanceSamples":[{"cpu":{"utilizedPercentage":"NaN"}}]}'
fails '{"performanceSamples":[{"cpu":{"utilizedPercentage":"nan"}}]}'
same '{"awsVpcDetails":{},"zzz":1}' '{"awsVpcDetails":{}}'
same '{"machineDetails":{"guestOs":{"runtime":{"processes":{"processes":[{"pid":"7"}]}}}}}' \
  '{"machineDetails":{"guestOs":{"runtime":{"processes":{"processes":[{"pid":"7"}]}}}}}'
same '{"attributes":{"tag:env":"prod","AzureSubscriptionID":"s"},"traceToken":"t"}' \
  '{"attributes":{"AzureSubscriptionID":"s","tag:env":"prod"},"traceToken":"t"}'

# Without --canon: one summary line per frame, a bad line skipped, the result last.
out="$(printf '%s\n\n[]\n{"performanceSamples":[{},{}]}\n' "$(cat "$full")" | "$kavet_dev" frame-json)" &&
  fail "frame-json succeeded with a bad line"
want='{"type":"frame","size":'"$(($(wc -c <"$full") - 1))"',"fields":["Performance","Platform","Guest","Runtime","Network"],"samples":1}
{"type":"frame","size":30,"fields":["Performance"],"samples":2}'
[[ "$(grep -v '"result"' <<<"$out")" == "$want" ]] || fail "frame-json printed $out"
[[ "$(tail -1 <<<"$out" | jq -r .error)" == "line 3: json: cannot unmarshal array into Go value of type trevanta.AssetFrame" ]] ||
  fail "frame-json result $(tail -1 <<<"$out")"

fields="$("$kavet_dev" frame-fields "$full")" || fail "frame-fields failed: $fields"
head -1 <<<"$fields" | jq -e '.fields==["Performance","Platform","Guest","Runtime","Network"]' >/dev/null ||
  fail "frame-fields printed $fields"
say "PASS"
