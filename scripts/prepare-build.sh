# Sourced by the scripts that build: installs what is missing and configures the build folder.
# Sets root, build (BUILD_DIR, default: build) and jobs (JOBS, default: the number of cores).
# With CI=true (how .ci/run is started) the build leaves out the benchmarks, which no test runs,
# keeps only line tables as debug information (stack traces stay whole), compiles the test
# fixtures at -O0 while the libraries and programs keep -O2, and compiles the fixtures of each
# target in batches of 16 and each library's code in batches of 8 (one translation unit per batch,
# cmake/VelmoSourceBatches.cmake): the build takes about a third of the time.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
jobs=${JOBS:-$(nproc)}

configure_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${CI:-}" = true ]; then
  configure_options+=(-DVELMO_BENCHMARKS=OFF -DVELMO_TEST_COMPILE_OPTIONS=-O0 -DVELMO_UNITY_TESTS=ON -DVELMO_UNITY_SOURCES=ON
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" "${configure_options[@]}"
