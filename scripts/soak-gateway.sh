#!/usr/bin/env bash
# Sessions through the real gateway in a row: starts velmosdksrv with the example rules on a port
# of its own, runs SESSIONS model sessions through it (velmo_client: lookup, session, project,
# reads, a write, a procedure, close; the binary and the json encoding in turn), PARALLEL at a
# time, then waits for the hosts it started to
# end. Prints the sessions, the failed ones (their output stays in the log folder), the time taken
# and the model hosts still running as children of this gateway; exits 1 when a session failed or
# a host was left.
#   scripts/soak-gateway.sh [build folder]          (default: build)
# SESSIONS (default: 2000), PARALLEL (default: 8), PORT (default: 7321), HOST_GRACE (seconds the
# hosts get to end after the last session, default: 40), LOG_DIR (where the logs go, in a folder
# soak-logs that is emptied first; default: the build folder, so a read-only or installed one
# needs it).
# Run it inside the test network namespace, where the port is this run's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/sessions.sh"
build=$(cd "${1:-$root/build}" && pwd)
sessions=${SESSIONS:-2000}
parallel=${PARALLEL:-8}
port=${PORT:-7321}
grace=${HOST_GRACE:-40}
logs="${LOG_DIR:-$build}/soak-logs"
rm -rf "$logs"
mkdir -p "$logs/failed"

gateway=
stop_gateway() {
  if [ -n "$gateway" ]; then
    kill "$gateway" 2>/dev/null || true
    wait "$gateway" 2>/dev/null || true
  fi
}
trap stop_gateway EXIT
trap 'exit 130' INT TERM

"$build/bin/velmosdksrv" -r "$root/examples/rules" -l "tcp://127.0.0.1:$port/" \
  -p "$logs/velmosdksrv.pid" --logfile "$logs/gateway.log" >"$logs/gateway.out" 2>&1 &
gateway=$!
for ((i = 0; i < 100; ++i)); do
  grep -q "listening on" "$logs/gateway.log" 2>/dev/null && break
  sleep 0.1
done
sleep 0.2
kill -0 "$gateway" 2>/dev/null || { echo "the gateway ended at start:"; cat "$logs/gateway.out"; exit 1; }

hosts() { model_hosts "$gateway" | wc -l; }

echo "== $sessions sessions through the gateway on port $port, $parallel at a time"
run_sessions "tcp://127.0.0.1:$port/model" "$sessions" "$parallel" "$build" "$logs"
kill -0 "$gateway" 2>/dev/null || { echo "the gateway ended during the run"; exit 1; }

left=$(hosts)
for ((i = 0; i < grace * 10 && left > 0; ++i)); do
  sleep 0.1
  left=$(hosts)
done
report_sessions "$sessions" "$logs" "$left"
