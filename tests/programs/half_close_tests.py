"""Clients that end their sending before their session begins, through the example gateway: they
can send no call, so no program is started for them, and they are told so."""
import json
import os
import re
import socket
import ssl
import struct

from programs_support import (
    BIN, STEP_TIMEOUT, WEBSOCKET_CLOSE, wait_until, children, handshake, answer_of, connect, make_certificate,
    listen_options, logged_port, read, started_in, upgrade_to_websocket, websocket_answer, websocket_frame, websocket_frames, Folder,
    Gateway, HalfClosingClient)

ENDED_SENDING_TEXT = "the client ended its sending before its session began"
ENDED_SENDING = '{"error":{"code":400,"message":"' + ENDED_SENDING_TEXT + '"},"zerb":"1.5"}'


def ended_sending_refusals(lines, resources, rules):
    """How each access line that refused a request for one of resources, decided by one of rules (both
    regular expressions, the rule's notes followed by the program it ended, if any), as a client
    that ended its sending ended: None when the refusal was written, ", not delivered" when it
    could not be."""
    refusal = re.compile(r"from (?:tcp|ssl)://127\.0\.0\.1:\d+ for '(?:" + resources + r")' \(rule '(?:" + rules
                         + r")'(?:, process \d+ on port \d+)?\): refused 400 '" + re.escape(ENDED_SENDING_TEXT)
                         + r"'(, not delivered)? in \d+ ms$")
    return [match.group(1) for match in map(refusal.search, lines) if match]


