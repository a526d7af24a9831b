#!/usr/bin/env bash
# An independent burst, as client programs of one machine come: CLIENTS client processes (each its
# own connect, handshake, lookup, createSession, openProject of the test project and close) start
# at once through the example gateway, all from 127.0.0.1, against as many model hosts started at
# once directly, each with a client of its own at it as soon as it listens; several rounds, the
# routes in turns, every process on the given cores. Prints each round's figures and stages and
# the medians over the rounds with their spread (bench_burst, docs/benchmarks.md).
#   scripts/bench-independent-burst.sh [build folder] [cores] [bench_burst option...]
# Defaults: build, cores "0,1". Options: --clients=<n> (100), --rounds=<n> (5), --sessions=own
# (each process a session of its own, the default) or shared (all in this script's), and gateway
# options; unless one is given, the gateway runs with --max-starts-per-address=64 so that none of
# the burst's requests is refused. BENCH_BURST_LOG=<file> keeps the gateway's log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cores=${2:-0,1}
options=("${@:3}")
case " ${options[*]-} " in
*--max-starts-per-address*) ;;
*) options+=(--max-starts-per-address=64) ;;
esac
exec taskset -c "$cores" "$build/bench/bench_burst" "$build/bin" "$root/examples/rules" "${options[@]}"
