#!/usr/bin/env python3
"""What a flood of requests from a few addresses costs a client of another address.

    scripts/flood-gateway.py [build folder] [--kind session|close|tls] [--transport tcp|ssl|ws|wss]
                             [--ask model|deny|backtrack] [--filler-rules N] [--client-build folder]
                             [--newcomer session|tls-session|request|deny|call] [--addresses 4] [--loops 20]
                             [--seconds 25] [--gateway-cores 0,1] [--client-cores 2-7] [--newcomer-cores N]
                             [gateway option...]

Starts the gateway of the build folder (default: build) with the example rules on a free loopback
port, pinned to --gateway-cores, and runs everything else on --client-cores (the newcomer on
--newcomer-cores if given, so that the flood's clients do not slow it down). First a client of
127.0.0.1, the newcomer, runs velmo_client sessions one after another (--newcomer session; over
--transport, ssl or wss, trusting the run's certificate, with tls-session), or asks
for "model" one request after another and reads each answer (request: the time from its connect
to its answer, a program started and handed over), or (deny, over --transport) asks for "deny" one
request after another and reads each refusal (the time from its connect, TLS handshake and upgrade
included, to its answer), or holds one session and calls it (call: velmo_hold_client's "call", a
small call through the relay every 10 ms, its host started before the flood began; the client of
--client-build, default the build folder), while nothing else runs (the idle figures),
then the same while --addresses addresses (127.0.0.2 on) each run --loops loops for --seconds:
  session  asks for --ask, reads the answer (for "model": its host started and handed over) and leaves
  close    asks for --ask and closes at once
  tls      (ssl, wss) opens TLS sessions as fast as it can: every other loop completes the
           handshake and leaves, the others leave after the server's first reply
--ask names what the flood asks for: "model" (default), "deny", or "backtrack": 10,000 "a" and
"cb", against a rule "/?(a+)+b" beside the example rules, whose match backtracks until the
expression library gives up. With --filler-rules N the rule folder (a copy of the example rules)
also holds N rules before the examples that match nothing ("/?filler<i>/[0-9]+").
over --transport (default tcp; the gateway listens on it beside tcp, with a certificate made for
the run over ssl and wss), as a client that closes does there: over ssl with a TLS close
notification and the end of the TCP stream, over ws with a close frame and the end of the stream,
over wss with a close frame, a close notification and the end of the stream (each its own write,
with Nagle's rule off, as a client that sends at once does).
Prints the newcomer's times (median, 99th percentile, most, failed) idle and under the flood,
the programs the gateway started for the flood (its "About to spawn" lines less the client's
sessions), and the model hosts still running once the flood's have had HOST_GRACE seconds (default
30) to end. The gateway's log, one file that is never rolled (a flood writes more than the default
rolling keeps), stays in LOG_DIR (default: a temporary folder, printed). Bounded:
every wait has a time-out, and the gateway and its hosts are stopped at the end however it ends.
Run it inside a network namespace of its own where other work shares the machine.
"""
import argparse
import json
import multiprocessing
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "programs"))
from programs_support import (  # noqa: E402
    ONE_FILE_LOG_CONFIG, WEBSOCKET_CLOSE, HalfClosingClient, answer_of, client_context, connect, free_port, handshake,
    hosts_left_after, processor_set, stop_gateway, upgrade_to_websocket, websocket_answer,
    websocket_frame)






BACKTRACKING = "a" * 10000 + "cb"


def rule_folder(folder, ask, fillers):
    """The example rules in folder, with the backtracking rule for ask "backtrack" and fillers rules
    that match nothing before them; returns folder."""
    os.makedirs(folder, exist_ok=True)
    examples = os.path.join(ROOT, "examples", "rules")
    for name in os.listdir(examples):
        with open(os.path.join(examples, name)) as source, open(os.path.join(folder, name), "w") as copy:
            copy.write(source.read())
    rules = [(f"0-filler{i:05d}.rule", f"filler{i:05d}", f"/?filler{i:05d}/[0-9]+") for i in range(fillers)]
    if ask == "backtrack":
        rules.append(("backtrack.rule", "backtrack", "/?(a+)+b"))
    for name, rule, expression in rules:
        with open(os.path.join(folder, name), "w") as f:
            json.dump({"Name": rule, "Match": {"Resource": expression},
                       "Action": {"Type": "Reject", "Options": {"ErrorCode": 403, "ErrorDesc": "no"}}}, f)
    return folder


