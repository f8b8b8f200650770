#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Usage: scripts/test.sh [--sanitize address|thread] [ctest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir=$root/build
# The Test build type: cheap to compile, warnings on (cmake/kavet.cmake).
args=(-DCMAKE_BUILD_TYPE=Test)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=$root/build-$2
  args+=(-DKAVET_SANITIZE="$2")
  shift 2
fi
"$root/scripts/build.sh" "$dir" "${args[@]}"
jobs=$(nproc)
cd "$dir"
ctest --output-on-failure -j "$jobs" "$@"
