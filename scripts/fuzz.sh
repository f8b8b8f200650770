#!/usr/bin/env bash
# Fuzzes one target with libFuzzer under ASan and UBSan: scripts/fuzz.sh TARGET SECONDS [ARGS...]
# (targets: the kavet_fuzz lines of fuzz/CMakeLists.txt). Builds in build-fuzz/ with clang,
# starts from the committed seeds (fuzz/corpus/TARGET/, read only) and keeps what it finds in
# build-fuzz/corpus/TARGET/; a crash, leak, timeout or input over the memory limit is written
# to build-fuzz/artifacts/TARGET/ and ends the run with a non-zero exit. Copy such an input
# into fuzz/corpus/TARGET/ once it is fixed, so the replay test (ctest -R '^fuzz\.') keeps it.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [LIBFUZZER ARGS...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
llvm=19

# Debian's clang and libFuzzer (g++ 12's C++23 library needs clang 16 or later).
if ! command -v clang++-$llvm >/dev/null ||
   [[ ! -e /usr/lib/llvm-$llvm/lib/clang/$llvm/lib/linux/libclang_rt.fuzzer-x86_64.a ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get install -y -q clang-$llvm libclang-rt-$llvm-dev libfuzzer-$llvm-dev >/dev/null
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang-$llvm CXX=clang++-$llvm cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Test -DKAVET_SANITIZE=address -DKAVET_FUZZ=ON -DKAVET_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
fi
cmake --build "$build" -j"${FUZZ_JOBS:-3}" --target "fuzz_$target"

mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$build/fuzz/fuzz_$target" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
  -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/$target/" "$@"
