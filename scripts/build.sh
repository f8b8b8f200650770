#!/usr/bin/env bash
# Configures (once) and builds. Usage: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja "$@"
elif (($#)); then
  cmake "$dir" "$@" >/dev/null
fi
cmake --build "$dir"
