"""What the gateway answers the requests it holds when it stops."""
import json
import os
import re
import signal

from programs_support import (
    BIN, STEP_TIMEOUT, wait_until, Folder, HalfClosingClient, make_certificate, listen_options, client_context,
    handshake, answer_of, connect, started_in, upgrade_to_websocket, websocket_frame, websocket_answer,
    websocket_frames)

STOPPING = json.dumps({"error": {"code": 400, "message": "the gateway is stopping"}, "zerb": "1.5"},
                      separators=(",", ":"))


class StopAnswerTest(Folder):
    """A gateway stopped (SIGTERM) while requests wait for starts of a program that never listens,
    over tcp, ssl and ws: two of one address start, the others wait for its places. Each is answered
    400 "the gateway is stopping" before its connection closes, and each access line says so. (The
    stop comes within the 5 s a started program has to listen: the starts are still under way.)"""

    def test_every_held_request_is_answered_at_a_stop(self):
        listener = os.environ.get("VELMO_DELAYED_LISTENER") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_delayed_listener")
        rule = {"Name": "slow", "Match": {"Resource": "/?slow"},
                "Action": {"Type": "CreateProcess", "Options": {
                    "Arguments": [listener, "-", "never", "${ListenPort}"]}}}
        self.write("rules/slow.rule", json.dumps(rule))
        certificate, key, phrase = make_certificate(self.folder)
        # Every level: the rule engine's line of each request (DEBUG) says that the gateway holds it.
        gateway = self.gateway("-l", "ssl://127.0.0.1:0/", "-l", "ws://127.0.0.1:0/",
                               "--listen-options", listen_options(certificate, key, phrase),
                               "-r", self.path("rules"), "--max-starts-per-address", "2", "--verbose")
        ports = {scheme: gateway.port(scheme) for scheme in ("tcp", "ssl", "http")}
        gateway.drain()
        context = client_context(certificate)
        clients = []
        self.addCleanup(lambda: [connection.close() for _, connection in clients])
        for _ in range(2):
            plain = connect(ports["tcp"])
            plain.sendall(handshake("/slow"))
            clients.append(("tcp", plain))
            secure = context.wrap_socket(connect(ports["ssl"]), server_hostname="127.0.0.1")
            secure.sendall(handshake("/slow"))
            clients.append(("ssl", secure))
            upgraded = connect(ports["http"])
            head = upgrade_to_websocket(upgraded, "slow")
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
            upgraded.sendall(websocket_frame(handshake("")))
            clients.append(("ws", upgraded))
        self.assertTrue(wait_until(lambda: sum("request for '" in line for line in gateway.lines) >= 6, STEP_TIMEOUT),
                        "\n".join(gateway.lines))
        self.assertTrue(wait_until(lambda: sum("About to spawn" in line for line in gateway.lines) >= 2, STEP_TIMEOUT),
                        "\n".join(gateway.lines))

        code, err = gateway.interrupt(signal_number=signal.SIGTERM)
        self.assertEqual((0, ""), (code, err))
        for scheme, connection in clients:
            with self.subTest(scheme=scheme):
                answer = websocket_answer(connection) if scheme == "ws" else answer_of(connection)
                self.assertEqual(STOPPING, answer)
        stopped = [line for line in gateway.lines if "refused 400 'the gateway is stopping'" in line]
        self.assertEqual(6, len(stopped), "\n".join(gateway.lines))

    def test_every_connection_ends_in_order_at_a_stop(self):
        """At SIGTERM, over tcp, ssl, ws and wss, a session handed over to its model host and a
        connection that sent nothing (over ssl after its TLS handshake, over ws and wss after its
        upgrade) each read the end of the stream: over ssl behind a close notification, over ws
        behind a close frame, over wss behind both (the clients only read: none answers the close
        frame), never a reset. A request that reaches the gateway only once its handshake thread has stopped is
        answered "the gateway is stopping" as one held then (a unit test of the handshake holds that
        moment; here the stop's own answers are checked)."""
        certificate, key, phrase = make_certificate(self.folder)
        gateway = self.example_gateway("tcp://127.0.0.1:0/", "ssl://127.0.0.1:0/", "ws://127.0.0.1:0/",
                                       "wss://127.0.0.1:0/", options=listen_options(certificate, key, phrase))
        ports = {"tcp": gateway.port("tcp"), "ssl": gateway.port("ssl"), "ws": gateway.port("http"),
                 "wss": gateway.port("https")}
        gateway.drain()
        clients = []
        for scheme in ("tcp", "ssl", "ws", "wss"):
            secure = (certificate,) if scheme in ("ssl", "wss") else ()
            websocket = scheme in ("ws", "wss")
            for kind in ("session", "silent"):
                client = HalfClosingClient(ports[scheme], *secure)
                self.addCleanup(client.connection.close)
                if websocket:
                    self.assertTrue(upgrade_to_websocket(client, "model").startswith(b"HTTP/1.1 101 "))
                if kind == "session":
                    client.send(websocket_frame(handshake("")) if websocket else handshake("model"))
                    answer = websocket_answer(client) if websocket else answer_of(client)
                    self.assertEqual('{"result":{"encoding":"binary"},"zerb":"1.5"}', answer)
                clients.append((scheme, kind, client))
        self.assertTrue(wait_until(lambda: sum("accepted 'binary'" in line for line in gateway.lines) == 4,
                                   STEP_TIMEOUT), "\n".join(gateway.lines))

        self.assertEqual((0, ""), gateway.interrupt(signal_number=signal.SIGTERM))
        for scheme, kind, client in clients:
            with self.subTest(scheme=scheme, kind=kind):
                received, orderly = client.read_to_end()
                self.assertTrue(orderly, received)
                if scheme in ("ws", "wss"):
                    self.assertEqual(8, websocket_frames(received)[-1][0], received)

    def test_a_program_that_does_not_answer_holds_no_stop(self):
        """A program that listens but never answers the gateway's connection, while its client is being
        handed over to it, holds the stop for nothing: the stop gives that connection up at once
        instead of waiting out its 15 s, the client is told "the gateway is stopping", and the
        program ends with its start."""
        cued = os.environ.get("VELMO_CUED_HOST") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_cued_host")
        self.write("rules/cued.rule", json.dumps(
            {"Name": "cued", "Match": {"Resource": "/?cued"},
             "Action": {"Type": "CreateProcess", "Options": {"Arguments": [cued, self.folder, "${ListenPort}"]}}}))
        gateway = self.gateway("-r", self.path("rules"))
        port = gateway.port()
        gateway.drain()
        client = connect(port)
        self.addCleanup(client.close)
        client.sendall(handshake("cued"))
        self.assertTrue(wait_until(lambda: os.path.exists(self.path("asked")), STEP_TIMEOUT), "\n".join(gateway.lines))

        self.assertEqual((0, ""), gateway.interrupt(signal_number=signal.SIGTERM))
        self.assertEqual(STOPPING, answer_of(client))
        stopped = re.compile(r"for 'cued' \(rule 'cued'\): refused 400 'the gateway is stopping' in (\d+) ms$")
        answered = [int(match.group(1)) for match in map(stopped.search, gateway.lines) if match]
        # Answered before the connection to the program could have run out of its time.
        self.assertEqual(1, len(answered), "\n".join(gateway.lines))
        self.assertLess(answered[0], 15000)
        self.assertTrue(wait_until(lambda: not started_in(self.folder, []), STEP_TIMEOUT), started_in(self.folder, []))
