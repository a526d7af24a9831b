#!/usr/bin/env bash
# Builds the libraries and their tests (no benchmarks) with AddressSanitizer and
# UndefinedBehaviorSanitizer, then with ThreadSanitizer, each in a build folder of its own, and
# runs every test under each. The first report of either sanitizer ends the test that made it, so
# any report fails the run. Beside them clang's thread-safety analysis checks the lock contracts
# that the sources state as annotations (Common/ThreadSafety.h): a compile-only pass over the
# libraries and programs in build-threadsafety, where any finding is an error.
#   scripts/sanitize.sh [address] [thread] [threadsafety]      (default: all three; the
#   thread-safety check runs beside the sanitizers at the lowest priority)
#   scripts/sanitize.sh --ahead [address] [thread]             (default: both)
# While one kind's tests run, the next kind builds beside them at the lowest priority, on the
# processor time the tests leave (most of them wait on sockets and programs). --ahead only builds
# the sanitizer folders, at the lowest priority, for a run that comes later (.ci/run starts it
# beside the plain build and tests): a folder is built by one of them at a time, and the later run
# takes over what is left.
# BUILD_ROOT (default: the repository root) holds the folders build-asan, build-tsan and
# build-threadsafety; JOBS (default: the number of cores) sets the build's and CTest's parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BUILD_ROOT:-"$root"}
jobs=${JOBS:-$(nproc)}
ahead=false
if [ "${1:-}" = --ahead ]; then
  ahead=true
  shift
fi
kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then
  kinds=(address thread threadsafety)
  ! $ahead || kinds=(address thread)
fi

# -O1 keeps the instrumented build and its tests quick; frame pointers give whole stacks, and line
# tables (-g1) name every frame, inlined ones too, for a quarter less compile time than -g.
common_flags="-O1 -g1 -fno-omit-frame-pointer"
# The test fixtures compile at -O0 (half the time) and in batches of 16 per target (a fifth of the
# time again: each batch parses and generates the headers they share once); the code they test
# keeps -O1 and compiles file by file.
test_options="-O0"

source "$root/scripts/sanitizer-options.sh"
source "$root/scripts/lowest-priority.sh"

# Compiles without generating code or linking (cmake/ThreadSafetyCheck.cmake): a few minutes on two
# cores, against a full clang build's many more.
check_thread_safety() {
  local folder="$build_root/build-threadsafety"
  echo "== threadsafety: checking in $folder"
  cmake -C "$root/cmake/ThreadSafetyCheck.cmake" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -S "$root" -B "$folder" >/dev/null
  cmake --build "$folder" -j"$jobs"
  check_lock_mutation "$folder"
}

# The pass is worth only what the annotations say: a copy of Connection.cpp whose isOpen reads the
# channel without the connection's lock must fail it, naming the field and the lock. Compiled
# alone, with the flags of the real file.
check_lock_mutation() {
  echo "== threadsafety: a read of a guarded field without its lock must fail the check"
  python3 - "$root" "$1" <<'EOF'
import json, os, re, shlex, subprocess, sys
root, folder = sys.argv[1], sys.argv[2]
source = os.path.join(root, 'invocation/src/ZERB/connection/Connection.cpp')
locked = re.compile(r'(bool Connection::isOpen\(\) const\n\{\n)\s*Common::AutoLock guard\(m_lock\);\n')
with open(source) as f:
    text, found = locked.subn(r'\1', f.read())
if found != 1:
    sys.exit('the mutation no longer applies: Connection::isOpen does not start by taking m_lock')
# The file's own entry, or that of the batch that includes it (cmake/VelmoSourceBatches.cmake).
def compiles(entry):
    if os.path.realpath(entry['file']) == os.path.realpath(source):
        return True
    if '/Unity/' not in entry['file']:
        return False
    with open(entry['file']) as f:
        return '#include "%s"' % source in f.read()
with open(os.path.join(folder, 'compile_commands.json')) as f:
    entry = next(e for e in json.load(f) if compiles(e))
mutant = os.path.join(folder, 'ConnectionWithoutLock.cpp')
with open(mutant, 'w') as f:
    f.write(text)
# The rule compiles with -fsyntax-only and then touches the object: only the compiler's part runs.
command = [mutant if os.path.realpath(os.path.join(entry['directory'], a)) == os.path.realpath(entry['file']) else a
           for a in shlex.split(entry['command'].split(' && ')[0])]
result = subprocess.run(command, cwd=entry['directory'], capture_output=True, text=True)
os.remove(mutant)
if result.returncode == 0 or not re.search(r"'m_channel' requires holding mutex 'm_lock'", result.stderr):
    sys.exit('the check passed a read of m_channel without m_lock:\n' + result.stderr)
print('refused as it should be: ' + result.stderr.splitlines()[0])
EOF
}

