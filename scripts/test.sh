#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh [extra ctest arguments]
# BUILD_DIR (default: build) and JOBS (default: the number of cores) can be set.
set -euo pipefail
source "$(dirname "$0")/prepare-build.sh"
cmake --build "$build" -j"$jobs"
cd "$build"
ctest --output-on-failure -j"$jobs" "$@"
