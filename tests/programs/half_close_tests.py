"""Clients that end their sending before their session begins, through the example gateway: they
can send no call, so no program is started for them, and they are told so."""
import json
import re
import socket
import ssl

from programs_support import (
    STEP_TIMEOUT, WEBSOCKET_CLOSE, wait_until, children, handshake, answer_of, connect, make_certificate,
    listen_options, upgrade_to_websocket, websocket_frame, websocket_frames, Folder, Gateway, HalfClosingClient)

ENDED_SENDING_TEXT = "the client ended its sending before its session began"
ENDED_SENDING = '{"error":{"code":400,"message":"' + ENDED_SENDING_TEXT + '"},"zerb":"1.5"}'


HELD_RULE = json.dumps({"Name": "held", "Match": {"Resource": "/?held"},
                        "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["/bin/sleep", "600"]}}})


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
        refused = re.compile(r"from tcp://127\.0\.0\.1:\d+ for '(model|held)' \(rule '(model|held)'\): refused 400 '"
                             + ENDED_SENDING_TEXT + r"'(, not delivered)? in \d+ ms$")
        self.assertEqual(closing + 2, sum(bool(refused.search(line)) for line in lines), "\n".join(lines))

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
        refusal = re.compile(r"from (tcp|ssl)://127\.0\.0\.1:\d+ for '/model' \(rule 'model'\): refused 400 '"
                             + ENDED_SENDING_TEXT + r"'(, not delivered)? in \d+ ms$")
        outcomes = [match.group(2) for match in map(refusal.search, lines) if match]
        self.assertEqual(sorted([", not delivered"] * 3 + [None] * 3, key=str), sorted(outcomes, key=str),
                         "\n".join(lines))
