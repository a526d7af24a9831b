"""No signal of the gateway's reaches a process that took the id of one of its programs."""
import json
import os
import subprocess

from programs_support import GATEWAY, STEP_TIMEOUT, Folder, handshake

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recycled_id_driver.py")


class RecycledIdTest(Folder):
    """In a pid namespace of its own, where the test chooses the next process's id
    (/proc/sys/kernel/ns_last_pid), an unrelated process in a session of its own asks for the id of a
    program the gateway started, right after that program ended: it must live on, though a group
    of that id had been the gateway's. Skipped where the system refuses the namespace."""

    def run_case(self, case, script):
        rule = {"Name": "program", "Match": {"Resource": "/?program"},
                "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["/bin/sh", "-c", script]}}}
        self.write("rules/program.rule", json.dumps(rule))
        unshare = ["unshare", "--pid", "--fork", "--mount-proc"]
        if os.geteuid() != 0:
            unshare[1:1] = ["--user", "--map-root-user"]
        driver = subprocess.run([*unshare, "python3", DRIVER, case, GATEWAY, self.folder, handshake("program").hex()],
                                capture_output=True, text=True, timeout=3 * STEP_TIMEOUT)
        lines = driver.stdout.strip().splitlines()
        if driver.returncode != 0 and not lines and "unshare" in driver.stderr:
            self.skipTest("no pid namespace here: " + driver.stderr.strip())
        if "ns_last_pid" in driver.stderr and ("Permission denied" in driver.stderr
                                               or "Read-only" in driver.stderr):
            self.skipTest("the next process's id cannot be chosen here: " + driver.stderr.strip().splitlines()[-1])
        self.assertEqual(0, driver.returncode, driver.stdout + driver.stderr)
        return json.loads(lines[-1])

    def test_gateway_whose_parent_ignores_sigchld_holds_its_programs_ids(self):
        # The program notes what it ignores, and ends by itself with its group.
        seen = self.run_case("sigchld", "grep SigIgn /proc/$$/status > program.ignored; echo $$ > program.pid; "
                                        "sleep 0.2")
        # The gateway ignores SIGPIPE alone (bit 13), not the SIGCHLD its parent ignored; its program
        # nothing.
        self.assertEqual(1 << (13 - 1), seen["gateway_ignored"], seen)
        self.assertEqual(0, seen["program_ignored"], seen)
        # Its id is taken by the unrelated process as soon as it is free: only once the gateway has
        # reaped the program, after its group's last signal.
        self.assertTrue(seen["survived"], seen)

    def test_guard_of_a_killed_gateway_leaves_the_id_of_a_group_it_ended_alone(self):
        seen = self.run_case("killed", "grep SigIgn /proc/$$/status > program.ignored; echo $$ > program.pid; "
                                       "sleep 60")
        # Nothing holds the group's id once the guard has ended the group: the unrelated process
        # takes it, and no late signal reaches it.
        self.assertTrue(seen["took_the_id"], seen)
        self.assertTrue(seen["survived"], seen)
