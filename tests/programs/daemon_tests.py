"""The gateway as a service: its daemon start and pid file, and the example systemd unit."""
import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys

from programs_support import (
    EXAMPLES, GATEWAY, STEP_TIMEOUT, run, wait_until, read, started_in, running_in, Gateway, Folder,
    make_certificate, process_ended)


class GatewayDaemonTest(Folder):
    def daemon(self, pidfile, listen="tcp://127.0.0.1:0/"):
        """-D with a log file; the command's result, the log's path."""
        log = self.path("gw.log")
        result = run([GATEWAY, "-D", "-l", listen, "--logfile", log, "-p", pidfile, "-r",
                      os.path.join(EXAMPLES, "rules")], cwd=self.folder)
        self.addCleanup(self.kill_daemon)
        return result, log

    def kill_daemon(self):
        pid = self.find_daemon()
        if pid:
            os.kill(pid, signal.SIGKILL)

    def find_daemon(self):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        args = cmdline.read().split(b"\0")
                except OSError:
                    continue
                if args[0] == GATEWAY.encode() and self.folder.encode() in b" ".join(args):
                    return int(entry)
        return None

    def stop_daemon(self, pid, log):
        os.kill(pid, signal.SIGINT)
        self.assertTrue(wait_until(lambda: process_ended(pid), STEP_TIMEOUT))
        with open(log) as text:
            self.assertIn("VELMO SDK Server has terminated with exitcode 0", text.read())
        os.remove(log)

    def test_command_returns_once_the_start_is_decided(self):
        """-D returns 0 only once the gateway listens, its pid file written; a start that fails is
        its error line and status 1, with nothing left running."""
        pidfile = self.path("gw.pid")
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        self.assertIn("listening on", read(log))
        self.assertEqual(str(self.find_daemon()), read(pidfile))
        # The log is a file: the command says where the system's port is.
        port = int(re.fullmatch(r"listening on 'tcp://[^:]+:(\d+)/?'\n", result.stdout).group(1))
        socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT).close()
        self.stop_daemon(int(read(pidfile)), log)
        self.assertFalse(os.path.exists(pidfile))

        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result, log = self.daemon(pidfile, listen=f"tcp://127.0.0.1:{port}/")
        self.assertEqual(1, result.returncode)
        self.assertRegex(result.stderr, rf"^error: the gateway could not start: [^\n]*{port}[^\n]*\n$")
        self.assertIsNone(self.find_daemon())
        self.assertFalse(os.path.exists(pidfile))

    def test_pid_file_held_by_a_running_gateway_refuses_every_other_start(self):
        """A second start on a running gateway's pid file binds nothing and removes nothing, whatever
        else it is given; only an error the gateway finds before it looks at its pid file is
        reported as itself."""
        pidfile = self.path("gw.pid")
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        first = int(read(pidfile))
        port = int(re.fullmatch(r"listening on 'tcp://[^:]+:(\d+)/?'\n", result.stdout).group(1))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            free = probe.getsockname()[1]
        self.write("broken/broken.rule", "{ not json")
        certificate, _, _ = make_certificate(self.folder)
        held = f"error: the pid file '{pidfile}' is held by the running daemon {first}\n"
        unopenable = self.path("missing", "gw.log")
        log_of_its_own = ["--logfile", self.path("second.log")]
        cases = (
            ("the same port", ["-l", f"tcp://127.0.0.1:{port}/", "-r", os.path.join(EXAMPLES, "rules"),
                               *log_of_its_own], held),
            ("another port", ["-l", f"tcp://127.0.0.1:{free}/", *log_of_its_own], held),
            ("a bad rule file", ["-l", "tcp://127.0.0.1:0/", "-r", self.path("broken"), *log_of_its_own], held),
            ("a certificate without its key",
             ["-l", "ssl://127.0.0.1:0/", "--listen-options", f"CertificateFile={certificate}", *log_of_its_own],
             held),
            ("an unopenable log", ["-l", "tcp://127.0.0.1:0/", "--logfile", unopenable],
             f"error: cannot open log file '{unopenable}': its folder '{os.path.dirname(unopenable)}' does not exist "
             "(the gateway makes no folder)\n"),
        )
        for name, args, expected in cases:
            with self.subTest(name):
                second = run([GATEWAY, "-D", "-p", pidfile, *args], cwd=self.folder)
                self.assertEqual((1, expected), (second.returncode, second.stderr))
                self.assertEqual(str(first), read(pidfile))
                self.assertFalse(process_ended(first))
                self.assertEqual([], started_in(self.folder, [first]))
                self.assertNotIn("listening on", read(self.path("second.log")))
        socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT).close()
        # The pid file stops the gateway that holds it, which removes it.
        self.stop_daemon(first, log)
        self.assertFalse(os.path.exists(pidfile))

    def test_pid_file_of_a_killed_gateway_is_taken_over(self):
        pidfile = self.path("gw.pid")
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        killed = int(read(pidfile))
        os.kill(killed, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: process_ended(killed), STEP_TIMEOUT))
        # Left behind, its lock gone with the gateway.
        self.assertEqual(str(killed), read(pidfile))
        os.remove(log)
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        taken = int(read(pidfile))
        self.assertNotEqual(killed, taken)
        self.assertEqual(taken, self.find_daemon())
        self.stop_daemon(taken, log)
        self.assertFalse(os.path.exists(pidfile))

    def test_daemon_whose_program_file_was_replaced_still_holds_its_pid_file(self):
        """An upgrade in place writes a new program file over the one a daemon runs: a second start on
        its pid file names the running daemon, as before the upgrade."""
        installed = self.path("opt", "bin", "velmosdksrv")
        os.makedirs(os.path.dirname(installed))
        os.symlink(os.path.join(os.path.dirname(os.path.dirname(GATEWAY)), "lib"), self.path("opt", "lib"))
        shutil.copy2(GATEWAY, installed)
        pidfile = self.path("gw.pid")
        # A rule that starts nothing: no model host lies beside the copy.
        os.makedirs(self.path("rules"))
        shutil.copy(os.path.join(EXAMPLES, "rules", "deny.rule"), self.path("rules"))
        start = [installed, "-D", "-l", "tcp://127.0.0.1:0/", "-r", self.path("rules"), "-p", pidfile]
        result = run([*start, "--logfile", self.path("gw.log")], cwd=self.folder)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        daemon = int(read(pidfile))
        # As a package manager upgrades: the new file written beside the old one, then renamed over it.
        shutil.copy2(GATEWAY, installed + ".new")
        os.replace(installed + ".new", installed)
        second = run([*start, "--logfile", self.path("second.log")], cwd=self.folder)
        self.assertEqual((1, f"error: the pid file '{pidfile}' is held by the running daemon {daemon}\n"),
                         (second.returncode, second.stderr))
        self.assertEqual(str(daemon), read(pidfile))
        self.assertFalse(process_ended(daemon))
        os.kill(daemon, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: process_ended(daemon), STEP_TIMEOUT))
        self.assertFalse(os.path.exists(pidfile))

    def test_pid_file_that_cannot_be_written_is_named_and_the_gateway_runs(self):
        target = self.write("precious", "keep\n")
        os.symlink(target, self.path("gw.pid"))
        for pidfile, reason in ((self.path("missing", "gw.pid"), "No such file or directory"),
                                (self.path("gw.pid"), "it is a symbolic link")):
            with self.subTest(pidfile=pidfile):
                result, log = self.daemon(pidfile)
                self.assertEqual((0, f"warning: cannot write the pid file '{pidfile}': {reason}\n"),
                                 (result.returncode, result.stderr))
                pid = self.find_daemon()
                self.assertIsNotNone(pid)
                self.stop_daemon(pid, log)
        self.assertEqual("keep\n", read(target))
        self.assertTrue(os.path.islink(self.path("gw.pid")))

    def test_pid_path_that_is_another_file_ends_the_start_untouched(self):
        """-p naming the configuration, a rule file, the log or a file of text: status 1, one error
        line that names it, nothing started, and the file as it was (the log is refused as the pid
        file before a line is written)."""
        config = self.example_config()
        rule = self.path("rules", "model.rule")
        log = self.write("old.log", "a line of an earlier run\n")
        notes = self.write("notes.txt", "keep me\n")
        other_log = self.path("gw.log")
        refused = "error: the pid file '{}' {}: it is left as it is\n"
        cases = (
            ("the configuration", config, other_log, config, refused.format(config, f"is the configuration file '{config}'")),
            ("the configuration by another path", self.path("rules", "..", "velmosdksrv.cfg"), other_log, config,
             refused.format(self.path("rules", "..", "velmosdksrv.cfg"), f"is the configuration file '{config}'")),
            ("a rule file", rule, other_log, rule, refused.format(rule, f"is the rule file '{rule}'")),
            ("the log file", log, log, log, f"error: the log file '{log}' is the pid file '{log}': it is left as it is\n"),
            ("a file of text", notes, other_log, notes,
             refused.format(notes, "holds something other than a process id (it is no pid file)")),
        )
        for name, pidfile, logfile, named, expected in cases:
            with self.subTest(name):
                before = read(named)
                result = run([GATEWAY, "-D", "-c", config, "-l", "tcp://127.0.0.1:0/", "--logfile", logfile,
                              "-p", pidfile], cwd=self.folder)
                self.assertEqual((1, expected), (result.returncode, result.stderr))
                self.assertEqual([], running_in(self.folder))
                self.assertEqual(before, read(named))

    def test_pid_file_named_as_a_rule_in_the_rule_folder_is_refused_before_it_is_made(self):
        """A pid file that would be read as a rule once made ends the start, by any spelling of the
        rule folder; one that is a rule file already is named as such (above). A name that the rule
        loader passes over (one starting with '.') is a pid file like any other."""
        config = self.example_config()
        for pidfile in (self.path("rules", "gw.rule"), self.path("rules", "..", "rules", "gw.rule")):
            with self.subTest(pidfile=pidfile):
                result = run([GATEWAY, "-D", "-c", config, "-l", "tcp://127.0.0.1:0/", "--logfile", self.path("gw.log"),
                              "-p", pidfile], cwd=self.folder)
                self.assertEqual((1, f"error: the pid file '{pidfile}' is in the rule folder '{self.path('rules')}' "
                                     "with a rule file's name (ending in '.rule'), so it would be read as a rule: "
                                     "name it otherwise\n"), (result.returncode, result.stderr))
                self.assertFalse(os.path.exists(pidfile))
                self.assertEqual([], running_in(self.folder))
        pidfile = self.path("rules", ".gw.rule")
        result = run([GATEWAY, "-D", "-c", config, "-l", "tcp://127.0.0.1:0/", "--logfile", self.path("gw.log"),
                      "-p", pidfile], cwd=self.folder)
        self.addCleanup(self.kill_daemon)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        self.stop_daemon(int(read(pidfile)), self.path("gw.log"))
        self.assertFalse(os.path.exists(pidfile))

    def test_pid_file_holding_an_id_with_its_line_end_is_taken_over(self):
        pidfile = self.write("gw.pid", "4711\n")
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        pid = self.find_daemon()
        self.assertEqual(str(pid), read(pidfile))
        self.stop_daemon(pid, log)
        self.assertFalse(os.path.exists(pidfile))

    def test_lock_held_by_a_process_that_is_no_gateway_is_named_so(self):
        """A pid file that this test (no gateway) locks, empty or naming this test's process."""
        for content in ("", f"{os.getpid()}\n"):
            with self.subTest(content=content):
                pidfile = self.write("gw.pid", content)
                with open(pidfile) as held:
                    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    result, _ = self.daemon(pidfile)
                self.assertEqual((1, f"error: the pid file '{pidfile}' is locked by another process, which is "
                                     "no daemon of this program: it is left as it is\n"),
                                 (result.returncode, result.stderr))
                self.assertEqual(content, read(pidfile))
                self.assertEqual([], running_in(self.folder))

    def test_daemon_killed_while_starting_is_named(self):
        """SIGKILL to the daemon held at its first listen: the waiting command exits 1 with one line
        that names the daemon and the signal, and the pid file it had made is gone."""
        pidfile = self.path("gw.pid")
        marker = self.path("held")
        environment = dict(os.environ, LD_PRELOAD=os.environ["VELMO_HELD_LISTEN_LIBRARY"],
                           VELMO_HELD_LISTEN=marker)
        # The preloaded library comes before a sanitizer's runtime, which would otherwise refuse it.
        environment["ASAN_OPTIONS"] = ":".join(
            option for option in (os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if option)
        command = subprocess.Popen([GATEWAY, "-D", "-l", "tcp://127.0.0.1:0/", "--logfile", self.path("gw.log"),
                                    "-p", pidfile, "-r", os.path.join(EXAMPLES, "rules")], cwd=self.folder,
                                   env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.kill_daemon)
        try:
            self.assertTrue(wait_until(lambda: os.path.exists(marker), STEP_TIMEOUT))
            daemon = int(read(marker))
            # Held by the start, empty until the start succeeds.
            self.assertEqual("", read(pidfile))
            os.kill(daemon, signal.SIGKILL)
            out, err = command.communicate(timeout=STEP_TIMEOUT)
        finally:
            command.kill()
            command.wait()
        self.assertEqual((1, f"error: the starting daemon {daemon} ended before its start was decided: "
                             "killed by signal 9 (SIGKILL)\n", ""), (command.returncode, err, out))
        self.assertTrue(process_ended(daemon))
        self.assertFalse(os.path.exists(pidfile))

    def test_daemon_without_a_log_file_says_where_its_lines_go(self):
        pidfile = self.path("gw.pid")
        result = run([GATEWAY, "-D", "-l", "tcp://127.0.0.1:0/", "--logfile", "", "-p", pidfile, "-r",
                      os.path.join(EXAMPLES, "rules")], cwd=self.folder)
        self.addCleanup(self.kill_daemon)
        self.assertEqual(0, result.returncode)
        self.assertEqual("warning: no log file is given (--logfile, or logfile in the configuration file, is empty): "
                         "once started, the daemon's log lines, access lines included, go nowhere; name a log file "
                         "there to keep them\n", result.stderr)
        pid = int(read(pidfile))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: process_ended(pid), STEP_TIMEOUT))
        self.assertFalse(os.path.exists(pidfile))

    def test_daemon_whose_log_configuration_writes_to_the_console_alone_is_warned(self):
        """A --logconfig whose appenders all write to the console loses the daemon's lines as an empty
        log file does: its start says so; one that writes a file as well is not warned."""
        def log_config(name, appenders):
            return self.write(name, '<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">' +
                              "".join(f'<appender name="{name}" class="org.apache.log4j.{kind}Appender">'
                                      f'<param name="File" value="{self.path("gw.log")}"/>'
                                      '<layout class="org.apache.log4j.PatternLayout"/></appender>'
                                      for name, kind in appenders) +
                              '<root><level value="info"/>' +
                              "".join(f'<appender-ref ref="{name}"/>' for name, _ in appenders) +
                              '</root></log4j:configuration>\n')
        console = log_config("console.xml", [("c", "Console")])
        cases = ((console, f"warning: the logger configuration file '{console}' writes to the console alone: once "
                           "started, the daemon's log lines, access lines included, go nowhere; name a log file there "
                           "to keep them\n"),
                 (log_config("both.xml", [("c", "Console"), ("f", "File")]), ""))
        pidfile = self.path("gw.pid")
        for config, expected in cases:
            with self.subTest(config=os.path.basename(config)):
                result = run([GATEWAY, "-D", "-l", "tcp://127.0.0.1:0/", "--logconfig", config, "-p", pidfile, "-r",
                              os.path.join(EXAMPLES, "rules")], cwd=self.folder)
                self.addCleanup(self.kill_daemon)
                self.assertEqual((0, expected), (result.returncode, result.stderr))
                pid = int(read(pidfile))
                os.kill(pid, signal.SIGTERM)
                self.assertTrue(wait_until(lambda: process_ended(pid), STEP_TIMEOUT))
                self.assertFalse(os.path.exists(pidfile))


