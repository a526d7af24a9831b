#!/usr/bin/env bash
# Builds the libraries and their tests (no benchmarks) with AddressSanitizer and
# UndefinedBehaviorSanitizer, then with ThreadSanitizer, each in a build folder of its own, and
# runs every test under each. The first report of either sanitizer ends the test that made it, so
# any report fails the run. Then clang's thread-safety analysis checks the lock contracts that the
# sources state as annotations (Common/ThreadSafety.h): a compile-only pass over the libraries and
# programs in build-threadsafety, where any finding is an error.
#   scripts/sanitize.sh [address] [thread] [threadsafety]      (default: all three, in that order)
# BUILD_ROOT (default: the repository root) holds the folders build-asan, build-tsan and
# build-threadsafety; JOBS (default: the number of cores) sets the build's and CTest's parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BUILD_ROOT:-"$root"}
jobs=${JOBS:-$(nproc)}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread threadsafety)

# -O1 keeps the instrumented build and its tests quick; frame pointers give whole stacks, and line
# tables (-g1) name every frame, inlined ones too, for a quarter less compile time than -g.
common_flags="-O1 -g1 -fno-omit-frame-pointer"
# The test fixtures compile at -O0 (half the time) and in batches of 16 per target (a fifth of the
# time again: each batch parses and generates the headers they share once); the code they test
# keeps -O1 and compiles file by file.
test_options="-O0"

source "$root/scripts/sanitizer-options.sh"

# Compiles without generating code or linking (cmake/ThreadSafetyCheck.cmake): a few minutes on two
# cores, against a full clang build's many more.
check_thread_safety() {
  local folder="$build_root/build-threadsafety"
  echo "== threadsafety: checking in $folder"
  cmake -C "$root/cmake/ThreadSafetyCheck.cmake" -S "$root" -B "$folder" >/dev/null
  cmake --build "$folder" -j"$jobs"
}

run() {
  local kind=$1 folder flags
  if [ "$kind" = threadsafety ]; then
    check_thread_safety
    return
  fi
  sanitizer_options "$kind" || exit 2
  folder="$build_root/$sanitizer_folder"
  flags=$sanitizer_flags
  echo "== $kind: building in $folder"
  cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=Debug -DVELMO_BENCHMARKS=OFF \
    -DVELMO_TEST_COMPILE_OPTIONS="$test_options" -DVELMO_UNITY_TESTS=ON \
    -DCMAKE_C_FLAGS="$common_flags $flags" -DCMAKE_CXX_FLAGS="$common_flags $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
  cmake --build "$folder" -j"$jobs"
  echo "== $kind: testing"
  (cd "$folder" && ctest --output-on-failure -j"$jobs")
}

for kind in "${kinds[@]}"; do
  run "$kind"
done