HELD_RULE = json.dumps({"Name": "held", "Match": {"Resource": "/?held"},
                        "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["/bin/sleep", "600"]}}})


# The ways a client ends during its hand-over: its scheme, its end, what it reads (the WebSocket frames
# over "ws" and "wss"; None: it reads nothing), and its access line's end when the program answers.
HAND_OVER_REFUSED = [(2, ENDED_SENDING.encode()), (8, b"\x03\xe8close")]
HAND_OVER_ENDS = [("ws", "close frame", [(8, b"\x03\xe8")], ", not delivered"),
                  ("wss", "close frame and notification", [(8, b"\x03\xe8")], ", not delivered"),
                  ("wss", "close notification", HAND_OVER_REFUSED, None),
                  ("ssl", "close notification", ENDED_SENDING.encode(), None),
                  ("tcp", "end of stream", ENDED_SENDING.encode(), None),
                  ("tcp", "reset", None, "the client had gone")]


class HalfCloseTest(Folder):
    def hold_start(self, gateway, port):
        """An open client's request on port for "held", whose program has started and never
        listens; from then on the gateway's lines are read as they come. The client's connection."""
        held = connect(port)
        self.addCleanup(held.close)
        held.sendall(handshake("held"))
        self.assertTrue(gateway.read_until(r"About to spawn '/bin/sleep'"), "\n".join(gateway.lines))
        pid = gateway.process.pid
        self.assertTrue(wait_until(lambda: len(children(pid)) >= 1, STEP_TIMEOUT), children(pid))
        gateway.drain()
        return held

    def test_clients_that_close_right_after_asking_start_no_program(self):
        """One start at a time for the address: an open client's start of a program that never
        listens holds it. Twenty clients of the address ask for "model" and close at once (which
        TCP shows as an end of their sending), and one asks and ends its sending: none of them gets
        a program, each one's access line says why, and the one still reading reads that. The open
        client then ends its sending during its start: its program is ended, and it is refused
        alike. One program was started in all, and none is left."""
        config = self.example_config()
        self.write("rules/held.rule", HELD_RULE)
        gateway = Gateway(self.folder, "-c", config, "-p", self.path("gw.pid"), "-l", "tcp://127.0.0.1:0/",
                          "--max-starts-per-address", "1")
        self.addCleanup(gateway.stop)
        port = gateway.port()
        pid = gateway.process.pid
        held = self.hold_start(gateway, port)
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
        self.assertEqual(closing + 2, len(ended_sending_refusals(lines, "model|held", "model|held")), "\n".join(lines))

    def test_websocket_clients_that_close_right_after_asking_start_no_program(self):
        """As above, over "ws" and "wss": behind an open client's start of a program that never
        listens, clients of its address ask for "model" and end their sending in each way a
        WebSocket client does. A close frame, in the same write as the request or right behind it,
        ends both directions: it is answered, and the client's refusal is recorded as not
        delivered. The end of the stream below without one (over "wss" also a close notification
        alone) ends the sending only: the client reads its refusal, then the gateway's close frame
        and its end. None of them gets a program. A client that ends the stream below once handed
        over has that end passed on to its program, which ends its side: the client reads the
        gateway's close frame and its end. Two programs were started in all, and none is left."""
        certificate, key, phrase = make_certificate(self.folder)
        config = self.example_config(listen_options(certificate, key, phrase))
        self.write("rules/held.rule", HELD_RULE)
        gateway = Gateway(self.folder, "-c", config, "-p", self.path("gw.pid"), "-l", "tcp://127.0.0.1:0/",
                          "-l", "ws://127.0.0.1:0/", "-l", "wss://127.0.0.1:0/", "--max-starts-per-address", "1")
        self.addCleanup(gateway.stop)
        ports = {"tcp": gateway.port(), "ws": gateway.port("http"), "wss": gateway.port("https")}
        pid = gateway.process.pid
        held = self.hold_start(gateway, ports["tcp"])
        request = websocket_frame(handshake(""))
        closed = [(8, b"\x03\xe8")]
        refused = [(2, ENDED_SENDING.encode()), (8, b"\x03\xe8close")]
        cases = [("ws", "close frame with the request", closed), ("ws", "close frame behind the request", closed),
                 ("ws", "end of the stream", refused), ("wss", "close frame with the request", closed),
                 ("wss", "close notification", refused), ("wss", "end of the stream", refused)]
        for scheme, ending, expected in cases:
            with self.subTest(scheme=scheme, ending=ending):
                secure = (certificate, ssl.TLSVersion.TLSv1_3) if scheme == "wss" else ()
                with HalfClosingClient(ports[scheme], *secure) as client:
                    head = upgrade_to_websocket(client, "model")
                    self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
                    if ending == "close frame with the request":
                        client.send(request + WEBSOCKET_CLOSE)
                    else:
                        client.send(request)
                        if ending == "close frame behind the request":
                            client.send(WEBSOCKET_CLOSE)
                        else:
                            client.end_sending(notify=ending == "close notification")
                    received, orderly = client.read_to_end()
                    self.assertEqual((expected, True), (websocket_frames(received), orderly))
        held.shutdown(socket.SHUT_WR)
        self.assertEqual(ENDED_SENDING, answer_of(held))
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        with HalfClosingClient(ports["ws"]) as client:
            self.assertTrue(upgrade_to_websocket(client, "model").startswith(b"HTTP/1.1 101 "))
            client.send(request)
            received = b""
            while not websocket_frames(received):
                chunk = client.recv(4096)
                self.assertTrue(chunk, received)
                received += chunk
            self.assertEqual([(2, b'{"result":{"encoding":"binary"},"zerb":"1.5"}')], websocket_frames(received))
            client.end_sending()
            received, orderly = client.read_to_end()
            self.assertEqual(([(8, b"\x03\xe8close")], True), (websocket_frames(received), orderly))
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        self.assertEqual(0, gateway.interrupt()[0])

        lines = gateway.lines
        self.assertEqual(2, sum("About to spawn '" in line for line in lines), "\n".join(lines))
        self.assertEqual(sorted([", not delivered"] * 3 + [None] * 3, key=str),
                         sorted(ended_sending_refusals(lines, "/model", "model"), key=str), "\n".join(lines))

    def test_wss_clients_that_close_right_after_asking_cost_no_error_line(self):
        """WebSocket clients over TLS that close right after asking, with or without a close frame
        behind their request, then a close notification and the end of their socket, for a request
        refused at once ("deny") and for one that would start a program ("model"): the answers and
        close frames written to them fail, which is their doing, not the gateway's, so no ERROR line
        is written; nor is a write offered to TLS again after one failed (OpenSSL would refuse it as
        a "bad length"). No program is started, and the gateway still serves the next client."""
        certificate, key, phrase = make_certificate(self.folder)
        log = self.path("gw.log")
        gateway = Gateway(self.folder, "-c", self.example_config(listen_options(certificate, key, phrase)),
                          "-l", "wss://127.0.0.1:0/", "--logfile", log, "-p", self.path("gw.pid"))
        self.addCleanup(gateway.stop)
        port = logged_port(log, "https")
        cases = [(resource, closing) for resource in ("deny", "model") for closing in (b"", WEBSOCKET_CLOSE)]
        for resource, closing in cases * 5:
            with HalfClosingClient(port, certificate) as client:
                self.assertTrue(upgrade_to_websocket(client, resource).startswith(b"HTTP/1.1 101 "))
                client.send_and_end(websocket_frame(handshake("")) + closing, notify=True)
        with HalfClosingClient(port, certificate) as client:
            self.assertTrue(upgrade_to_websocket(client, "deny").startswith(b"HTTP/1.1 101 "))
            client.send(websocket_frame(handshake("")))
            self.assertIn("serves no one", websocket_answer(client))
        answered = re.compile(r" for '/(deny|model)' \(rule '(deny|model)'\): ")
        self.assertTrue(wait_until(lambda: len(answered.findall(read(log))) == len(cases) * 5 + 1, STEP_TIMEOUT),
                        read(log))
        self.assertEqual(0, gateway.interrupt()[0])
        lines = read(log).splitlines()
        self.assertEqual([], [line for line in lines if " [ERROR] " in line or "bad length" in line])
        self.assertEqual(0, sum("About to spawn '" in line for line in lines), "\n".join(lines))

    def test_requests_past_what_the_reactor_decides_are_answered_to_clients_that_end_their_sending(self):
        """A rule whose match can backtrack, first of the example's rules and able to match any
        resource, leaves every request's decision to a resolve task. Clients over "tcp", "ssl" and
        "ws" send their request with the end of their sending right behind it (the end of the stream,
        over "ssl" a close notification): one asking for what a rule refuses, the backtracking one
        or the next, reads that rule's refusal, one asking for what no rule matches reads 404, and
        one asking for "model" reads that it ended its sending before its session began. Nothing is
        started."""
        certificate, key, phrase = make_certificate(self.folder)
        config = self.example_config(listen_options(certificate, key, phrase))
        self.write("rules/backtracks.rule", json.dumps(
            {"Name": "backtracks", "Match": {"Resource": "/?(a+)+b|/?slow"},
             "Action": {"Type": "Reject", "Options": {"ErrorCode": 403, "ErrorDesc": "backtracked"}}}))
        gateway = Gateway(self.folder, "-c", config, "-p", self.path("gw.pid"), "-l", "tcp://127.0.0.1:0/",
                          "-l", "ssl://127.0.0.1:0/", "-l", "ws://127.0.0.1:0/")
        self.addCleanup(gateway.stop)
        ports = {"tcp": gateway.port(), "ssl": gateway.port("ssl"), "ws": gateway.port("http")}
        pid = gateway.process.pid

        def refusal(code, text):
            return json.dumps({"error": {"code": code, "message": text}, "zerb": "1.5"}, separators=(",", ":"))

        answers = {"aab": refusal(403, "backtracked"),
                   "deny": refusal(401, "the example gateway serves no one at 'deny'"),
                   "none": refusal(404, "resource not found"), "model": ENDED_SENDING}
        for scheme in ports:
            for resource, expected in answers.items():
                with self.subTest(scheme=scheme, resource=resource):
                    secure = (certificate, ssl.TLSVersion.TLSv1_3) if scheme == "ssl" else ()
                    with HalfClosingClient(ports[scheme], *secure) as client:
                        if scheme == "ws":
                            self.assertTrue(upgrade_to_websocket(client, resource).startswith(b"HTTP/1.1 101 "))
                            client.send_and_end(websocket_frame(handshake("")))
                        else:
                            client.send_and_end(handshake(resource), notify=scheme == "ssl")
                        received, orderly = client.read_to_end()
                        if scheme == "ws":
                            self.assertEqual(([(2, expected.encode()), (8, b"\x03\xe8close")], True),
                                             (websocket_frames(received), orderly))
                        else:
                            self.assertEqual((expected.encode(), True), (received, orderly))
        self.assertEqual([], children(pid))
        self.assertEqual(0, gateway.interrupt()[0])

        lines = gateway.lines
        self.assertEqual(0, sum("About to spawn '" in line for line in lines), "\n".join(lines))
        self.assertEqual([None] * len(ports), ended_sending_refusals(lines, "/?model", "model"), "\n".join(lines))

    def test_an_end_during_the_hand_over_ends_its_program_at_once(self):
        """A client that ends while its program is being handed over, once the program has taken the
        gateway's connection and before it answers, can use no session: the gateway gives that
        connection up as soon as it reads the client's end, and the program and what it started end
        at once, killed with their group rather than left to give up by themselves. The program here
        never answers, so nothing but the client's end can end the hand-over before the request's
        deadline (whose line would say so) or the connection's own time (whose line would blame the
        program). Each client ends in its way: a WebSocket close frame over "ws", and over "wss"
        with a TLS close notification behind it; a TLS close notification alone over "wss" and
        "ssl"; the end of the stream and a reset over "tcp". A client still reading is refused as
        one that ended its sending, at once; one that reset is recorded as gone. Nothing the gateway
        started is left."""
        certificate, key, phrase = make_certificate(self.folder)
        config = self.example_config(listen_options(certificate, key, phrase))
        cued = os.environ.get("VELMO_CUED_HOST") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_cued_host")
        self.write("rules/cued.rule", json.dumps(
            {"Name": "cued", "Match": {"Resource": "/?cued/(?<case>[0-9]+)"},
             "Action": {"Type": "CreateProcess",
                        "Options": {"Arguments": [cued, self.path("cases") + "/${case}", "${ListenPort}"]}}}))
        # Every level: the handshake's line of a client's end (DEBUG) says when the gateway has seen it.
        gateway = Gateway(self.folder, "-c", config, "-p", self.path("gw.pid"), "-l", "tcp://127.0.0.1:0/",
                          "-l", "ssl://127.0.0.1:0/", "-l", "ws://127.0.0.1:0/", "-l", "wss://127.0.0.1:0/",
                          "--verbose")
        self.addCleanup(gateway.stop)
        ports = {"tcp": gateway.port(), "ssl": gateway.port("ssl"), "ws": gateway.port("http"),
                 "wss": gateway.port("https")}
        gateway.drain()
        pid = gateway.process.pid
        half_closed = "the peer has ended its sending; its answer still goes to it"
        reset = "not handling result: -4 : 'socket closed due to error'"
        for number, (scheme, ending, expected, _) in enumerate(HAND_OVER_ENDS):
            with self.subTest(scheme=scheme, ending=ending):
                case = self.path("cases", str(number))
                os.makedirs(case)
                secure = (certificate, ssl.TLSVersion.TLSv1_3) if scheme in ("ssl", "wss") else ()
                with HalfClosingClient(ports[scheme], *secure) as client:
                    if scheme in ("ws", "wss"):
                        self.assertTrue(upgrade_to_websocket(client, f"cued/{number}").startswith(b"HTTP/1.1 101 "))
                        client.send(websocket_frame(handshake("")))
                    else:
                        client.send(handshake(f"cued/{number}"))
                    self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(case, "asked")), STEP_TIMEOUT),
                                    "\n".join(gateway.lines))
                    seen = sum(half_closed in line or reset in line for line in gateway.lines)
                    received = None
                    if ending.startswith("close frame"):
                        client.send(WEBSOCKET_CLOSE)
                        client.end_sending(notify=scheme == "wss")
                        # The gateway's answer to the close frame: it has read it.
                        received = client.read_to_end()
                    elif ending == "reset":
                        client.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        client.connection.close()
                    else:
                        client.end_sending(notify=ending == "close notification")
                    if received is None:
                        self.assertTrue(wait_until(lambda: sum(half_closed in line or reset in line
                                                               for line in gateway.lines) > seen, STEP_TIMEOUT),
                                        "\n".join(gateway.lines))
                    if ending != "reset":
                        if received is None:
                            received = client.read_to_end()
                        shown = websocket_frames(received[0]) if scheme in ("ws", "wss") else received[0]
                        self.assertEqual((expected, True), (shown, received[1]))
                # Killed: by itself it would run on for a minute.
                self.assertTrue(wait_until(lambda: not started_in(self.folder, [pid]), STEP_TIMEOUT),
                                started_in(self.folder, [pid]))
        self.assertEqual(0, gateway.interrupt()[0])
        lines = gateway.lines
        self.assertEqual(len(HAND_OVER_ENDS), sum("About to spawn '" in line for line in lines), "\n".join(lines))
        ended = re.compile(r"the client has gone or ended its sending; ending '" + re.escape(cued) + r"' on port \d+$")
        self.assertEqual(len(HAND_OVER_ENDS), sum(bool(ended.search(line)) for line in lines), "\n".join(lines))
        self.assertEqual([], [line for line in lines if "the request's deadline has passed" in line
                              or "at its deadline" in line or "connection to it failed" in line
                              or "unable to open connection" in line])
        self.assertEqual(sorted([outcome for *_, outcome in HAND_OVER_ENDS if outcome != "the client had gone"],
                                key=str),
                         sorted(ended_sending_refusals(lines, "/?cued/[0-9]+", "cued"), key=str), "\n".join(lines))
        gone = re.compile(r"from tcp://127\.0\.0\.1:\d+ for 'cued/5' \(rule 'cued'\): the client had gone in \d+ ms$")
        self.assertEqual(1, sum(bool(gone.search(line)) for line in lines), "\n".join(lines))
