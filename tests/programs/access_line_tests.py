"""The access log through the real gateway: every connection that sent bytes ends in one access line
over every transport, naming the address and port its client's socket had; a connection leaves one
INFO line in all, its access line, and none when it sent nothing."""
import itertools
import re
import secrets
import socket
import ssl
import struct

from programs_support import (
    STEP_TIMEOUT, wait_until, read, descriptor_count, Folder, make_certificate, listen_options, handshake,
    connect, upgrade_to_websocket, websocket_frame, HalfClosingClient)

SCHEMES = ("tcp", "ssl", "ws", "wss")
# How the gateway reports each listener, and the scheme of the peers it names on it.
REPORTED = {"tcp": "tcp", "ssl": "ssl", "ws": "http", "wss": "https"}
PEER = {"tcp": "tcp", "ssl": "ssl", "ws": "tcp", "wss": "ssl"}
# Bytes that are no TLS, no WebSocket upgrade and no handshake object.
HTTP = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# The start of a handshake object that never becomes whole.
PART = b'{"x":'
EIGHT = b"8 bytes!"
# The connection's deadline from its accept, which the gateway does not let an operator change.
DEADLINE_S = 15


def reset(connection):
    """Closes with a reset (SO_LINGER 0), as a client that leaves at once does."""
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


def read_until(speaker, text):
    """What the gateway sends until text has come, or its end (each read bounded)."""
    received = b""
    while text not in received:
        chunk = speaker.recv(4096)
        if not chunk:
            break
        received += chunk
    return received


def read_to_end(connection):
    """Reads until the gateway ends the connection (each read bounded by the socket's time-out)."""
    try:
        while connection.recv(4096):
            pass
    except OSError:
        pass


