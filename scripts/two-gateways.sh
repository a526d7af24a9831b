#!/usr/bin/env bash
# Two gateways behind one TCP load balancer, on loopback: installs Debian's haproxy when it is
# missing, starts two gateways with the example rules, each on a port of its own and, as a
# balanced gateway should (every client has the balancer's address), with 64 starts per address,
# and HAProxy in front of them with examples/haproxy.cfg as it is (the addresses in the environment
# it reads), then runs SESSIONS model sessions through the balancer (velmo_client: lookup, session,
# project, reads, a write, a procedure, close; the binary and the json encoding in turn), PARALLEL
# at a time. Prints how the sessions spread over the two gateways (the hosts each started), the
# failed sessions and the model hosts left; exits 1 when a session failed or a host was left. Stops
# everything it started.
#   scripts/two-gateways.sh [build folder]          (default: build)
# SESSIONS (default: 200), PARALLEL (default: 8), PORT (the balancer's, default: 7330),
# HOST_GRACE (seconds the hosts get to end after the last session, default: 40), LOG_DIR (where
# the logs go, in a folder two-gateways-logs that is emptied first; default: the build folder, so
# a read-only or installed one needs it). Not part of CTest; run as root the first time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/sessions.sh"
build=$(cd "${1:-$root/build}" && pwd)
sessions=${SESSIONS:-200}
parallel=${PARALLEL:-8}
port=${PORT:-7330}
grace=${HOST_GRACE:-40}
logs="${LOG_DIR:-$build}/two-gateways-logs"

"$root/scripts/install-deps.sh" haproxy
rm -rf "$logs"
mkdir -p "$logs/failed"

started=()
stop_all() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

declare -A gateway_pid gateway_port_of
for name in gw1 gw2; do
  "$build/bin/velmosdksrv" -r "$root/examples/rules" -l "tcp://127.0.0.1:0/" \
    --max-starts-per-address 64 -p "$logs/$name.pid" --logfile "$logs/$name.log" >"$logs/$name.out" 2>&1 &
  started+=("$!")
  gateway_pid[$name]=$!
done
for name in gw1 gw2; do
  gateway_port_of[$name]=$(gateway_port "$logs/$name.log" "$logs/$name.out")
done

export VELMO_BALANCER="127.0.0.1:$port"
export VELMO_GATEWAY1="127.0.0.1:${gateway_port_of[gw1]}" VELMO_GATEWAY2="127.0.0.1:${gateway_port_of[gw2]}"
haproxy -c -q -f "$root/examples/haproxy.cfg"
haproxy -db -f "$root/examples/haproxy.cfg" >"$logs/haproxy.out" 2>&1 &
started+=("$!")
balancer=$!
for ((i = 0; i < 100; ++i)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
kill -0 "$balancer" 2>/dev/null || { echo "haproxy ended at start:"; cat "$logs/haproxy.out"; exit 1; }
echo "== gateways on ports ${gateway_port_of[gw1]} and ${gateway_port_of[gw2]}, haproxy on $port"

echo "== $sessions sessions through the balancer, $parallel at a time"
run_sessions "tcp://127.0.0.1:$port/model" "$sessions" "$parallel" "$build" "$logs"

hosts() {
  local count=0 name
  for name in gw1 gw2; do
    count=$((count + $(model_hosts "${gateway_pid[$name]}" | wc -l)))
  done
  echo "$count"
}
left=$(hosts)
for ((i = 0; i < grace * 10 && left > 0; ++i)); do
  sleep 0.1
  left=$(hosts)
done

for name in gw1 gw2; do
  printf '%s (port %s): %d sessions\n' "$name" "${gateway_port_of[$name]}" \
    "$(grep -c "About to spawn" "$logs/$name.log" || true)"
done
report_sessions "$sessions" "$logs" "$left"