build() {
  local kind=$1 folder flags lock
  sanitizer_options "$kind" || exit 2
  folder="$build_root/$sanitizer_folder"
  flags=$sanitizer_flags
  mkdir -p "$folder"
  # One build of a folder at a time: a build ahead and a later run's build take turns, and the
  # later one finds done what the first built.
  exec {lock}>"$folder/.build-lock"
  flock "$lock"
  echo "== $kind: building in $folder"
  if $ahead; then
    configure_and_build "$folder" "$flags" >"$folder/build-ahead.log" 2>&1
  else
    configure_and_build "$folder" "$flags"
  fi
  exec {lock}>&-
}

configure_and_build() {
  local folder=$1 flags=$2
  # Debug keeps the assertions; its own -g would follow and outweigh common_flags' -g1, so it is
  # emptied.
  cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=Debug -DVELMO_BENCHMARKS=OFF \
    -DVELMO_TEST_COMPILE_OPTIONS="$test_options" -DVELMO_UNITY_TESTS=ON -DVELMO_UNITY_SOURCES=ON \
    -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CXX_FLAGS_DEBUG= \
    -DCMAKE_C_FLAGS="$common_flags $flags" -DCMAKE_CXX_FLAGS="$common_flags $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
  cmake --build "$folder" -j"$jobs"
}

run_tests() {
  sanitizer_options "$1" || exit 2
  echo "== $1: testing"
  (cd "$build_root/$sanitizer_folder" && ctest --output-on-failure -j"$jobs")
}

if $ahead; then
  for kind in "${kinds[@]}"; do
    [ "$kind" != threadsafety ] || { echo "--ahead builds only the sanitizer kinds" >&2; exit 2; }
    build "$kind"
  done
  exit 0
fi

# The thread-safety check only compiles: beside a sanitizer's build and tests it runs at the lowest
# priority, on the processor time they leave (links, tests that wait), and its output follows
# theirs. Alone, it runs as any kind.
checking=
others=()
for kind in "${kinds[@]}"; do
  [ "$kind" = threadsafety ] || others+=("$kind")
done
if [ ${#others[@]} -gt 0 ] && [ ${#others[@]} -lt ${#kinds[@]} ]; then
  # In the check's own build folder: what a check writes stays with what it builds.
  mkdir -p "$build_root/build-threadsafety"
  checking_log="$build_root/build-threadsafety/threadsafety-check.log"
  at_lowest_priority bash "$0" threadsafety >"$checking_log" 2>&1
  checking=${background[-1]}
  kinds=("${others[@]}")
fi

if [ ${#kinds[@]} -eq 1 ] && [ "${kinds[0]}" = threadsafety ]; then
  check_thread_safety
  exit 0
fi
# The kinds after the first build beside the first one's tests; each waits for what is left.
for index in "${!kinds[@]}"; do
  build "${kinds[index]}"
  if [ "$index" -eq 0 ] && [ ${#kinds[@]} -gt 1 ]; then
    at_lowest_priority bash "$0" --ahead "${kinds[@]:1}" >/dev/null
  fi
  run_tests "${kinds[index]}"
done

if [ -n "$checking" ]; then
  status=0
  wait "$checking" || status=$?
  checking=
  cat "$checking_log"
  [ "$status" -eq 0 ] || { echo "== threadsafety: the check failed"; exit "$status"; }
fi
