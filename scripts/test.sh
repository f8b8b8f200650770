#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. At the end it prints the
# build's and the tests' elapsed seconds and the longest tests (from ctest's JUnit file,
# build/ctest-junit.xml; scripts/test-times.sh prints the table again).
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
build_t0=$SECONDS build_s="" tests_t0="" tests_s=""
# Printed however the run ends, so a failed or cut run still tells where its time went.
# shellcheck disable=SC2317 # run by the EXIT trap
report() {
  local rc=$?
  [[ -n "$build_s" ]] || build_s=$((SECONDS - build_t0))
  if [[ -n "$tests_t0" ]]; then
    [[ -n "$tests_s" ]] || tests_s=$((SECONDS - tests_t0))
    [[ ! -s "$dir/ctest-junit.xml" ]] || bash "$root/scripts/test-times.sh" "$dir/ctest-junit.xml" 30 || true
  fi
  echo "elapsed: build ${build_s} s, tests ${tests_s:-0} s (exit $rc)"
}
trap report EXIT
"$root/scripts/build.sh" "$dir" "${args[@]}"
build_s=$((SECONDS - build_t0))
jobs=$(nproc)
cd "$dir"
rm -f ctest-junit.xml
tests_t0=$SECONDS
rc=0
ctest --output-on-failure --output-junit ctest-junit.xml -j "$jobs" "$@" || rc=$?
tests_s=$((SECONDS - tests_t0))
exit "$rc"
