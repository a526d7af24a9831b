#!/usr/bin/env bash
# How many sessions one gateway holds at once: for each count of COUNTS, starts the real gateway
# with the example rules, times PROBES single session starts on it while it holds nothing, opens
# that many sessions through it with velmo_hold_client (each a host of its own: lookup of "Server"
# and createSession, then the client stays connected), PARALLEL at a time, takes the figures while
# they are held, times PROBES more single session starts beside them, then lets them go and stops
# the gateway. Opening stops early when the machine's available memory falls below MIN_FREE_MB or
# its tasks (threads of all processes) pass MAX_TASKS, so that other work on the machine can still
# start processes, and no larger count is tried after that. Prints one row per count: sessions held and failed, time
# to open them, the gateway's RSS, descriptors and threads, the hosts' count, RSS, PSS and threads,
# the client's RSS, the machine's available memory (lowest seen while opening) and all its tasks,
# the probes' p50/p99 idle and held, and the hosts left after the release. Exits 1 when a session
# failed below the memory stop or a host was left.
#   scripts/hold-sessions.sh [build folder]          (default: build)
# COUNTS (default: "250 500 1000"), PARALLEL (default: 16), PROBES (default: 20), MIN_FREE_MB
# (default: 5120), MAX_TASKS (default: the pid limit less 4096), HOST_GRACE (seconds the hosts get to end after the release, default: 60).
# Logs: <build folder>/hold-logs. Runs in a network namespace of its own (it enters one itself:
# root), since the gateway listens on every loopback address there.
set -euo pipefail
if [ -z "${VELMO_HOLD_NAMESPACE:-}" ]; then
  exec unshare -n env VELMO_HOLD_NAMESPACE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/sessions.sh"
build=$(cd "${1:-$root/build}" && pwd)
counts=${COUNTS:-250 500 1000}
parallel=${PARALLEL:-16}
probes=${PROBES:-20}
min_free=${MIN_FREE_MB:-5120}
max_tasks=${MAX_TASKS:-$(($(cat /proc/sys/kernel/pid_max) - 4096))}
grace=${HOST_GRACE:-60}
logs="$build/hold-logs"
rm -rf "$logs"
mkdir -p "$logs"

gateway= client=
stop_started() {
  exec 3>&- 2>/dev/null || true
  [ -n "$client" ] && { kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; }
  [ -n "$gateway" ] && { kill "$gateway" 2>/dev/null || true; wait "$gateway" 2>/dev/null || true; }
  client= gateway=
}
trap stop_started EXIT
trap 'exit 130' INT TERM

available_mb() { awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo; }
all_tasks() { awk '{ sub(/.*\//, "", $4); print $4 }' /proc/loadavg; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
# p50 and p99 of a "probe" line of the client's output.
probe_figures() { grep "^probe" "$1" | tail -n 1 | sed 's/.*p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms.*/\1\/\2/'; }

wait_for_line() {
  local pattern=$1 file=$2 seconds=$3 i
  for ((i = 0; i < seconds * 10; ++i)); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$client" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

printf '%6s %6s %6s %7s %9s | %7s %5s %5s | %5s %7s %7s %6s | %6s | %8s %8s %6s | %13s %13s | %4s\n' \
  N held failed open_s ms_p50/99 gw_MB fds thr hosts rss_MB pss_MB thr cl_MB avail_MB min_MB tasks \
  probe_idle probe_held left
status=0
for count in $counts; do
  dir="$logs/$count"
  mkdir -p "$dir"
  "$build/bin/velmosdksrv" -r "$root/examples/rules" -l "tcp://0.0.0.0:0/" \
    -p "$dir/velmosdksrv.pid" --logfile "$dir/gateway.log" >"$dir/gateway.out" 2>&1 &
  gateway=$!
  port=$(gateway_port "$dir/gateway.log" "$dir/gateway.out")

  # The probes on the idle gateway, then the held sessions, commands through a pipe of our own.
  "$build/tests/programs/velmo_hold_client" "$port" --sessions 0 >"$dir/idle.out" 2>&1 <<<"probe $probes"
  mkfifo "$dir/commands"
  "$build/tests/programs/velmo_hold_client" "$port" --sessions "$count" --parallel "$parallel" \
    <"$dir/commands" >"$dir/client.out" 2>&1 &
  client=$!
  exec 3>"$dir/commands"
  lowest=$(available_mb) stopped=
  while ! grep -q "^holding" "$dir/client.out" && kill -0 "$client" 2>/dev/null; do
    free=$(available_mb)
    [ "$free" -lt "$lowest" ] && lowest=$free
    if [ -z "$stopped" ]; then
      if [ "$free" -lt "$min_free" ]; then
        stopped="available memory under $min_free MB"
      elif [ "$(all_tasks)" -gt "$max_tasks" ]; then
        stopped="the machine's tasks over $max_tasks"
      fi
      [ -z "$stopped" ] || echo stop >&3
    fi
    sleep 0.2
  done
  wait_for_line "^holding" "$dir/client.out" 1 || { echo "the client ended:"; cat "$dir/client.out"; exit 1; }

  hosts=($(model_hosts "$gateway"))
  host_figures=$(for pid in "${hosts[@]}"; do echo "/proc/$pid/smaps_rollup /proc/$pid/status"; done |
    xargs -r awk '/^Pss:|^VmRSS:|^Threads:/ { sum[$1] += $2 }
      END { printf "%d %d %d", sum["VmRSS:"] / 1024, sum["Pss:"] / 1024, sum["Threads:"] }' 2>/dev/null || true)
  read -r host_rss host_pss host_threads <<<"$host_figures"
  gateway_rss=$(($(status_kb "$gateway" VmRSS) / 1024))
  gateway_fds=$(ls "/proc/$gateway/fd" | wc -l)
  gateway_threads=$(status_kb "$gateway" Threads)
  client_rss=$(($(status_kb "$client" VmRSS) / 1024))
  free=$(available_mb)
  [ "$free" -lt "$lowest" ] && lowest=$free
  tasks=$(all_tasks)
  read -r held failed open_s per_session <<<"$(sed -n 's/^held \([0-9]*\) of [0-9]*, failed \([0-9]*\), in \([0-9.]*\) s; per session p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms.*/\1 \2 \3 \4\/\5/p' "$dir/client.out")"

  echo "probe $probes" >&3
  wait_for_line "^probe" "$dir/client.out" $((probes * 30)) || true
  exec 3>&-
  wait "$client" || true
  client=
  left=${#hosts[@]}
  for ((i = 0; i < grace * 10 && left > 0; ++i)); do
    sleep 0.1
    left=$(model_hosts "$gateway" | wc -w)
  done
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
  gateway=

  printf '%6s %6s %6s %7s %9s | %7s %5s %5s | %5s %7s %7s %6s | %6s | %8s %8s %6s | %13s %13s | %4s\n' \
    "$count" "$held" "$failed" "$open_s" "$per_session" "$gateway_rss" "$gateway_fds" "$gateway_threads" \
    "${#hosts[@]}" "$host_rss" "$host_pss" "$host_threads" "$client_rss" "$free" "$lowest" "$tasks" \
    "$(probe_figures "$dir/idle.out")" "$(probe_figures "$dir/client.out")" "$left"
  grep "^failed" "$dir/client.out" | head -5 || true
  if [ "$left" -gt 0 ] || { [ "$failed" -gt 0 ] && [ -z "$stopped" ]; }; then
    status=1
  fi
  if [ -n "$stopped" ]; then
    echo "stopped opening at $held sessions: $stopped"
    break
  fi
done
exit "$status"
