#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (the shared libraries too), writes each target's seeds and runs it; ends non-zero on a finding.
#   scripts/fuzz.sh [target[,target...]|all] [seconds]    (default: all targets, 60 s each)
# FUZZ_BUILD (default: build-fuzz in the repository) is the build folder; JOBS (default: the number
# of cores) the build's parallelism; FUZZ_PARALLEL (default: 1) how many targets run at once.
# Corpora grow in <build>/corpus/<target> and are reused by later runs; a finding is written to
# <build>/findings/<target>/. The last line of each run gives its executions and coverage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-"$root/build-fuzz"}
jobs=${JOBS:-$(nproc)}
parallel=${FUZZ_PARALLEL:-1}
target=${1:-all}
seconds=${2:-60}

"$root/scripts/install-deps.sh"
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVELMO_FUZZERS=ON -DVELMO_UNIT_TESTS=OFF -DVELMO_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs"

if [ "$target" = all ]; then
  mapfile -t targets <"$build/fuzzers.txt"
else
  IFS=, read -ra targets <<<"$target"
  for name in "${targets[@]}"; do
    grep -qx "$name" "$build/fuzzers.txt" || { echo "fuzz: no target '$name'" >&2; exit 2; }
  done
fi

# log4cxx 1.0.0 frees a rolling appender's private part with the wrong type (a library bug).
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:new_delete_type_mismatch=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

fuzz_one() {
  local name=$1 program corpus seeds findings log
  program=$(find "$build/fuzz" -maxdepth 1 -type f -name "$name" -perm -u+x | head -1)
  corpus="$build/corpus/$name"
  seeds="$build/seeds/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  rm -rf "$seeds"
  mkdir -p "$corpus" "$seeds" "$findings" "$build/logs"
  VELMO_FUZZ_SEEDS="$seeds" "$program"
  if "$program" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
    local coverage runs
    coverage=$(grep -aoE '^#[0-9]+[[:space:]]+DONE[[:space:]]+cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' "$log" | tail -1 |
               sed -E 's/.*DONE[[:space:]]+//' || true)
    runs=$(grep -aE '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
    echo "$name: clean, ${runs:-?} executions in $seconds s; ${coverage:-no coverage line}"
  else
    echo "$name: FINDING, see $log and $findings" >&2
    tail -40 "$log" >&2
    return 1
  fi
}

status=0
running=0
for name in "${targets[@]}"; do
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
