#!/usr/bin/env bash
# Linux collection archives through the driver's extract, against the output recorded for each:
# items, features, evidence, relations and the result line stay byte for byte what they were,
# item IDs (new on every run) left out. Each NAME.tar of the fixture folder has its NAME.jsonl;
# NAME.args, when present, holds extra extract flags, one a line.
#
# Usage: linux-extract-golden.sh [FIXTURE_DIR]   (default: testdata/linux-extract beside it)
#   KAVET_DEV names the driver (default: build/kavet-dev of this checkout).
#   KAVET_GOLDEN_WRITE=1 writes the NAME.jsonl files instead of comparing.
# Exit status: 0 every archive gave its recorded output; 1 one did not, or the driver failed;
# 77 no jq and CI is not set (under CI=true that case is a failure, 1).
set -euo pipefail

e2e_name=linux-extract-golden
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

dir="${1:-$repo/scripts/e2e/testdata/linux-extract}"
command -v jq >/dev/null || cannot_run "no jq on PATH"
[[ -x "$kavet_dev" ]] || fail "no driver at $kavet_dev (build kavet-dev or set KAVET_DEV)"
shopt -s nullglob
archives=("$dir"/*.tar)
[[ ${#archives[@]} -gt 0 ]] || fail "no archives in $dir"

failed=0
for archive in "${archives[@]}"; do
  name="${archive%.tar}"
  args=()
  if [[ -f "$name.args" ]]; then mapfile -t args <"$name.args"; fi
  out="$("$kavet_dev" extract "$archive" "${args[@]}" | jq -c 'del(.id, .source, .target)')" ||
    fail "kavet-dev extract failed on $archive"
  if [[ "${KAVET_GOLDEN_WRITE:-}" == "1" ]]; then
    printf '%s\n' "$out" >"$name.jsonl"
  elif ! diff -q "$name.jsonl" <(printf '%s\n' "$out") >/dev/null; then
    say "output of ${archive##*/} differs from ${name##*/}.jsonl:"
    diff "$name.jsonl" <(printf '%s\n' "$out") | cut -c1-300 | head -20 >&2 || true
    failed=1
  fi
done
[[ $failed -eq 0 ]] || fail "some archives gave other output"
say "PASS (${#archives[@]} archives)"
