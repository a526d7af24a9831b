#!/usr/bin/env python3
"""When a burst of requests that start programs is answered, against the requests' deadline.

    scripts/bench-burst-deadline.py [build folder] [--clients 400] [--addresses 16] [--rounds 1]
                                    [--gateway-cores 0,1] [--client-cores 2,3] [gateway option...]

Starts the gateway of the build folder (default: build) with the example rules on a free loopback
port, pinned to --gateway-cores, and, from one thread pinned to --client-cores, opens --clients
connections at once from --addresses addresses (127.0.0.2 on), each asking for "model" (a model
host started for it) as soon as it is connected. Each client reads its answer, and leaves once it
has it: a session is not used. Prints, for each round: the latest answer after its client's
connect, how many were accepted, how many refused (by text), how many were answered more than 15 s
after their connect (the gateway's deadline for a request) and how many of those were accepted, how
many had no answer in 40 s, and the model hosts still running HOST_GRACE seconds (default 30)
after the round. Give the gateway `--max-starts 1024` for every start at once, so that the starts
queue for the processors and the gateway's own threads rather than for a place. The gateway's log,
one file, stays in LOG_DIR (default: a temporary folder, printed). Bounded: every wait has a
time-out, and the gateway and its hosts are stopped at the end however it ends. Run it inside a
network namespace of its own where other work shares the machine.
"""
import argparse
import errno
import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "programs"))
from programs_support import (  # noqa: E402
    ONE_FILE_LOG_CONFIG, free_port, handshake, hosts_left_after, processor_set, stop_gateway)

DEADLINE_S = 15.0
ANSWER_WAIT_S = 40.0






def burst(port, clients, addresses):
    """clients requests for "model" at once; for each, (seconds from its connect to its answer, the
    answer's JSON object), or (None, None) when none came."""
    selector = selectors.DefaultSelector()
    request = handshake("model")
    outcomes = [(None, None)] * clients
    pending = {}
    for index in range(clients):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.bind((f"127.0.0.{2 + index % addresses}", 0))
        connection.setblocking(False)
        began = time.monotonic()
        code = connection.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            connection.close()
            continue
        pending[connection] = [index, began, False, b""]
        selector.register(connection, selectors.EVENT_WRITE)
    until = time.monotonic() + ANSWER_WAIT_S
    while pending and time.monotonic() < until:
        for key, events in selector.select(timeout=max(0.0, until - time.monotonic())):
            connection = key.fileobj
            state = pending[connection]
            try:
                if not state[2]:
                    if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        raise OSError("connect failed")
                    connection.sendall(request)
                    state[2] = True
                    selector.modify(connection, selectors.EVENT_READ)
                    continue
                chunk = connection.recv(65536)
                if not chunk:
                    raise OSError("closed unanswered")
                state[3] += chunk
                try:
                    answer, _ = json.JSONDecoder().raw_decode(state[3].decode())
                except ValueError:
                    continue
                outcomes[state[0]] = (time.monotonic() - state[1], answer)
            except (OSError, UnicodeDecodeError):
                pass
            selector.unregister(connection)
            connection.close()
            del pending[connection]
    for connection in pending:
        selector.unregister(connection)
        connection.close()
    return outcomes


def report(outcomes):
    answered = [(took, answer) for took, answer in outcomes if answer is not None]
    accepted = [took for took, answer in answered if "result" in answer]
    refused = {}
    for _, answer in answered:
        if "error" in answer:
            text = answer["error"].get("message", "")
            refused[text] = refused.get(text, 0) + 1
    late = [(took, answer) for took, answer in answered if took > DEADLINE_S]
    latest = max((took for took, _ in answered), default=float("nan"))
    return (f"latest answer {latest * 1000:.0f} ms after its connect; accepted {len(accepted)}; "
            f"refused {sum(refused.values())} {refused}; after {DEADLINE_S:.0f} s: {len(late)}, "
            f"of them accepted {sum('result' in answer for _, answer in late)}; "
            f"unanswered {len(outcomes) - len(answered)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--clients", type=int, default=400)
    parser.add_argument("--addresses", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--gateway-cores", default="0,1")
    parser.add_argument("--client-cores", default="2,3")
    arguments, gateway_options = parser.parse_known_args()
    build = os.path.abspath(arguments.build)
    logs = os.environ.get("LOG_DIR") or tempfile.mkdtemp(prefix="burst-deadline-")
    os.makedirs(logs, exist_ok=True)
    log = os.path.join(logs, "gateway.log")
    log_config = os.path.join(logs, "log-config.xml")
    with open(log_config, "w") as f:
        f.write(ONE_FILE_LOG_CONFIG.format(log=log))
    port = free_port()
    os.sched_setaffinity(0, processor_set(arguments.client_cores))
    gateway = subprocess.Popen(
        ["taskset", "-c", arguments.gateway_cores, os.path.join(build, "bin", "velmosdksrv"), "--console",
         "-r", os.path.join(ROOT, "examples", "rules"), "-l", f"tcp://127.0.0.1:{port}/", "--logconfig",
         log_config] + gateway_options,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        for _ in range(100):
            if os.path.exists(log) and "listening on" in open(log, errors="replace").read():
                break
            time.sleep(0.1)
        else:
            sys.exit(f"the gateway did not listen in time; its log: {log}")
        print(f"gateway {gateway.pid} on port {port}, cores {arguments.gateway_cores}; log {log}", flush=True)
        grace = float(os.environ.get("HOST_GRACE", "30"))
        for round_number in range(arguments.rounds):
            outcomes = burst(port, arguments.clients, arguments.addresses)
            left = hosts_left_after(gateway.pid, grace)
            print(f"round {round_number + 1}, {arguments.clients} clients from {arguments.addresses} addresses: "
                  f"{report(outcomes)}; hosts left {grace:.0f} s after: {len(left)}", flush=True)
    finally:
        stop_gateway(gateway)


if __name__ == "__main__":
    main()
