#!/usr/bin/env bash
# How many sessions one gateway holds at once: starts the real gateway with the example rules,
# times PROBES single session starts on it while it holds nothing, then with velmo_hold_client
# opens sessions through it (each a host of its own: lookup of "Server" and createSession, then the
# client stays connected), PARALLEL at a time, until it holds each count of COUNTS in turn; at each
# count it takes the figures and times PROBES more single session starts beside the held ones. Then
# it lets them all go and stops the gateway. Opening stops early when the machine's available
# memory falls below MIN_FREE_MB or its tasks (threads of all processes) pass MAX_TASKS, so that
# other work on the machine can still start processes; no larger count is tried after that.
# Prints one row per count: sessions held, failed in the step and the step's time (with each
# session's p50/p99), the gateway's RSS, descriptors, threads and processor time while the sessions
# are idle, the hosts' count, RSS, PSS and threads, and each host's descriptors, processor time and
# wake-ups while idle (means), the client's RSS, the machine's available memory (and the lowest
# seen while opening) and all its tasks, and the probes' p50/p99, with a line that splits the
# probes' starts, as the gateway's log times them, into the host's own start and the gateway's rest;
# then the idle probes (split alike) and the hosts left after the release. Exits 1 when a session
# failed below the stop or a host was left.
# Processor time and wake-ups (a thread woken from sleep) are taken over IDLE_SECONDS (default: 5)
# before the probes, in milliseconds and times per second.
#   scripts/hold-sessions.sh [build folder]          (default: build)
# COUNTS (ascending, default: "250 500 1000"), PARALLEL (default: 16), PROBES (default: 20),
# IDLE_SECONDS (default: 5),
# MIN_FREE_MB (default: 5120), MAX_TASKS (default: the pid limit less 4096), HOST_GRACE (seconds
# the hosts get to end after the release, default: 60), LOG_DIR (where the logs go, in a folder
# hold-logs that is emptied first; default: the build folder, so a read-only or installed one
# needs it). Runs in a network namespace of its own (it enters one itself: root), since the
# gateway listens on every loopback address there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/sessions.sh"
in_own_network_namespace "$0" "$@"
build=$(cd "${1:-$root/build}" && pwd)
counts=${COUNTS:-250 500 1000}
parallel=${PARALLEL:-16}
probes=${PROBES:-20}
min_free=${MIN_FREE_MB:-5120}
max_tasks=${MAX_TASKS:-$(($(cat /proc/sys/kernel/pid_max) - 4096))}
grace=${HOST_GRACE:-60}
idle_seconds=${IDLE_SECONDS:-5}
logs="${LOG_DIR:-$build}/hold-logs"

