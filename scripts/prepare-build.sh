# Sourced by the scripts that build: installs what is missing and configures the build folder.
# Sets root, build (BUILD_DIR, default: build) and jobs (JOBS, default: the number of cores).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-"$root/build"}
jobs=${JOBS:-$(nproc)}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
