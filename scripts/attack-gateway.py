#!/usr/bin/env python3
"""Hostile clients against a running gateway, each kind from a loopback address of its own.

    scripts/attack-gateway.py PORT [SECONDS] [--flood N] [--kinds a,b,...]

Attacks the gateway listening on tcp://127.0.0.1:PORT/ for SECONDS (default 60), or until SIGINT or
SIGTERM, with eleven kinds of client that hold no credentials and play by no rule; each kind binds
its connections to a source address of its own (127.0.0.11 on), so that the gateway sees eleven
peers. Meant to run beside real sessions (scripts/soak-gateway.sh) to see that those are served
meanwhile and that nothing is left behind. Prints, at the end, how many connections each kind made.

The kinds:
  connect-close   connects and closes at once, as fast as it can
  idle            holds 200 connections that send nothing, opening new ones as the gateway closes them
  half            holds 100 connections that sent half a handshake
  garbage         sends a handshake that cannot be parsed, reads the answer, again
  model-flood     asks for "model" N times at once (--flood, default 150) and never reads, round after
                  round: each round starts hosts that nobody takes
  leave           asks for "model" and leaves before the answer
  bytes           sends 10 MB of random bytes on one connection after another
  nul             asks for resources with a NUL, control characters or ".." in them
  cookie          sends a "provide" with a cookie nobody issued
  large           sends a handshake object larger than a handshake may be
  noise           asks for "deny" and for resources no rule knows, reading each answer
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

KINDS = ("connect-close", "idle", "half", "garbage", "model-flood", "leave", "bytes", "nul", "cookie",
         "large", "noise")


def request(resource):
    return json.dumps({"request": {"encoding": ["binary"], "resource": resource}, "zerb": "1.5"}).encode()


class Attack:
    def __init__(self, port, flood):
        self.port = port
        self.flood = flood
        self.stopping = threading.Event()
        self.counts = {kind: 0 for kind in KINDS}
        self.lock = threading.Lock()

    def connect(self, kind, timeout=5.0):
        """A connection from the kind's own address; None when the gateway refused or was busy."""
        connection = socket.socket()
        connection.settimeout(timeout)
        try:
            connection.bind((f"127.0.0.{11 + KINDS.index(kind)}", 0))
            connection.connect(("127.0.0.1", self.port))
        except OSError:
            connection.close()
            time.sleep(0.01)
            return None
        with self.lock:
            self.counts[kind] += 1
        return connection

    def send_new(self, kind, data):
        """A connection from the kind's own address that has sent data; None when that failed."""
        connection = self.connect(kind)
        if connection:
            try:
                connection.sendall(data)
                return connection
            except OSError:
                self.close(connection)
        return None

    @staticmethod
    def close(connection):
        try:
            connection.close()
        except OSError:
            pass

    @staticmethod
    def read_some(connection):
        try:
            return connection.recv(65536)
        except OSError:
            return b""

    def run(self, kind):
        getattr(self, kind.replace("-", "_"))()

    def connect_close(self):
        while not self.stopping.is_set():
            connection = self.connect("connect-close")
            if connection:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                self.close(connection)

    def hold(self, kind, count, first_bytes):
        held = []
        while not self.stopping.is_set():
            # The gateway closes what stays unfinished at its handshake deadline: open anew.
            held = [connection for connection in held if connection.fileno() >= 0]
            while len(held) < count and not self.stopping.is_set():
                connection = self.send_new(kind, first_bytes)
                if not connection:
                    break
                connection.setblocking(False)
                held.append(connection)
            for connection in held:
                try:
                    if connection.recv(4096) == b"":
                        self.close(connection)
                except BlockingIOError:
                    pass
                except OSError:
                    self.close(connection)
            self.stopping.wait(0.5)
        for connection in held:
            self.close(connection)

    def idle(self):
        self.hold("idle", 200, b"")

    def half(self):
        self.hold("half", 100, request("model")[:25])

    def exchange(self, kind, data):
        connection = self.send_new(kind, data)
        if connection:
            self.read_some(connection)
            self.close(connection)

    def garbage(self):
        number = 0
        while not self.stopping.is_set():
            number += 1
            self.exchange("garbage", b'{"request":{"resource":' + str(number).encode() + b"}}}}")

    def model_flood(self):
        while not self.stopping.is_set():
            held = [self.send_new("model-flood", request("model")) for _ in range(self.flood)]
            # Never read: the answers and the hosts started for them wait for nobody.
            self.stopping.wait(2.0)
            for connection in filter(None, held):
                self.close(connection)

    def leave(self):
        while not self.stopping.is_set():
            connection = self.send_new("leave", request("model"))
            if connection:
                self.close(connection)
            self.stopping.wait(0.05)

    def bytes(self):
        block = os.urandom(1024 * 1024)
        while not self.stopping.is_set():
            connection = self.connect("bytes")
            if connection:
                try:
                    for _ in range(10):
                        connection.sendall(block)
                except OSError:
                    pass  # closed by the gateway before all was sent
                self.close(connection)

    def nul(self):
        resources = ("model\u0000/../x", "mo\ndel", "../../etc/passwd", "model\u007f\u001b[2J", "\\x00")
        number = 0
        while not self.stopping.is_set():
            self.exchange("nul", request(resources[number % len(resources)]))
            number += 1

    def cookie(self):
        provide = json.dumps({"provide": {"service": "no-such-cookie", "encoding": ["binary"], "redirect": []},
                              "zerb": "1.5"}).encode()
        while not self.stopping.is_set():
            self.exchange("cookie", provide)

    def large(self):
        oversized = b'{"request":{"resource":"' + b"m" * (200 * 1024) + b'"}}'
        while not self.stopping.is_set():
            self.exchange("large", oversized)

    def noise(self):
        number = 0
        while not self.stopping.is_set():
            self.exchange("noise", request("deny" if number % 2 == 0 else f"unknown-{number}"))
            number += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=float, nargs="?", default=60.0)
    parser.add_argument("--flood", type=int, default=150)
    parser.add_argument("--kinds", type=lambda text: tuple(text.split(",")), default=KINDS)
    options = parser.parse_args()
    unknown = [kind for kind in options.kinds if kind not in KINDS]
    if unknown:
        parser.error(f"unknown kinds: {', '.join(unknown)} (known: {', '.join(KINDS)})")
    port, seconds, flood, kinds = options.port, options.seconds, options.flood, options.kinds

    attack = Attack(port, flood)
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signal_number, lambda *_: attack.stopping.set())
    threads = [threading.Thread(target=attack.run, args=(kind,), daemon=True) for kind in kinds]
    for thread in threads:
        thread.start()
    attack.stopping.wait(seconds)
    attack.stopping.set()
    for thread in threads:
        thread.join(10)
    print("connections made: " + ", ".join(f"{kind} {attack.counts[kind]}" for kind in kinds))


if __name__ == "__main__":
    main()
