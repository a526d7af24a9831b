#!/usr/bin/env bash
# Runs the whole CTest of a build under load, round after round. Prints the tests that failed in
# each round and a summary; exits 1 when any test failed in any round. A sanitizer build
# (scripts/sanitize.sh) is run with the same sanitizer options as there.
#   scripts/stress-tests.sh [build folder] [extra ctest arguments]   (default folder: build)
# LOAD chooses how hard a round is:
#   normal (default)  CTest with twice as many jobs as the machine has cores, beside as many busy
#                     processes as cores.
#   heavy             CTest with twice as many jobs as the machine has cores, beside twice as many
#                     busy processes as three quarters of the cores, all of them held on those three
#                     quarters (taskset; on 8 cores: ctest -j16 beside 12 busy processes on 6 cores),
#                     a load of several times the cores it runs on.
# ROUNDS (default: 3) sets the number of rounds; the logs stay in <build folder>/stress-logs. An
# interrupted run stops its busy processes and its CTest.
# Run it the way the tests are run (inside the test network namespace).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
rounds=${ROUNDS:-3}
cores=$(nproc)
jobs=$((2 * cores))
case "${LOAD:-normal}" in
  normal)
    busy_count=$cores
    pin=()
    ;;
  heavy)
    used=$((cores * 3 / 4 > 0 ? cores * 3 / 4 : 1))
    busy_count=$((2 * used))
    # The first cores of those this run may use, so that a run held on some cores stays on them.
    pin=(taskset -c "$(python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$used")")
    ;;
  *)
    echo "LOAD must be normal or heavy, not '$LOAD'" >&2
    exit 2
    ;;
esac
logs="$build/stress-logs"
mkdir -p "$logs"

source "$root/scripts/sanitizer-options.sh"
flags=$(sed -n 's/^CMAKE_CXX_FLAGS:STRING=//p' "$build/CMakeCache.txt")
case "$flags" in
  *-fsanitize=address*) sanitizer_options address ;;
  *-fsanitize=thread*) sanitizer_options thread ;;
esac

busy=()
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM

failed_rounds=0
for ((round = 1; round <= rounds; ++round)); do
  for ((i = 0; i < busy_count; ++i)); do
    "${pin[@]}" bash -c 'while :; do :; done' &
    busy+=("$!")
  done
  log="$logs/round-$round.log"
  echo "== round $round of $rounds: ctest -j$jobs beside $busy_count busy processes${pin:+ on ${used} cores} ($log)"
  start=$SECONDS
  status=0
  # In the background, so that a signal ends the script (and, through the trap, CTest) at once.
  (cd "$build" && exec "${pin[@]}" ctest --output-on-failure -j$jobs "$@") >"$log" 2>&1 &
  busy+=("$!")
  wait "$!" || status=$?
  stop_busy
  echo "   $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary') in $((SECONDS - start)) s"
  if [ "$status" -ne 0 ]; then
    failed_rounds=$((failed_rounds + 1))
    sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || echo "   ctest exited $status"
  fi
done
echo "== $((rounds - failed_rounds)) of $rounds rounds passed"
[ "$failed_rounds" -eq 0 ]