def ask_and_end(client, kind, transport, ask="model"):
    """Asks for ask over the connected client; a close flood's client ends as one of its
    transport does that closes at once (the end of the stream follows as the client is closed)."""
    resource = BACKTRACKING if ask == "backtrack" else ask
    websocket = transport in ("ws", "wss")
    if websocket and b"\r\n\r\n" not in upgrade_to_websocket(client, resource, read_ahead=True):
        raise OSError("no upgrade")
    client.send(websocket_frame(handshake(resource)) if websocket else handshake(resource))
    if kind == "close":
        if websocket:
            client.send(WEBSOCKET_CLOSE)
        if transport in ("ssl", "wss"):
            client.end_sending(notify=True)


def tls_opening(port, certificate, address, complete):
    """One TLS session opened from address: its whole handshake (complete), or up to the server's
    first reply; then the connection ends."""
    if complete:
        with HalfClosingClient(port, certificate, source=address, nodelay=True):
            return
    with connect(port, address) as connection:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = client_context(certificate).wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        connection.sendall(outgoing.read())
        if not connection.recv(65536):
            raise OSError("no reply")


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


class Flood:
    """The flood's loops, each a process of its own: nothing a loop waits for (Python's interpreter
    lock above all, which threads of one process take in turn) comes between its request and its
    end, as nothing does in a client that closes at once."""

    def __init__(self, port, kind, addresses, loops, transport="tcp", certificate=None, ask="model"):
        self.port, self.kind, self.ask = port, kind, ask
        self.addresses, self.loops = addresses, loops
        self.transport, self.certificate = transport, certificate
        self.stopping = multiprocessing.Event()
        self._requests = multiprocessing.Value("l", 0)
        self._answered = multiprocessing.Value("l", 0)
        self.processes = []

    @property
    def requests(self):
        return self._requests.value

    @property
    def answered(self):
        return self._answered.value

    def loop(self, address, index):
        while not self.stopping.is_set():
            try:
                if self.kind == "tls":
                    tls_opening(self.port, self.certificate, address, index % 2 == 0)
                    with self._requests.get_lock():
                        self._requests.value += 1
                    continue
                with HalfClosingClient(self.port, self.certificate, source=address, nodelay=True) as client:
                    ask_and_end(client, self.kind, self.transport, self.ask)
                    answered = self.kind == "session" and client.recv(4096)
                # Counted once the connection has ended: the count's lock, which every loop takes,
                # would otherwise come between a close flood's request and its end.
                with self._requests.get_lock():
                    self._requests.value += 1
                if answered:
                    with self._answered.get_lock():
                        self._answered.value += 1
            except OSError:
                time.sleep(0.01)

    def start(self):
        for a in range(self.addresses):
            for index in range(self.loops):
                process = multiprocessing.Process(target=self.loop, args=(f"127.0.0.{2 + a}", index), daemon=True)
                process.start()
                self.processes.append(process)

    def stop(self):
        self.stopping.set()
        for process in self.processes:
            process.join(25.0)
            if process.is_alive():
                process.kill()
                process.join()
        self.processes = []


