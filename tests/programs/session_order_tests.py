"""A relayed session's bytes through the gateway: the client reads its program's answer first and
then every byte the program sent after it, in order, however soon the program sends; a client that
leaves with bytes unread is no error of the gateway's."""
import json
import os
import re
import socket
import ssl
import struct

from programs_support import (
    BIN, STEP_TIMEOUT, wait_until, handshake, read, make_certificate, listen_options, started_in, upgrade_to_websocket,
    websocket_frame, Folder, Gateway, HalfClosingClient)

ANSWER = b'{"result":{"encoding":"binary"},"zerb":"1.5"}'
# More than a relay's rings and a loopback socket's buffers hold: the program is still sending when
# its client is answered.
STREAM_BYTES = 4 << 20


def stream_pattern(size):
    """What the stand-in program streams: byte i is i % 251."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]


def websocket_payloads(data):
    """The payloads of the gateway's data frames in data, joined in order, and whether a close frame
    came after them."""
    payloads, offset = [], 0
    while offset + 2 <= len(data):
        opcode, length, offset = data[offset] & 0x0F, data[offset + 1] & 0x7F, offset + 2
        if length == 126:
            length, offset = struct.unpack_from("!H", data, offset)[0], offset + 2
        elif length == 127:
            length, offset = struct.unpack_from("!Q", data, offset)[0], offset + 8
        if opcode == 0x8:
            return b"".join(payloads), True
        payloads.append(data[offset:offset + length])
        offset += length
    return b"".join(payloads), False


class SessionOrderTest(Folder):
    def stream_gateway(self, log=None):
        """A gateway on "tcp", "ssl", "ws" and "wss" whose rule "stream/<mode>/<bytes>" starts a
        program that answers and streams as that mode says; its ports by scheme."""
        certificate, key, phrase = make_certificate(self.folder)
        self.certificate = certificate
        host = os.environ.get("VELMO_STREAM_HOST") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_stream_host")
        self.write("rules/stream.rule", json.dumps(
            {"Name": "stream", "Match": {"Resource": "/?stream/(?<mode>together|after)/(?<bytes>[0-9]+)"},
             "Action": {"Type": "CreateProcess",
                        "Options": {"Arguments": [host, "${ListenPort}", "${mode}", "${bytes}"]}}}))
        logging = ["--logfile", log] if log else []
        gateway = Gateway(self.folder, "-r", self.path("rules"), "-p", self.path("gw.pid"),
                          "--listen-options", listen_options(certificate, key, phrase), "-l", "tcp://127.0.0.1:0/",
                          "-l", "ssl://127.0.0.1:0/", "-l", "ws://127.0.0.1:0/", "-l", "wss://127.0.0.1:0/", *logging)
        self.addCleanup(gateway.stop)
        return gateway

    def ask(self, client, scheme, resource):
        if scheme in ("ws", "wss"):
            self.assertTrue(upgrade_to_websocket(client, resource).startswith(b"HTTP/1.1 101 "))
            client.send(websocket_frame(handshake("")))
        else:
            client.send(handshake(resource))

    def client(self, ports, scheme):
        secure = (self.certificate,) if scheme in ("ssl", "wss") else ()
        return HalfClosingClient(ports[scheme], *secure)

    def test_the_answer_comes_first_and_the_stream_whole_behind_it(self):
        """A program that writes its answer and its first 64 KiB in one write, and one that streams
        at once after its answer's write, over each transport: what the client reads is the answer,
        then the program's 4 MiB byte for byte, then the end of the stream in order."""
        gateway = self.stream_gateway()
        ports = {"tcp": gateway.port(), "ssl": gateway.port("ssl"), "ws": gateway.port("http"),
                 "wss": gateway.port("https")}
        gateway.drain()
        expected = ANSWER + stream_pattern(STREAM_BYTES)
        for scheme in ("tcp", "ssl", "ws", "wss"):
            for mode in ("together", "after"):
                with self.subTest(scheme=scheme, mode=mode):
                    with self.client(ports, scheme) as client:
                        self.ask(client, scheme, f"stream/{mode}/{STREAM_BYTES}")
                        received, orderly = client.read_to_end()
                    if scheme in ("ws", "wss"):
                        received, closed = websocket_payloads(received)
                        self.assertTrue(closed)
                    self.assertTrue(orderly)
                    # Where the answer is in the stream, before the byte-for-byte comparison, which
                    # shows no offset.
                    self.assertEqual(0, received.find(ANSWER))
                    self.assertEqual(len(expected), len(received))
                    self.assertTrue(received == expected, "the stream differs from its first byte "
                                    f"{next(i for i, (a, b) in enumerate(zip(received, expected)) if a != b)}"
                                    if received != expected else "")
        self.assertEqual(0, gateway.interrupt()[0])

    def test_a_client_that_leaves_with_bytes_unread_is_no_error(self):
        """A client reads its answer and leaves while its program streams without end: with a reset,
        and with a close that leaves bytes unread (which the system answers with a reset). The
        gateway's next sends to it fail; its relay ends, and with it the program, and the log has
        no ERROR line."""
        log = self.path("gateway.log")
        gateway = self.stream_gateway(log)
        ports = {}
        for scheme, named in (("tcp", "tcp"), ("ssl", "ssl"), ("ws", "http")):
            matched = wait_until(lambda: re.search(rf"listening on '{named}://[^:]+:(\d+)/?'", read(log)),
                                 STEP_TIMEOUT)
            self.assertTrue(matched, read(log))
            ports[scheme] = int(re.search(rf"listening on '{named}://[^:]+:(\d+)/?'", read(log)).group(1))
        pid = gateway.process.pid
        for scheme in ("tcp", "ssl", "ws"):
            for leaving in ("reset", "close"):
                with self.subTest(scheme=scheme, leaving=leaving):
                    client = self.client(ports, scheme)
                    self.ask(client, scheme, "stream/after/0")
                    client.settimeout(STEP_TIMEOUT)
                    self.assertTrue(client.recv(1024))
                    if leaving == "reset":
                        client.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    client.connection.close()
                    # The program streams until a send of its own fails: the relay has ended.
                    self.assertTrue(wait_until(lambda: not started_in(self.folder, [pid]), STEP_TIMEOUT),
                                    started_in(self.folder, [pid]))
        self.assertEqual(0, gateway.interrupt()[0])
        lines = read(log).splitlines()
        self.assertEqual(6, sum(" for 'stream/after/0' " in line or " for '/stream/after/0' " in line
                                for line in lines), "\n".join(lines))
        self.assertEqual([], [line for line in lines if " [ERROR] " in line])


