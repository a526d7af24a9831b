#!/usr/bin/env bash
# Bursts of whole sessions through the gateway against hosts started directly, each client of a
# burst from a loopback address of its own, as independent clients come: runs bench_gateway's
# burst figures only, in a network namespace of its own (it enters one itself: root) whose first
# loopback addresses are each their own source.
#   scripts/bench-bursts.sh [build folder] [burst sizes] [gateway option...]   (defaults: build, "100,200")
# The bench's clients, the gateway and the hosts all run on the cores this script is given
# (taskset -c ... scripts/bench-bursts.sh pins them all).
# BENCH_GATEWAY_LOG=FILE keeps the gateway's log in FILE (emptied first); a burst in which a session
# through the gateway failed then names it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/sessions.sh"
in_own_network_namespace "$0" "$@"
build=$(cd "${1:-$root/build}" && pwd)
sizes=${2:-100,200}
own_source_addresses "$(printf '%s\n' ${sizes//,/ } | sort -n | tail -n 1)"
exec "$build/bench/bench_gateway" "$build/bin" 1 1 1 "$sizes" each "${@:3}"
