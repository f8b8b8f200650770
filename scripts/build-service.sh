#!/usr/bin/env bash
# Installs what is missing and builds the service alone as a Release build in build-run/ (with
# warnings as errors), for scripts/run.sh and scripts/install-service.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build-run
"$root/scripts/install-deps.sh"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVET_BUILD_BENCH=OFF \
    -DKAVET_WERROR=ON
fi
cmake --build "$dir" --target kavet
