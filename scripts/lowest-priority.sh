# Sourced by the scripts that run work beside other work: runs a command in the background at the
# lowest priority, and ends every such command when the sourcing script exits.
#   at_lowest_priority <command> [arguments...]   starts it; its pid is the last of `background`
#   stop_background                               ends each one's session (the EXIT trap calls it)
# The command gets a session of its own: where the kernel shares the processor among sessions
# (autogroups), that session is the one made to yield, and ending it ends everything it started.
background=()
at_lowest_priority() {
  setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 "$@"' lowest "$@" &
  background+=($!)
}
# Each one's session, or the process itself while it has not made one yet.
stop_background() {
  local pid
  for pid in "${background[@]}"; do
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  done
}
trap stop_background EXIT