class ExampleServiceUnitTest(Folder):
    """examples/velmosdksrv.service: a unit systemd accepts, whose command line runs the gateway in
    the console and stops it in order on systemd's signal."""

    def unit(self):
        with open(os.path.join(EXAMPLES, "velmosdksrv.service")) as unit:
            text = unit.read()
        service = {}
        section = None
        for line in text.splitlines():
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif line and not line.startswith("#"):
                key, value = line.split("=", 1)
                service[(section, key)] = value
        return text, service

    def test_unit_verifies_and_its_command_line_stops_in_order(self):
        text, service = self.unit()
        self.assertEqual("velmo", service[("Service", "User")])
        self.assertEqual("on-failure", service[("Service", "Restart")])
        self.assertGreaterEqual(int(service[("Service", "LimitNOFILE")]), 4096)
        installed, *args = service[("Service", "ExecStart")].split()
        self.assertEqual("velmosdksrv", os.path.basename(installed))
        self.assertIn("--console", args)
        self.assertFalse({"-D", "--daemon"} & set(args), args)
        # Checked with the program of this build in place of the installed one.
        local = self.write("velmosdksrv.service", text.replace(installed, GATEWAY))
        analyze = shutil.which("systemd-analyze")
        if analyze:
            verified = run([analyze, "verify", local], cwd=self.folder)
            self.assertEqual((0, ""), (verified.returncode, verified.stderr))
        else:
            print("systemd-analyze is not installed: the unit is not verified by systemd", file=sys.stderr)

        # The command line with the example configuration, which listens on a port of its own.
        installed_config = args[args.index("-c") + 1]
        config = self.example_config()
        gateway = Gateway(self.folder, *[config if arg == installed_config else arg for arg in args],
                          "-l", "tcp://127.0.0.1:0/")
        self.addCleanup(gateway.stop)
        gateway.port()
        self.assertEqual((0, ""), gateway.interrupt(signal_number=signal.SIGTERM))
        self.assertTrue(gateway.lines[-1].endswith("VELMO SDK Server has terminated with exitcode 0"), gateway.lines)
