#!/usr/bin/env bash
# Installs what is missing, builds the kit and runs the example gateway of examples/ in the
# console, serving "model" (a model host per client) and "deny" on tcp://127.0.0.1:7321/ until
# Ctrl-C. In another shell, a client run against it:
#   build/tests/programs/velmo_client tcp://127.0.0.1:7321/model [--encoding json]
#   scripts/run.sh [velmosdksrv options...]   (added after the example's; e.g. --verbose)
# BUILD_DIR (default: build) and JOBS (default: the number of cores) can be set.
set -euo pipefail
source "$(dirname "$0")/prepare-build.sh"
cmake --build "$build" -j"$jobs" --target velmosdksrv q7rapihost velmo_client
echo "client: $build/tests/programs/velmo_client tcp://127.0.0.1:7321/model [--encoding json]"
exec "$build/bin/velmosdksrv" -c "$root/examples/velmosdksrv.cfg" -p "$build/velmosdksrv.pid" "$@"
