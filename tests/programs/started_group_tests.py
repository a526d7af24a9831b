"""What the gateway started ends with its start, its program and the gateway."""
import json
import os
import re
import signal
import socket
import time

from programs_support import (
    BIN, GATEWAY, HOST, NOTE_SIGNALS, STEP_TIMEOUT, wait_until, read, run, children, descriptor_count, processes_where,
    session_members, running_in, started_in, start_guards, process_ended, Folder, client, handshake, answer_of,
    connect)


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

    def wrapper_gateway(self, *options, program=None):
        """A gateway whose rule "slow" starts a wrapper whose child never listens. Unless options say
        otherwise, it starts four at once whatever the processors it may run on (two for each by
        default), as the tests hold up to four."""
        if "--max-starts" not in options:
            options = ("--max-starts", "4") + options
        listener = os.environ.get("VELMO_DELAYED_LISTENER") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_delayed_listener")
        rule = {"Name": "slow", "Match": {"Resource": "/?slow"},
                "Action": {"Type": "CreateProcess", "Options": {
                    "Arguments": ["/bin/sh", "-c", '"$0" - never "$1" & wait', listener, "${ListenPort}"]}}}
        self.write("rules/slow.rule", json.dumps(rule))
        gateway = self.gateway("-r", self.path("rules"), *options, program=program)
        port = gateway.port()
        gateway.drain()
        return gateway, port

    def helper_gateway(self):
        """A gateway whose rule "wrapped" starts a wrapper that notes its signals in the test's
        folder, starts HELPERS and runs the model host in its place."""
        script = NOTE_SIGNALS + self.HELPERS + 'exec "$0" --listenuri "tcp://127.0.0.1:$1" --closetimeout 30'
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

    def guards_named(self, gateway, count, held):
        """Once count lines have told of a guard's end, each naming the programs held ("4 programs"):
        (the guard that ended, the guard the line names as guarding) for each line."""
        pattern = re.compile(r"the start guard \(process (\d+)\) has ended; process (\d+) guards the "
                             rf"{held} held now$")
        told = lambda: [line for line in gateway.lines if "the start guard" in line]
        self.assertTrue(wait_until(lambda: len(told()) >= count, STEP_TIMEOUT), gateway.lines[-20:])
        pairs = []
        for line in told():
            match = pattern.search(line)
            self.assertTrue(match, line)
            pairs.append((int(match.group(1)), int(match.group(2))))
        return pairs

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
        # The other guard guards on; a new second one follows, and the line names one of the two.
        seen = []

        def replaced():
            seen[:] = start_guards(self.folder)
            return len(seen) == 2 and other in seen and killed not in seen
        self.assertTrue(wait_until(replaced, STEP_TIMEOUT), seen)
        [(ended, named)] = self.guards_named(gateway, 1, "4 programs")
        self.assertEqual(killed, ended)
        self.assertIn(named, seen)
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

    def test_gateway_and_every_process_naming_it_killed_at_once_leave_nothing(self):
        """pkill -9 -f of the gateway's program path, as an operator ends a gateway by its command line:
        the guards, whose command line and name are their own, are not among what it kills, and end
        every program the gateway held."""
        # A path of this test's own, so that the kill reaches no other test's gateway.
        program = self.path("velmosdksrv")
        os.symlink(GATEWAY, program)
        gateway, port = self.wrapper_gateway(program=program)
        groups = self.start_wrappers(gateway, port, 4)
        guards = start_guards(self.folder)
        self.assertEqual(2, len(guards), guards)
        command_lines = []
        for guard in guards:
            with open(f"/proc/{guard}/cmdline", "rb") as shown:
                command_lines.append(shown.read())
        self.assertEqual([str(gateway.process.pid)], run(["pgrep", "-f", program]).stdout.split())
        run(["pkill", "-9", "-f", program])
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assert_ended(groups)
        # As ps shows them: the guards' title, in the room the gateway's command line takes.
        title = f"StartGuard of {gateway.process.pid}".encode()
        for command_line in command_lines:
            self.assertEqual(title, command_line.rstrip(b"\0")[:len(title)], command_line)
            self.assertNotIn(b"velmosdksrv", command_line)

    def test_both_guards_killed_with_nothing_else_happening_are_back_and_named_only_once_running(self):
        """Both guards killed at once and no start coming: the gateway starts two new ones by itself, and
        each line of an end names a guard that answered after it, so never the other one killed. The
        guards are stopped before the kills, so that the second cannot answer whenever its kill
        lands."""
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 2)
        first = start_guards(self.folder)
        self.assertEqual(2, len(first), first)
        for signal_number in (signal.SIGSTOP, signal.SIGKILL):
            for guard in first:
                os.kill(guard, signal_number)
        seen = []

        def replaced():
            seen[:] = start_guards(self.folder)
            return len(seen) == 2 and not set(seen) & set(first)
        self.assertTrue(wait_until(replaced, STEP_TIMEOUT), seen)
        told = self.guards_named(gateway, 2, "2 programs")
        self.assertEqual(sorted(first), sorted(ended for ended, _ in told))
        for _, named in told:
            self.assertNotIn(named, first)
        gateway.process.kill()
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assert_ended(groups)

    def test_gateway_killed_with_both_guards_ends_each_programs_leader_alone(self):
        """The gateway and both guards killed at once (killall of the program's path matches all
        three): the system's parent-death signal ends each program's leader with the gateway, and what
        the leader started is beyond anyone's reach, as the guide says. The gateway is stopped first,
        so that it starts no guard when the two are gone, and is killed once they are."""
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 3)
        started = {group: [member for member in group_members(group) if member != group] for group in groups}
        guards = start_guards(self.folder)
        self.assertEqual(2, len(guards), guards)
        os.kill(gateway.process.pid, signal.SIGSTOP)
        for guard in guards:
            os.kill(guard, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: not start_guards(self.folder), STEP_TIMEOUT), start_guards(self.folder))
        gateway.process.kill()
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assertTrue(wait_until(lambda: all(process_ended(group) for group in groups), STEP_TIMEOUT),
                        {group: group_members(group) for group in groups})
        # The delayed listener each wrapper started runs on (the test's clean-up ends it).
        for group, members in started.items():
            self.assertEqual(1, len(members), members)
            self.assertFalse(process_ended(members[0]), group)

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
