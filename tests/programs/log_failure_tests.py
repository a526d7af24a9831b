"""A log that cannot be written: the gateway serves, refuses and stops as it would with a log."""
import json
import os
import re
import resource
import signal
import socket

from programs_support import STEP_TIMEOUT, Folder, Gateway, answer_of, connect, handshake, read, wait_until

MODEL_STARTED = '{"result":{"encoding":"binary"},"zerb":"1.5"}'


class LogWriteFailureTest(Folder):
    """The log's file system fails every write past the log's end, as a full one does: the file size
    limit of the gateway's process, which the test raises and lowers again from outside (no mount
    needed), with SIGXFSZ ignored so that a write past it fails instead of ending the process."""

    def limit_log(self, pid, size):
        """Writes past size bytes of any file of pid fail from now on (None: never)."""
        soft = resource.RLIM_INFINITY if size is None else size
        resource.prlimit(pid, resource.RLIMIT_FSIZE, (soft, resource.RLIM_INFINITY))

    def requests(self, port):
        """Five "model" requests, each started and handed over, and five "deny" requests, each
        refused with the rule's answer."""
        for resource_name, expected in (("model", MODEL_STARTED), ("deny", "serves no one")):
            for _ in range(5):
                with connect(port) as connection:
                    connection.sendall(handshake(resource_name))
                    self.assertIn(expected, answer_of(connection))
                    connection.shutdown(socket.SHUT_WR)

    def test_log_that_cannot_be_written_never_stops_a_start_a_refusal_or_the_stop(self):
        """Full from its first line: the gateway starts, starts programs, refuses and says so once on
        standard error; once the log can be written, its next line is one naming the lines lost;
        full again, a SIGTERM ends the gateway with status 0 and a second line on standard error."""
        log = self.path("gw.log")
        def log_full_at_once():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))
        config = self.example_config()
        # The programs the gateway starts keep its limits, as a shell's would: the model host lifts
        # the file size limit that stands in for the log's full disk, which is no disk of its own
        # (a sanitizer's runtime writes a file as the host starts).
        self.write("rules/model.rule", json.dumps({
            "Name": "model", "Match": {"Resource": "/?model"},
            "Action": {"Type": "CreateProcess", "Options": {
                "Arguments": ["/usr/bin/prlimit", "--fsize=unlimited", "--", "${ServerPath}/bin/q7rapihost",
                              "--listenuri", "tcp://127.0.0.1:${ListenPort}", "--closetimeout", "30"],
                "Requires": "${ServerPath}/bin/q7rapihost"}}}))
        gateway = Gateway(self.folder, "-c", config, "-l", "tcp://127.0.0.1:0/", "--logfile", log,
                          "-p", self.path("gw.pid"), preexec=log_full_at_once)
        self.addCleanup(gateway.stop)
        port = gateway.port()
        self.requests(port)
        self.assertEqual("", read(log))
        self.limit_log(gateway.process.pid, None)
        with connect(port) as connection:
            connection.sendall(handshake("deny"))
            self.assertIn("serves no one", answer_of(connection))
        self.assertTrue(wait_until(lambda: " for 'deny' (rule 'deny'): refused 401 " in read(log), STEP_TIMEOUT),
                        read(log))
        lines = read(log).splitlines()
        lost = re.fullmatch(r".* \[WARN\] \{[\w.]+\} (\d+) log lines were lost: the log could not be written "
                            r"\(File too large\)", lines[0])
        self.assertIsNotNone(lost, lines)
        # The start's lines, and for each of the ten requests at least its access line.
        self.assertGreater(int(lost.group(1)), 15)
        self.limit_log(gateway.process.pid, os.path.getsize(log))
        with connect(port) as connection:
            connection.sendall(handshake("model"))
            self.assertIn(MODEL_STARTED, answer_of(connection))
        status, err = gateway.interrupt(signal_number=signal.SIGTERM)
        failure = (f"warning: cannot write the log file '{log}': File too large: the gateway goes on without the "
                   "lines, and says how many were lost once it can write again\n")
        self.assertEqual((0, failure * 2), (status, err))