# Session i connects to the i-th loopback address from 127.0.0.1 on (velmo_hold_client); a route
# of its own makes that address the connection's source too. Otherwise every connection comes
# from 127.0.0.1, and two of them to different addresses may share a source port, which the
# gateway, knowing its relays by their client's address and port, refuses for the second.
own_source_addresses "$(printf '%s\n' $counts | sort -n | tail -n 1)"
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
# "<thread> <processor ns> <wake-ups>" of every thread of the processes given, one line each, each
# thread's since it began. The files are read with getline, which passes over a file gone: a process
# or a thread may end while it is read, and awk would stop at the first file gone if it named them.
threads_sample() {
  local pid
  for pid; do printf '%s\n' "/proc/$pid/task/"*; done 2>/dev/null | awk '{
    task = $0; sub(/.*\//, "", task); cpu = ""; woke = 0
    if ((getline line < ($0 "/schedstat")) > 0) { split(line, field, " "); cpu = field[1] }
    close($0 "/schedstat")
    while ((getline line < ($0 "/status")) > 0)
      if (line ~ /^voluntary_ctxt_switches:/) { split(line, field, " "); woke = field[2] }
    close($0 "/status")
    if (cpu != "") printf "%s %s %s\n", task, cpu, woke
  }'
}
# "<processor ns> <wake-ups>" between two samples of threads_sample, of the threads in both: one
# that ended or began between them would add its whole life, or take it away.
threads_between() {
  awk 'NR == FNR { cpu[$1] = $2; woke[$1] = $3; next }
    $1 in cpu { dcpu += $2 - cpu[$1]; dwoke += $3 - woke[$1] } END { printf "%.0f %.0f", dcpu, dwoke }' "$1" "$2"
}
# Descriptors of the processes given, together.
descriptors() { printf '/proc/%s/fd\n' "$@" | xargs -r -I{} find {} -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# p50 and p99 of a "probe" line of the client's output.
probe_figures() { grep "^probe" "$1" | tail -n 1 | sed 's/.*p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms.*/\1\/\2/'; }

# The parts of the starts the gateway answered from SINCE until now (scripts/lib/start-parts.py).
start_parts() { python3 "$root/scripts/lib/start-parts.py" "$logs/gateway.log" "$1" "$(date +%s.%N)"; }

wait_for_line() {
  local pattern=$1 file=$2 seconds=$3 i
  for ((i = 0; i < seconds * 10; ++i)); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$client" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

row='%6s %6s %6s %7s %15s | %6s %5s %5s %6s | %5s %7s %7s %6s %5s %6s %6s | %6s | %8s %8s %6s | %13s\n'
printf "$row" N held failed step_s ms_p50/p99 gw_MB fds thr cpu_ms hosts rss_MB pss_MB thr fds cpu_ms wake/s \
  cl_MB avail_MB min_MB tasks probe_p50/p99

"$build/bin/velmosdksrv" -r "$root/examples/rules" -l "tcp://0.0.0.0:0/" \
  -p "$logs/velmosdksrv.pid" --logfile "$logs/gateway.log" >"$logs/gateway.out" 2>&1 &
gateway=$!
port=$(gateway_port "$logs/gateway.log" "$logs/gateway.out")
idle_since=$(date +%s.%N)
"$build/tests/programs/velmo_hold_client" "$port" >"$logs/idle.out" 2>&1 <<<"probe $probes"
idle_parts=$(start_parts "$idle_since")

# The held sessions, commands through a pipe of our own.
mkfifo "$logs/commands"
"$build/tests/programs/velmo_hold_client" "$port" --parallel "$parallel" <"$logs/commands" >"$logs/client.out" 2>&1 &
client=$!
exec 3>"$logs/commands"
wait_for_line "^holding" "$logs/client.out" 10 || { echo "the client ended:"; cat "$logs/client.out"; exit 1; }
status=0 held=0 stopped=
for count in $counts; do
  steps=$(grep -c "^holding" "$logs/client.out")
  echo "open $((count - held))" >&3
  lowest=$(available_mb)
  while [ "$(grep -c "^holding" "$logs/client.out")" -le "$steps" ] && kill -0 "$client" 2>/dev/null; do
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
  kill -0 "$client" 2>/dev/null || { echo "the client ended:"; cat "$logs/client.out"; exit 1; }

  hosts=($(model_hosts "$gateway"))
  host_figures=$(for pid in "${hosts[@]}"; do cat "/proc/$pid/smaps_rollup" "/proc/$pid/status" 2>/dev/null; done |
    awk '/^Pss:|^VmRSS:|^Threads:/ { sum[$1] += $2 }
      END { printf "%d %d %d", sum["VmRSS:"] / 1024, sum["Pss:"] / 1024, sum["Threads:"] }')
  read -r host_rss host_pss host_threads <<<"$host_figures"
  threads_sample "$gateway" >"$logs/gateway-threads.0"
  threads_sample "${hosts[@]}" >"$logs/host-threads.0"
  sleep "$idle_seconds"
  threads_sample "$gateway" >"$logs/gateway-threads.1"
  threads_sample "${hosts[@]}" >"$logs/host-threads.1"
  read -r gw_ns _ <<<"$(threads_between "$logs/gateway-threads.0" "$logs/gateway-threads.1")"
  read -r host_ns host_woken <<<"$(threads_between "$logs/host-threads.0" "$logs/host-threads.1")"
  each=$((${#hosts[@]} > 0 ? ${#hosts[@]} : 1))
  gw_cpu=$(echo "scale=1; $gw_ns / 1000000 / $idle_seconds" | bc)
  host_cpu=$(echo "scale=2; $host_ns / 1000000 / $idle_seconds / $each" | bc)
  host_woke=$(echo "scale=1; $host_woken / $idle_seconds / $each" | bc)
  host_fds=$(echo "scale=1; $(descriptors "${hosts[@]}") / $each" | bc)
  free=$(available_mb)
  [ "$free" -lt "$lowest" ] && lowest=$free
  read -r held failed step_s per_session <<<"$(grep "^held" "$logs/client.out" | tail -n 1 |
    sed 's/^held \([0-9]*\), opened [0-9]* of [0-9]*, failed \([0-9]*\), in \([0-9.]*\) s; per session p50 \([0-9.]*\) ms, p99 \([0-9.]*\) ms.*/\1 \2 \3 \4\/\5/')"
  grep "^failed" "$logs/client.out" | tail -n 5 >"$logs/failures-$count" || true
  columns=("$count" "$held" "$failed" "$step_s" "$per_session" "$(($(status_kb "$gateway" VmRSS) / 1024))"
    "$(ls "/proc/$gateway/fd" | wc -l)" "$(status_kb "$gateway" Threads)" "$gw_cpu" "${#hosts[@]}" "$host_rss"
    "$host_pss" "$host_threads" "$host_fds" "$host_cpu" "$host_woke" "$(($(status_kb "$client" VmRSS) / 1024))"
    "$free" "$lowest" "$(all_tasks)")

  probes_before=$(grep -c "^probe" "$logs/client.out" || true)
  probes_since=$(date +%s.%N)
  echo "probe $probes" >&3
  for ((i = 0; i < probes * 300; ++i)); do
    [ "$(grep -c "^probe" "$logs/client.out" || true)" -gt "$probes_before" ] && break
    sleep 0.1
  done
  printf "$row" "${columns[@]}" "$(probe_figures "$logs/client.out")"
  echo "  of the probes beside them, $(start_parts "$probes_since")"
  [ "$failed" -eq 0 ] || { [ -n "$stopped" ] || status=1; cat "$logs/failures-$count"; }
  if [ -n "$stopped" ]; then
    echo "stopped opening at $held sessions: $stopped"
    break
  fi
done
echo "probes on the idle gateway: $(probe_figures "$logs/idle.out") ms"
echo "  of those, $idle_parts"

exec 3>&-
wait "$client" || true
client=
left=$(model_hosts "$gateway" | wc -l)
start=$(date +%s.%N)
for ((i = 0; i < grace * 10 && left > 0; ++i)); do
  sleep 0.1
  left=$(model_hosts "$gateway" | wc -l)
done
printf 'released; hosts left %d after %.1f s\n' "$left" "$(echo "$(date +%s.%N) - $start" | bc)"
[ "$left" -eq 0 ] || status=1
exit "$status"
