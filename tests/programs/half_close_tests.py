"""Clients that end their sending before their session begins, through the example gateway: they
can send no call, so no program is started for them, and they are told so."""
import json
import re
import socket

from programs_support import STEP_TIMEOUT, wait_until, children, handshake, answer_of, connect, Folder, Gateway

ENDED_SENDING_TEXT = "the client ended its sending before its session began"
ENDED_SENDING = '{"error":{"code":400,"message":"' + ENDED_SENDING_TEXT + '"},"zerb":"1.5"}'


class HalfCloseTest(Folder):
    def test_clients_that_close_right_after_asking_start_no_program(self):
        """One start at a time for the address: an open client's start of a program that never
        listens holds it. Twenty clients of the address ask for "model" and close at once (which
        TCP shows as an end of their sending), and one asks and ends its sending: none of them gets
        a program, each one's access line says why, and the one still reading reads that. The open
        client then ends its sending during its start: its program is ended, and it is refused
        alike. One program was started in all, and none is left."""
        config = self.example_config()
        self.write("rules/held.rule", json.dumps({
            "Name": "held", "Match": {"Resource": "/?held"},
            "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["/bin/sleep", "600"]}}}))
        gateway = Gateway(self.folder, "-c", config, "-p", self.path("gw.pid"), "-l", "tcp://127.0.0.1:0/",
                          "--max-starts-per-address", "1")
        self.addCleanup(gateway.stop)
        port = gateway.port()
        pid = gateway.process.pid
        held = connect(port)
        self.addCleanup(held.close)
        held.sendall(handshake("held"))
        self.assertTrue(gateway.read_until(r"About to spawn '/bin/sleep'"), "\n".join(gateway.lines))
        self.assertTrue(wait_until(lambda: len(children(pid)) >= 1, STEP_TIMEOUT), children(pid))
        gateway.drain()
        closing = 20
        for _ in range(closing):
            with connect(port) as connection:
                connection.sendall(handshake("model"))
        with connect(port) as connection:
            connection.sendall(handshake("model"))
            connection.shutdown(socket.SHUT_WR)
            self.assertEqual(ENDED_SENDING, answer_of(connection))
        held.shutdown(socket.SHUT_WR)
        self.assertEqual(ENDED_SENDING, answer_of(held))
        self.assertEqual(b"", held.recv(1))
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        self.assertEqual(0, gateway.interrupt()[0])

        lines = gateway.lines
        self.assertEqual(1, sum("About to spawn '" in line for line in lines), "\n".join(lines))
        refused = re.compile(r"from tcp://127\.0\.0\.1:\d+ for '(model|held)' \(rule '(model|held)'\): refused 400 '"
                             + ENDED_SENDING_TEXT + r"'(, not delivered)? in \d+ ms$")
        self.assertEqual(closing + 2, sum(bool(refused.search(line)) for line in lines), "\n".join(lines))