def session(client, uri, options=None):
    """One velmo_client session (with channel options); whether it succeeded."""
    try:
        return subprocess.run([client, uri] + (["--options", options] if options else []), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=40).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def request(port, resource="model"):
    """One request for resource, its answer read whole; whether it was accepted ("model") or
    refused ("deny")."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=40, source_address=("127.0.0.1", 0)) as connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection.sendall(handshake(resource))
            received = b""
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    return False
                received += chunk
                try:
                    answer, _ = json.JSONDecoder().raw_decode(received.decode())
                    return ("result" if resource == "model" else "error") in answer
                except ValueError:
                    pass
    except OSError:
        return False


def refusal(port, transport, certificate):
    """One request for "deny" over transport, its answer read whole; whether it was answered."""
    try:
        with HalfClosingClient(port, certificate, source="127.0.0.1", nodelay=True) as client:
            if transport in ("ws", "wss"):
                if b"\r\n\r\n" not in upgrade_to_websocket(client, "deny", read_ahead=True):
                    return False
                client.send(websocket_frame(handshake("deny")))
                answer = websocket_answer(client, timeout=40)
            else:
                client.send(handshake("deny"))
                answer = answer_of(client, timeout=40)
            return '"error"' in answer
    except OSError:
        return False


class Caller:
    """One session held through the gateway by velmo_hold_client, which times its calls."""

    def __init__(self, program, port):
        self.process = subprocess.Popen([program, str(port), "--sessions", "1"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self._line("holding")

    def _line(self, lead):
        for line in self.process.stdout:
            if line.startswith(lead):
                return line.strip()
        raise OSError(f"velmo_hold_client ended before its '{lead}' line")

    def calls(self, count):
        """count calls, 10 ms apart: velmo_hold_client's figures."""
        self.process.stdin.write(f"call {count}\n")
        self.process.stdin.flush()
        return self._line("call")

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def sessions(newcomer, until, most):
    """newcomer() one after another: (times in ms of the succeeded, failed count)."""
    times, failed = [], 0
    while time.monotonic() < until and len(times) + failed < most:
        began = time.monotonic()
        if newcomer():
            times.append((time.monotonic() - began) * 1000.0)
        else:
            failed += 1
    return times, failed


def figures(name, times, failed, what):
    if not times:
        return f"{name}: no {what} succeeded, {failed} failed"
    return (f"{name}: {len(times)} {what}s, median {statistics.median(times):.0f} ms, "
            f"p99 {percentile(times, 0.99):.0f} ms, most {max(times):.0f} ms, {failed} failed")