class AccessLineTest(Folder):
    # Each connection of a test comes from a loopback address of its own: a client port alone may
    # name two connections of one run, to two listeners, or again after a reset left no TIME_WAIT.
    _sources = (f"127.0.{n // 250 + 1}.{n % 250 + 1}" for n in itertools.count())

    def connect(self, scheme):
        return connect(self.ports[scheme], next(self._sources))

    def start(self, *extra):
        """The example gateway on tcp, ssl, ws and wss, logging to a file (extra: more of its options); its
        log file."""
        self.certificate, key, phrase = make_certificate(self.folder)
        self.log = self.path("gw.log")
        self.gateway = self.example_gateway(*(f"{scheme}://127.0.0.1:0/" for scheme in SCHEMES),
                                            options=listen_options(self.certificate, key, phrase),
                                            extra=("--logfile", self.log, *extra))
        self.assertTrue(wait_until(lambda: read(self.log).count("listening on '") == len(SCHEMES), STEP_TIMEOUT),
                        read(self.log))
        self.ports = {scheme: int(re.search(rf"listening on '{REPORTED[scheme]}://[^:]+:(\d+)", read(self.log)).group(1))
                      for scheme in SCHEMES}

    def session(self, scheme, resource="model"):
        """A connection over scheme whose TLS handshake and WebSocket upgrade (for resource) are done:
        (what speaks to the gateway, the socket below, how a payload is framed)."""
        if scheme in ("ssl", "wss"):
            tls = HalfClosingClient(self.ports[scheme], self.certificate, ssl.TLSVersion.TLSv1_3,
                                    source=next(self._sources))
            speaker, below = tls, tls.connection
        else:
            speaker = below = self.connect(scheme)
        framed = lambda payload: payload  # noqa: E731
        if scheme in ("ws", "wss"):
            head = upgrade_to_websocket(speaker, resource)
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
            framed = websocket_frame
        return speaker, below, framed

    @staticmethod
    def end_in_order(scheme, speaker, below):
        """Ends a session as its transport tells its end (a WebSocket close frame, a TLS close
        notification, the end of a TCP stream), reads until the gateway ends it, and closes it."""
        if scheme in ("ws", "wss"):
            speaker.sendall(websocket_frame(b"\x03\xe8", opcode=0x8))
        elif scheme == "ssl":
            speaker.end_sending(notify=True)
        else:
            below.shutdown(socket.SHUT_WR)
        read_to_end(below)
        below.close()

    def access_lines(self):
        return [line.split("{ZERB.Access} ", 1)[1] for line in read(self.log).splitlines() if "{ZERB.Access} " in line]

    def test_every_connection_that_sent_bytes_has_one_line_naming_its_peer(self):
        """A table of connections that sent bytes, over each transport: bytes that are no TLS (nor a
        WebSocket upgrade, nor a handshake object), bytes and a reset at once (SO_LINGER 0 right after
        sending), the start of an object and a close notification (TLS's or WebSocket's; over tcp an
        end of sending), the same and a plain close (the end of the TCP stream), the same held until
        the gateway's deadline; and 50 tcp connections that send the start of an object and reset at
        once. Each has exactly one access line, naming the address and port its client's socket had
        and what ended it."""
        self.start()
        cases = []  # (scheme, kind, client address and port, expected outcome, what holds the connection)

        def case(scheme, kind, below, outcome, held=None):
            cases.append((scheme, kind, below.getsockname(), outcome, held))

        tls_reset = r"the connection failed after (8 bytes|the TLS handshake)"
        expected = {
            "no TLS": {"tcp": f"the client closed after {len(HTTP)} bytes",
                       "ssl": r"the TLS handshake failed \('[a-z ]+'\) after \d+ bytes",
                       "ws": rf"the WebSocket upgrade failed \('no upgrade asked for, answered 426'\) after {len(HTTP)} "
                             "bytes",
                       "wss": r"the TLS handshake failed \('[a-z ]+'\) after \d+ bytes"},
            # TLS may lose a reset connection's last record: its line then says the handshake was done.
            "reset": {"tcp": "the connection failed after 8 bytes", "ssl": tls_reset,
                      "ws": "the connection failed after 8 bytes",
                      "wss": r"the connection failed after (8 bytes|the WebSocket upgrade)"},
            "close notification": dict.fromkeys(SCHEMES, "the client closed after 5 bytes"),
            # Without TLS's or WebSocket's own close the end of the stream may be a cut.
            "plain close": {"tcp": "the client closed after 5 bytes", "ssl": "the connection failed after 5 bytes",
                            "ws": "the connection failed after 5 bytes", "wss": "the connection failed after 5 bytes"},
            "deadline": dict.fromkeys(SCHEMES, "closed at its deadline after 5 bytes"),
        }
        # The held ones first, so that their deadline passes while the others run.
        for scheme in SCHEMES:
            speaker, below, framed = self.session(scheme)
            speaker.sendall(framed(PART))
            case(scheme, "deadline", below, expected["deadline"][scheme], below)
        for scheme in SCHEMES:
            with self.subTest(scheme=scheme):
                raw = self.connect(scheme)
                raw.sendall(HTTP)
                try:
                    raw.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # the gateway has reset it already
                case(scheme, "no TLS", raw, expected["no TLS"][scheme])
                read_to_end(raw)
                raw.close()

                speaker, below, framed = self.session(scheme)
                speaker.sendall(framed(EIGHT))
                case(scheme, "reset", below, expected["reset"][scheme])
                reset(below)

                speaker, below, framed = self.session(scheme)
                speaker.sendall(framed(PART))
                case(scheme, "close notification", below, expected["close notification"][scheme])
                self.end_in_order(scheme, speaker, below)

                speaker, below, framed = self.session(scheme)
                speaker.sendall(framed(PART))
                case(scheme, "plain close", below, expected["plain close"][scheme])
                if scheme in ("ssl", "wss"):
                    # The end of the TCP stream alone: a close would reset a connection whose TLS
                    # session tickets are still unread.
                    below.shutdown(socket.SHUT_WR)
                    read_to_end(below)
                below.close()
        burst = [self.connect("tcp") for _ in range(50)]
        for connection in burst:
            connection.sendall(PART)
            case("tcp", "reset at once", connection, "the connection failed after 5 bytes")
            reset(connection)

        def line_of(scheme, peer):
            return rf"^from {PEER[scheme]}://{re.escape(peer[0])}:{peer[1]}: "
        self.assertTrue(wait_until(lambda: all(any(re.match(line_of(scheme, peer), line) for line in self.access_lines())
                                               for scheme, _, peer, _, _ in cases), DEADLINE_S + STEP_TIMEOUT),
                        "\n".join(self.access_lines()))
        for _, _, _, _, held in cases:
            if held:
                held.close()
        self.assertEqual(0, self.gateway.interrupt()[0])
        lines = self.access_lines()
        for scheme, kind, peer, outcome, _ in cases:
            with self.subTest(scheme=scheme, kind=kind, peer=peer):
                own = [line for line in lines if re.match(line_of(scheme, peer), line)]
                self.assertEqual(1, len(own), own)
                self.assertRegex(own[0], line_of(scheme, peer) + "no whole request: " + outcome + r" in \d+ ms$")
        self.assertEqual(len(cases), len(lines), "\n".join(lines))

    def test_a_connection_leaves_its_access_line_alone_at_info_and_nothing_when_silent(self):
        """Over each transport, a request the gateway answers (refused by the "deny" rule) leaves one
        INFO line, its access line; a connection that sends nothing (a balancer's health check)
        leaves none. The gateway's own ends of them all are closed before the log is read."""
        self.start()
        pid = self.gateway.process.pid
        descriptors = descriptor_count(pid)
        before = len(read(self.log).splitlines())
        peers = {}
        for scheme in SCHEMES:
            with self.subTest(scheme=scheme):
                speaker, below, framed = self.session(scheme, "deny")
                peers[scheme] = below.getsockname()
                # A WebSocket client names its resource in its upgrade.
                speaker.sendall(framed(handshake("" if scheme in ("ws", "wss") else "deny")))
                self.assertIn(b"the example gateway serves no one", read_until(speaker, b"no one"))
                self.end_in_order(scheme, speaker, below)
                self.connect(scheme).close()
        self.assertTrue(wait_until(lambda: descriptor_count(pid) == descriptors, STEP_TIMEOUT),
                        (descriptors, descriptor_count(pid)))
        info = [line for line in read(self.log).splitlines()[before:] if " [INFO] " in line]
        self.assertEqual(len(SCHEMES), len(info), "\n".join(info))
        for scheme in SCHEMES:
            address, port = peers[scheme]
            own = [line for line in info if f"{{ZERB.Access}} from {PEER[scheme]}://{address}:{port} " in line]
            self.assertEqual(1, len(own), (scheme, info))
            self.assertRegex(own[0], r" for '/?deny' \(rule 'deny'\): refused 401 '.*' in \d+ ms$")
        self.assertEqual(0, self.gateway.interrupt()[0])

    def test_a_resource_shows_its_path_and_query_names_never_their_values(self):
        """A client's token in its resource (browsers' WebSocket clients put it in the query): every line
        of the log, at every level, shows the query's names, never their values, over every transport:
        the access line, the lines of --verbose, and a WARN line that names the channel (a WebSocket
        client whose connection is reset). Over ws and wss the upgrade names the resource, which the
        handshake object may name again or leave to it; named by the upgrade alone, it is matched
        whole, query and all, as the same resource is over tcp."""
        self.start("--verbose")
        tokens = []

        def token():
            tokens.append(secrets.token_hex(8))
            return tokens[-1]

        peers = {}
        for scheme in SCHEMES:
            with self.subTest(scheme=scheme):
                speaker, below, framed = self.session(scheme, f"deny?access_token={token()}#frag")
                peers[scheme] = below.getsockname()
                speaker.sendall(framed(handshake(f"deny?access_token={token()}&state=x")))
                self.assertIn(b"resource not found", read_until(speaker, b"not found"))
                self.end_in_order(scheme, speaker, below)
        upgraded = {}
        for scheme in ("ws", "wss"):
            with self.subTest(scheme=scheme, resource="the upgrade's"):
                speaker, below, framed = self.session(scheme, f"deny?access_token={token()}&x={token()}")
                upgraded[scheme] = below.getsockname()
                speaker.sendall(framed(handshake("")))
                self.assertIn(b"resource not found", read_until(speaker, b"not found"))
                self.end_in_order(scheme, speaker, below)
        speaker, below, framed = self.session("ws", f"deny?access_token={token()}")
        speaker.sendall(framed(PART))
        reset(below)
        self.assertTrue(wait_until(lambda: sum(" no whole request: " in line for line in self.access_lines()) == 1,
                                   STEP_TIMEOUT), "\n".join(self.access_lines()))
        self.assertEqual(0, self.gateway.interrupt()[0])
        lines = "\n".join(self.access_lines())
        for scheme, (address, port) in peers.items():
            self.assertRegex(lines, rf"(?m)^from {PEER[scheme]}://{address}:{port} for 'deny\?access_token=\*\*\*"
                                    r"&state=\*\*\*': refused 404 'resource not found' in \d+ ms$")
        for scheme, (address, port) in upgraded.items():
            self.assertRegex(lines, rf"(?m)^from {PEER[scheme]}://{address}:{port} for '/deny\?access_token=\*\*\*"
                                    r"&x=\*\*\*': refused 404 'resource not found' in \d+ ms$")
        log = read(self.log)
        self.assertRegex(log, r"(?m) \[WARN\] .*\[ws://127\.0\.0\.1:\d+/deny\?access_token=\*\*\* <-> tcp://")
        # The lines below INFO name the resource too, masked alike.
        self.assertRegex(log, r"(?m) \[(DEBUG|TRACE)\] .*'/?deny\?access_token=\*\*\*")
        for secret in tokens:
            self.assertNotIn(secret, log)
