#!/usr/bin/env bash
# The checks of a release beyond the test command's: the crash road's full eight rounds, whatever
# time they take (CI runs as many as fit in its budget: e2e.crash_road). Builds the Test build
# first; the crash road's scratch folder is DIR/e2e/crash-road-full (kept on failure).
# Usage: scripts/release-check.sh [DIR] [--seed S]   (DIR: build/ by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build
if [[ $# -gt 0 && "$1" != --* ]]; then
  dir=$1
  shift
fi
seed=()
case "${1:-}" in
  "") ;;
  --seed) [[ $# -eq 2 ]] || { echo "usage: release-check.sh [DIR] [--seed S]" >&2; exit 2; }; seed=(--seed "$2") ;;
  *) echo "usage: release-check.sh [DIR] [--seed S]" >&2; exit 2 ;;
esac
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Test
KAVET_DEV="$dir/kavet-dev" KAVET_BIN="$dir/src/kavet" KAVET_TRVFAKE_BIN="$dir/trvfake/trvfake" \
  exec "$root/scripts/e2e/crash-road.sh" "$dir/e2e/crash-road-full" --rounds 8 "${seed[@]}"