def spawned(log):
    try:
        with open(log, errors="replace") as f:
            return sum("About to spawn" in line for line in f)
    except OSError:
        return 0


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 in folder, without a pass phrase: (certificate, key)."""
    certificate, key = os.path.join(folder, "flood.crt"), os.path.join(folder, "flood.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                    "-out", certificate], check=True, capture_output=True, timeout=60)
    return certificate, key


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--kind", choices=("session", "close", "tls"), default="session")
    parser.add_argument("--transport", choices=("tcp", "ssl", "ws", "wss"), default="tcp")
    parser.add_argument("--newcomer", choices=("session", "tls-session", "request", "deny", "call"), default="session")
    parser.add_argument("--ask", choices=("model", "deny", "backtrack"), default="model")
    parser.add_argument("--filler-rules", type=int, default=0)
    parser.add_argument("--client-build")
    parser.add_argument("--addresses", type=int, default=4)
    parser.add_argument("--loops", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=25.0)
    parser.add_argument("--idle-sessions", type=int, default=20)
    parser.add_argument("--gateway-cores", default="0,1")
    parser.add_argument("--client-cores", default="2-7")
    parser.add_argument("--newcomer-cores")
    arguments, gateway_options = parser.parse_known_args()
    if (arguments.kind == "tls" or arguments.newcomer == "tls-session") and arguments.transport not in ("ssl", "wss"):
        parser.error("a TLS flood or newcomer needs --transport ssl or wss")
    build = os.path.abspath(arguments.build)
    client = os.path.join(build, "tests", "programs", "velmo_client")
    logs = os.environ.get("LOG_DIR") or tempfile.mkdtemp(prefix="flood-gateway-")
    os.makedirs(logs, exist_ok=True)
    log = os.path.join(logs, "gateway.log")
    log_config = os.path.join(logs, "log-config.xml")
    with open(log_config, "w") as f:
        f.write(ONE_FILE_LOG_CONFIG.format(log=log))
    port = free_port()
    uri = f"tcp://127.0.0.1:{port}/model"
    flood_port, listen, certificate = port, [], None
    listeners = 1 if arguments.transport == "tcp" else 2
    if arguments.transport != "tcp":
        flood_port = free_port()
        listen = ["-l", f"{arguments.transport}://127.0.0.1:{flood_port}/"]
        if arguments.transport in ("ssl", "wss"):
            certificate, key = make_certificate(logs)
            listen += ["--listen-options", f"CertificateFile={certificate};PrivateKeyFile={key}"]

    os.sched_setaffinity(0, processor_set(arguments.client_cores))
    gateway = subprocess.Popen(
        ["taskset", "-c", arguments.gateway_cores, os.path.join(build, "bin", "velmosdksrv"), "--console",
         "-r", rule_folder(os.path.join(logs, "rules"), arguments.ask, arguments.filler_rules), "-l", f"tcp://127.0.0.1:{port}/", *listen,
         "--logconfig", log_config] + gateway_options,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    flood = None
    caller = None
    try:
        for _ in range(100 + arguments.filler_rules // 10):
            if os.path.exists(log) and open(log, errors="replace").read().count("listening on") >= listeners:
                break
            time.sleep(0.1)
        else:
            sys.exit(f"the gateway did not listen in time; its log: {log}")
        print(f"gateway {gateway.pid} on port {port}, cores {arguments.gateway_cores}; log {log}")

        if arguments.newcomer == "session":
            newcomer = lambda: session(client, uri)  # noqa: E731
        elif arguments.newcomer == "tls-session":
            secure_uri = f"{arguments.transport}://127.0.0.1:{flood_port}/model"
            newcomer = lambda: session(client, secure_uri, f"CAFile={certificate}")  # noqa: E731
        elif arguments.newcomer == "call":
            caller = Caller(os.path.join(os.path.abspath(arguments.client_build or build), "tests", "programs",
                                         "velmo_hold_client"), port)
            newcomer = None
        elif arguments.newcomer == "request":
            newcomer = lambda: request(port)  # noqa: E731
        else:
            newcomer = lambda: refusal(flood_port, arguments.transport, certificate)  # noqa: E731
        newcomer_cores = processor_set(arguments.newcomer_cores or arguments.client_cores)
        os.sched_setaffinity(0, newcomer_cores)
        if caller:
            print(f"idle: {caller.calls(arguments.idle_sessions * 10)}", flush=True)
        else:
            idle = sessions(newcomer, time.monotonic() + 120.0, arguments.idle_sessions)
            print(figures("idle", *idle, arguments.newcomer), flush=True)
        before = spawned(log)

        flood = Flood(flood_port, arguments.kind, arguments.addresses, arguments.loops, arguments.transport,
                      certificate, arguments.ask)
        os.sched_setaffinity(0, processor_set(arguments.client_cores))
        flood.start()
        os.sched_setaffinity(0, newcomer_cores)
        flooded = f"under the {arguments.kind} flood of '{arguments.ask}' over {arguments.transport} " \
                  f"({arguments.addresses} addresses x {arguments.loops} loops, {arguments.seconds:.0f} s, " \
                  f"{arguments.filler_rules} filler rules)"
        if caller:
            time.sleep(1.0)  # the flood's loops under way
            print(f"{flooded}: {caller.calls(int(arguments.seconds * 90))}")
            loaded = ([], 0)
        else:
            loaded = sessions(newcomer, time.monotonic() + arguments.seconds, 10**6)
        flood.stop()
        started = spawned(log) - before - len(loaded[0]) - loaded[1]
        if not caller:
            print(figures(flooded, *loaded, arguments.newcomer))
        print(f"flood: {flood.requests} requests, {flood.answered} answered; "
              f"programs started for it: {max(started, 0)}")

        if caller:
            caller.close()
        grace = float(os.environ.get("HOST_GRACE", "30"))
        left = hosts_left_after(gateway.pid, grace)
        print(f"hosts left {grace:.0f} s after the flood: {len(left)}")
    finally:
        if flood:
            flood.stop()
        if caller:
            caller.close()
        stop_gateway(gateway)


if __name__ == "__main__":
    main()
