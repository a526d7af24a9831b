# Model sessions through a gateway, for the scripts that run many of them (sourced, not run).
# run_sessions URI SESSIONS PARALLEL BUILD LOGS: runs SESSIONS velmo_client sessions against URI,
# PARALLEL at a time, the binary and the json encoding in turn; a failed session's output stays in
# LOGS/failed. Sets elapsed (seconds) and failed (count). Waits only for its own clients, so the
# caller's other children (a gateway) may run on.

run_session() {
  local uri=$1 n=$2 build=$3 logs=$4 out="$4/session-$2.out" encoding=binary
  [ $((n % 2)) -eq 0 ] || encoding=json
  if "$build/tests/programs/velmo_client" "$uri" --encoding "$encoding" >"$out" 2>&1; then
    rm -f "$out"
  else
    mv "$out" "$logs/failed/"
  fi
}

run_sessions() {
  local uri=$1 sessions=$2 parallel=$3 build=$4 logs=$5 n pid start live clients=()
  mkdir -p "$logs/failed"
  start=$(date +%s.%N)
  for ((n = 1; n <= sessions; ++n)); do
    run_session "$uri" "$n" "$build" "$logs" &
    clients+=("$!")
    if [ "${#clients[@]}" -ge "$parallel" ]; then
      wait -n "${clients[@]}" || true
      live=()
      for pid in "${clients[@]}"; do
        kill -0 "$pid" 2>/dev/null && live+=("$pid")
      done
      clients=("${live[@]}")
    fi
  done
  for pid in "${clients[@]}"; do
    wait "$pid" || true
  done
  elapsed=$(echo "$(date +%s.%N) - $start" | bc)
  failed=$(find "$logs/failed" -type f | wc -l)
}

# report_sessions SESSIONS LOGS LEFT: prints the run's line (with elapsed and failed from
# run_sessions, and LEFT hosts still running) and the last lines of each failed session; returns 1
# when a session failed or a host was left.
report_sessions() {
  local sessions=$1 logs=$2 left=$3 file
  printf 'sessions %d, failed %d, %.1f s, %.1f sessions/s, hosts left %d\n' \
    "$sessions" "$failed" "$elapsed" "$(echo "$sessions / $elapsed" | bc -l)" "$left"
  if [ "$failed" -gt 0 ]; then
    echo "failed sessions (last lines of each):"
    for file in "$logs"/failed/*; do
      echo "$(basename "$file"): $(tail -n 2 "$file" | tr '\n' ' ')"
    done | head -20
  fi
  [ "$failed" -eq 0 ] && [ "$left" -eq 0 ]
}

# gateway_port LOG OUT: the port of a gateway's first "tcp" listener once its log file LOG says it
# listens (within 10 s); otherwise prints the gateway's output file OUT on standard error and
# returns 1.
gateway_port() {
  local log=$1 out=$2 i found
  for ((i = 0; i < 100; ++i)); do
    found=$(grep -o "listening on 'tcp://[^']*" "$log" 2>/dev/null | head -n 1 | sed 's/.*://; s/[^0-9].*//')
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.1
  done
  echo "the gateway did not start listening:" >&2
  cat "$out" >&2
  return 1
}

# model_hosts GATEWAY: the process ids of the model hosts that gateway's process started and that
# still run, one a line (none, and success, when there are none).
model_hosts() {
  { ps --ppid "$1" -o pid= -o comm= || true; } | awk '$2 == "q7rapihost" { print $1 }'
}

# own_source_addresses N: makes each of the first N loopback addresses (127.0.0.1 on, skipping last
# bytes 0 and 255, as selftest::loopbackAddress counts them) the source of the connections made to
# it, so that a client connecting to address i comes from address i. Root, in a network namespace
# of the caller's own: it changes the namespace's routes.
own_source_addresses() {
  awk -v n="$1" 'BEGIN { for (i = 1; i < n; ++i) {
      a = sprintf("127.%d.%d.%d", int(i / 254 / 256), int(i / 254) % 256, i % 254 + 1)
      printf "route add local %s/32 dev lo src %s table local\n", a, a } }' | ip -batch -
}

# in_own_network_namespace "$0" "$@": runs the calling script again in a network namespace of its
# own with loopback up (root), unless it runs in one already; its routes and ports are then its own.
in_own_network_namespace() {
  if [ -z "${VELMO_OWN_NAMESPACE:-}" ]; then
    exec unshare -n env VELMO_OWN_NAMESPACE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
  fi
}
