"""What the gateway started ends with its start, its program and the gateway."""
import json
import os
import signal
import socket
import time

from programs_support import (
    BIN, HOST, STEP_TIMEOUT, wait_until, read, children, descriptor_count, processes_where, session_members,
    running_in, started_in, start_guards, Folder, client, handshake, answer_of, connect)


def group_members(group):
    """The processes of the process group that have not ended (zombies aside: an orphan waits for
    init to reap it)."""
    return [pid for pid, state in processes_where(2, group) if state != "Z"]


class StartedGroupTest(Folder):
    """A program the gateway started leads a process group of its own, which lives as long as the
    program, handed its client or not: the whole group ends when the start is ended, when the
    program ends, and when the gateway ends, SIGKILL included. Here wrapper scripts whose child
    listens late (velmo_delayed_listener, never), and wrappers that start helpers and then run the
    model host in their place."""

    # What is left of a group after its program ends has this long between SIGTERM and SIGKILL.
    GRACE = 2.0
    # Helpers a wrapper leaves behind: a busy loop, a loop that ignores SIGTERM, a sleep; each ends
    # by itself within two minutes.
    HELPERS = ("(i=0; while [ $i -lt 30000000 ]; do i=$((i+1)); done) & "
               "(trap '' TERM; i=0; while [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done) & "
               "sleep 120 & ")

    def wrapper_gateway(self, *options):
        listener = os.environ.get("VELMO_DELAYED_LISTENER") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_delayed_listener")
        rule = {"Name": "slow", "Match": {"Resource": "/?slow"},
                "Action": {"Type": "CreateProcess", "Options": {
                    "Arguments": ["/bin/sh", "-c", '"$0" - never "$1" & wait', listener, "${ListenPort}"]}}}
        self.write("rules/slow.rule", json.dumps(rule))
        gateway = self.gateway("-r", self.path("rules"), *options)
        port = gateway.port()
        gateway.drain()
        return gateway, port

    def helper_gateway(self):
        """A gateway whose rule "wrapped" starts a wrapper that notes its signals in the test's
        folder, starts HELPERS and runs the model host in its place."""
        # The shell reads its own status with builtins: a command it forks (grep) could read it
        # while the shell holds every signal blocked around that fork.
        script = ('while IFS= read -r line; do case "$line" in SigIgn:*|SigBlk:*) echo "$line";; esac; '
                  'done < /proc/$$/status > signals.$$; ' + self.HELPERS +
                  'exec "$0" --listenuri "tcp://127.0.0.1:$1" --closetimeout 30')
        rule = {"Name": "wrapped", "Match": {"Resource": "/?wrapped"},
                "Action": {"Type": "CreateProcess", "Options": {
                    "Arguments": ["/bin/sh", "-c", script, HOST, "${ListenPort}"]}}}
        self.write("rules/wrapped.rule", json.dumps(rule))
        gateway = self.gateway("-r", self.path("rules"))
        port = gateway.port()
        gateway.drain()
        return gateway, port

    def start_wrappers(self, gateway, port, count):
        """count requests for "slow", and the groups of the wrappers started for them once each
        wrapper's child runs."""
        for _ in range(count):
            connection = connect(port)
            self.addCleanup(connection.close)
            connection.sendall(handshake("slow"))
        pid = gateway.process.pid
        started = lambda: len(children(pid)) == count and all(len(group_members(group)) == 2
                                                               for group in children(pid))
        self.assertTrue(wait_until(started, STEP_TIMEOUT, interval=0.1),
                        {group: group_members(group) for group in children(pid)})
        return children(pid)

    def hold_sessions(self, gateway, port, count):
        """count clients of "wrapped" that were handed their host and stay connected, and the
        hosts' groups once each holds the host and its three helpers (and maybe a helper's sleep)."""
        for _ in range(count):
            connection = connect(port)
            self.addCleanup(connection.close)
            connection.sendall(handshake("wrapped"))
            self.assertIn('"result"', answer_of(connection))
        pid = gateway.process.pid
        held = lambda: len(children(pid)) == count and all(len(group_members(group)) >= 4
                                                            for group in children(pid))
        self.assertTrue(wait_until(held, STEP_TIMEOUT, interval=0.1),
                        {group: group_members(group) for group in children(pid)})
        return children(pid)

    def assert_ended(self, groups, grace=0.0):
        self.assertTrue(wait_until(lambda: not any(group_members(group) for group in groups), grace + 10.0,
                                   interval=0.1),
                        {group: group_members(group) for group in groups})
        self.assertTrue(wait_until(lambda: not start_guards(self.folder), 10.0), start_guards(self.folder))

    def assert_clean_signals(self):
        """Each wrapper began with no signal ignored or blocked, though the gateway ignores SIGPIPE."""
        noted = [name for name in os.listdir(self.folder) if name.startswith("signals.")]
        self.assertTrue(noted)
        for name in noted:
            self.assertEqual("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", read(self.path(name)), name)

    def test_gateway_killed_leaves_none_of_the_programs_it_was_starting(self):
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 4)
        # Two guards run beside the gateway, out of its session, each holding nothing of it but its
        # process descriptor and the socket it was followed through.
        guards = start_guards(self.folder)
        self.assertEqual(2, len(guards), guards)
        for guard in guards:
            self.assertNotIn(guard, [member for member, _ in session_members(gateway.process.pid)])
            self.assertEqual(2, descriptor_count(guard))
        gateway.process.kill()
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assert_ended(groups)

    def test_gateway_stopped_leaves_nothing_of_a_wrapper_it_was_starting(self):
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 1)
        # Not interrupt(), which reads the gateway's output to its end: a program left running would
        # hold it open.
        gateway.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, gateway.process.wait(timeout=STEP_TIMEOUT))
        self.assert_ended(groups)

    def test_guard_killed_is_replaced_at_once_and_the_gateway_killed_then_leaves_nothing(self):
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 4)
        first = start_guards(self.folder)
        self.assertEqual(2, len(first), first)
        killed, other = first
        os.kill(killed, signal.SIGKILL)
        # The other guard guards already and is named at once; a new second one follows.
        line = f"the start guard (process {killed}) has ended; process {other} guards the 4 programs held now"
        self.assertTrue(wait_until(lambda: any(line in logged for logged in gateway.lines), STEP_TIMEOUT),
                        gateway.lines[-20:])
        seen = []

        def replaced():
            seen[:] = start_guards(self.folder)
            return len(seen) == 2 and other in seen and killed not in seen
        self.assertTrue(wait_until(replaced, STEP_TIMEOUT), seen)
        self.assertEqual(1, sum("the start guard" in logged for logged in gateway.lines))
        gateway.process.kill()
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assert_ended(groups)

    def test_guard_killed_during_a_burst_and_the_gateway_then_leave_nothing(self):
        """200 starts from four addresses, all held at once; one guard is killed during the burst and
        the gateway 0.3 s later, before a new second guard may run: the other guard ends them all."""
        count, addresses = 200, 4
        gateway, port = self.wrapper_gateway("--max-starts", str(count), "--max-starts-per-address", "64")
        for index in range(count):
            connection = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT,
                                                  source_address=(f"127.0.0.{1 + index % addresses}", 0))
            self.addCleanup(connection.close)
            connection.sendall(handshake("slow"))
        pid = gateway.process.pid
        # Under way: a quarter of the starts made, the rest still coming.
        self.assertTrue(wait_until(lambda: len(children(pid)) >= count // 4, STEP_TIMEOUT, interval=0.01),
                        len(children(pid)))
        # Whether the gateway has noticed by then or not (a loaded machine may not even have run the
        # killed guard's exit), the other guard is there.
        killed, _ = start_guards(self.folder)
        os.kill(killed, signal.SIGKILL)
        time.sleep(0.3)
        gateway.process.kill()
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assertTrue(wait_until(lambda: not running_in(self.folder), 10.0, interval=0.1),
                        running_in(self.folder))

    def test_handed_over_program_takes_its_helpers_along_when_its_client_leaves(self):
        gateway, port = self.helper_gateway()
        for encoding in ("binary", "json"):
            with self.subTest(encoding=encoding):
                result = client(f"tcp://127.0.0.1:{port}/wrapped", encoding)
                self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                self.assertIn("all steps succeeded", result.stdout)
                # The host ends with its session; its helpers get SIGTERM, and SIGKILL after the grace.
                self.assertTrue(wait_until(lambda: not started_in(self.folder, [gateway.process.pid]),
                                           self.GRACE + 10.0), running_in(self.folder))
        self.assert_clean_signals()
        self.assertEqual(0, gateway.interrupt(signal_number=signal.SIGTERM)[0])

    def test_gateway_stopped_or_killed_leaves_nothing_of_the_sessions_it_handed_over(self):
        for stop in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(stop=stop):
                gateway, port = self.helper_gateway()
                groups = self.hold_sessions(gateway, port, 3)
                gateway.process.send_signal(stop)
                code = gateway.process.wait(timeout=STEP_TIMEOUT)
                self.assertEqual(0 if stop == signal.SIGTERM else -stop, code)
                self.assert_ended(groups, grace=self.GRACE)
                self.assertEqual([], running_in(self.folder))
                self.assert_clean_signals()
