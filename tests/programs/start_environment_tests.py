"""What the gateway takes from the process that starts it: the signals its parent left ignored, and
the processors its control group lets it use."""
import json
import os
import re
import signal
import uuid

from programs_support import (
    NOTE_SIGNALS, Gateway, Folder, STEP_TIMEOUT, wait_until, read, connect, handshake, answer_of)

# One processor's worth of quota, in either hierarchy's units (microseconds of each period).
PERIOD = 100000


def write_file(path, text):
    with open(path, "w") as file:
        file.write(text)


def mount_of(kind, controller):
    """Where the hierarchy of kind ("cgroup2", or "cgroup" holding controller) is mounted, or None."""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            dash = fields.index("-")
            if fields[dash + 1] == kind and (kind == "cgroup2" or controller in fields[dash + 3].split(",")):
                return fields[4]
    return None


class StartEnvironmentTest(Folder):
    """A signal the gateway's parent left ignored stays ignored (nohup keeps the gateway), but for
    SIGCHLD; the programs it starts begin with every signal at its default all the same. The starts
    it runs at once follow the fewer of its processors and its control group's CPU quota."""

    def test_gateway_started_under_nohup_lives_through_a_hangup(self):
        script = NOTE_SIGNALS + "exec sleep 30"
        self.write("rules/wrapped.rule", json.dumps({
            "Name": "wrapped", "Match": {"Resource": "/?wrapped"},
            "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["/bin/sh", "-c", script]}}}))
        self.write("rules/deny.rule", '{"Name": "deny", "Match": {"Resource": "/?deny"}, "Action": '
                   '{"Type": "Reject", "Options": {"ErrorCode": 401, "ErrorDesc": "no"}}}')
        gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logfile", "", "-r", self.path("rules"),
                          prefix=("nohup",))
        self.addCleanup(gateway.stop)
        port = gateway.port()
        gateway.drain()
        with open(f"/proc/{gateway.process.pid}/status") as status:
            ignored = int(re.search(r"SigIgn:\s+([0-9a-f]+)", status.read()).group(1), 16)
        # SIGPIPE the gateway ignores itself; SIGHUP is nohup's.
        self.assertEqual((1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGPIPE - 1)), ignored)
        # The program starts as a shell starts one, nothing ignored: it never listens, and the start
        # ends with the request's deadline or the gateway's stop.
        with connect(port) as waiting:
            waiting.sendall(handshake("wrapped"))
            noted = lambda: [name for name in os.listdir(self.folder) if name.startswith("signals.")
                             and read(self.path(name)).count("\n") == 2]
            self.assertTrue(wait_until(noted, STEP_TIMEOUT), os.listdir(self.folder))
            self.assertEqual("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", read(self.path(noted()[0])))
            gateway.process.send_signal(signal.SIGHUP)
            # Still serving after the hangup: a request sent after it is answered.
            with connect(port) as later:
                later.sendall(handshake("deny"))
                self.assertIn('"code":401', answer_of(later))
            self.assertIsNone(gateway.process.poll())
            code, errors = gateway.interrupt(signal_number=signal.SIGTERM)
        self.assertEqual(0, code, errors + "\n".join(gateway.lines))

    def quota_group(self, kind):
        """A new control group of kind ("v1" or "v2") with a quota of one processor: its folder, or the
        reason it cannot be made here."""
        if kind == "v1":
            mount = mount_of("cgroup", "cpu")
            if not mount:
                return None, "no cgroup v1 hierarchy holds the cpu controller"
        else:
            mount = mount_of("cgroup2", None)
            if not mount:
                return None, "no cgroup v2 hierarchy is mounted"
            if "cpu" not in read(os.path.join(mount, "cgroup.controllers")).split():
                return None, "the cgroup v2 hierarchy offers no cpu controller (it is bound to cgroup v1 here)"
        group = os.path.join(mount, "velmo-test-" + uuid.uuid4().hex[:12])
        try:
            if kind == "v2" and "cpu" not in read(os.path.join(mount, "cgroup.subtree_control")).split():
                write_file(os.path.join(mount, "cgroup.subtree_control"), "+cpu")
                # The machine is left as the test found it, once its group is gone (clean-ups run
                # last first).
                self.addCleanup(write_file, os.path.join(mount, "cgroup.subtree_control"), "-cpu")
            os.mkdir(group)
        except OSError as error:
            return None, f"a control group cannot be made in {mount}: {error}"
        self.addCleanup(self.remove_group, group)
        try:
            if kind == "v1":
                write_file(os.path.join(group, "cpu.cfs_period_us"), str(PERIOD))
                write_file(os.path.join(group, "cpu.cfs_quota_us"), str(PERIOD))
            else:
                write_file(os.path.join(group, "cpu.max"), f"{PERIOD} {PERIOD}")
        except OSError as error:
            return None, f"the quota of {group} cannot be set: {error}"
        return group, None

    @staticmethod
    def remove_group(group):
        # Empty once the gateway it held has ended (the test stops it before its clean-ups end).
        wait_until(lambda: not read(os.path.join(group, "cgroup.procs")).split(), STEP_TIMEOUT)
        os.rmdir(group)

    def test_starts_at_once_follow_a_cpu_quota_below_the_affinity(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("one processor only: a quota of one cannot lie below the affinity")
        two = ",".join(map(str, allowed[:2]))
        for kind in ("v1", "v2"):
            with self.subTest(kind=kind):
                group, reason = self.quota_group(kind)
                if not group:
                    self.skipTest(f"{kind}: {reason}")
                # Joins the group, then runs the gateway on two processors.
                prefix = ("sh", "-c", 'g=$0 c=$1; shift; echo $$ > "$g/cgroup.procs" && exec taskset -c "$c" "$@"',
                          group, two)
                gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logfile", "", prefix=prefix)
                self.addCleanup(gateway.stop)
                line = gateway.read_until("program starts in progress at once")
                self.assertIsNotNone(line, "\n".join(gateway.lines))
                self.assertIn("program starts in progress at once: 2, of them for one client address: 2 (two for "
                              "each processor this process may run on: 1, by its CPU quota of 1 processor; its "
                              "affinity allows 2)", "\n".join(gateway.lines))
                self.assertEqual(0, gateway.interrupt()[0])
