"""A request's 15 s, from its connection's accept, under a burst of starts: every client is answered
by then, none is told "accepted" after it, and nothing started for it is left."""
import json
import os
import re
import selectors
import time

from programs_support import BIN, STEP_TIMEOUT, wait_until, connect, handshake, started_in, Folder

DEADLINE_REFUSAL = json.dumps({"error": {"code": 400, "message": "Unable to connect to process"}, "zerb": "1.5"},
                              separators=(",", ":"))
# The gateway's deadline, and what a client waits for its answer beyond it however slow the machine.
DEADLINE_S = 15.0
ANSWER_WAIT_S = DEADLINE_S + 45.0


def answers_of(connections):
    """Each connection's answer (one JSON object, or what came before its end, or None when nothing
    came in ANSWER_WAIT_S), read side by side."""
    answers = [None] * len(connections)
    with selectors.DefaultSelector() as selector:
        for index, connection in enumerate(connections):
            connection.setblocking(False)
            selector.register(connection, selectors.EVENT_READ, [index, b""])
        until = time.monotonic() + ANSWER_WAIT_S
        while selector.get_map() and time.monotonic() < until:
            for key, _ in selector.select(timeout=max(0.0, until - time.monotonic())):
                index, received = key.data
                try:
                    chunk = key.fileobj.recv(4096)
                except OSError:
                    chunk = b""
                key.data[1] = received = received + chunk
                text = received.decode(errors="replace")
                try:
                    json.JSONDecoder().raw_decode(text)
                except ValueError:
                    if chunk:
                        continue
                answers[index] = text
                selector.unregister(key.fileobj)
    return answers


class DeadlineTest(Folder):
    def test_burst_of_hand_overs_that_never_end_is_answered_at_the_deadline_and_leaves_nothing(self):
        """Every start at once (--max-starts 1024, 64 for an address), and a burst of clients from
        four addresses, more than the threads that run the starts' steps, each asking for a program
        that takes the gateway's connection and never answers it: every client is told 400 "Unable
        to connect to process", none "accepted", each program is ended (the deadline's INFO line, or
        the start's own end), and nothing the gateway started is left while it still runs."""
        cued = os.environ.get("VELMO_CUED_HOST") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_cued_host")
        os.makedirs(self.path("silent"))
        self.write("rules/silent.rule", json.dumps(
            {"Name": "silent", "Match": {"Resource": "/?silent"},
             "Action": {"Type": "CreateProcess",
                        "Options": {"Arguments": [cued, self.path("silent"), "${ListenPort}"]}}}))
        gateway = self.gateway("-r", self.path("rules"), "--max-starts", "1024", "--max-starts-per-address", "64")
        port = gateway.port()
        gateway.drain()
        pid = gateway.process.pid
        clients = []
        for index in range(40):
            connection = connect(port, f"127.0.0.{2 + index % 4}")
            self.addCleanup(connection.close)
            connection.sendall(handshake("silent"))
            clients.append(connection)
        began = time.monotonic()
        answers = answers_of(clients)
        took = time.monotonic() - began
        self.assertEqual([DEADLINE_REFUSAL] * len(clients), answers, f"{took:.1f} s\n" + "\n".join(gateway.lines))
        # Each start given up at the deadline ends its program at once; one given up otherwise did so
        # before its answer.
        self.assertTrue(wait_until(lambda: not started_in(self.folder, [pid]), STEP_TIMEOUT),
                        started_in(self.folder, [pid]))
        self.assertEqual(0, gateway.interrupt()[0])
        lines = gateway.lines
        self.assertEqual([], [line for line in lines if ": accepted '" in line])
        self.assertTrue(any("the request's deadline has passed" in line for line in lines), "\n".join(lines))
        refused = re.compile(r"from tcp://127\.0\.0\.[2-5]:\d+ for 'silent' \(rule 'silent'(?:, process \d+ on port "
                             r"\d+)?\): refused 400 'Unable to connect to process'( after its deadline)? in \d+ ms$")
        self.assertEqual(len(clients), sum(bool(refused.search(line)) for line in lines), "\n".join(lines))
