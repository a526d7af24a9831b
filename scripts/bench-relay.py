#!/usr/bin/env python3
"""The aggregate throughput of relayed sessions: the gateway beside socat, HAProxy and the programs
directly.

    scripts/bench-relay.py [build folder...] [--sessions 1,4,16] [--seconds 5] [--rounds 3]
                           [--relay-cores 0,1] [--client-cores 2,3] [--routes gateway,socat,haproxy,direct]
                           [--tls] [--host PATH]

Each session is a stand-in program (velmo_stream_host, from --host or the first build that has it)
that answers the gateway's handshake as the test hosts do and then streams 1 MiB writes for as long
as its client reads, and a client that asks for it, reads the answer and then reads the stream. K
sessions (each of --sessions) run at once through each route in turn:

  gateway  the gateway of each build folder (default: build), whose rule starts the program
  socat    one `socat -b 1048576` per program, forking a process per connection
  haproxy  HAProxy in TCP mode, a thread per relay processor, a listener per program
  direct   the clients at the programs themselves

The relays run on --relay-cores, the programs and the clients on --client-cores (every process
pinned with taskset). Once every client has its answer, all read for --seconds at once: the
aggregate throughput is what they read in that time, and the relay's processor use its processor
time over the same time (the gateway's process, socat's and HAProxy's process trees; the programs
not counted). Each client also notes where in what it read first the answer stood (0 when it came
first). With --tls the gateway listens on "ssl" and HAProxy terminates TLS (the clients speak TLS
1.3 to both; direct and socat are left out). Prints each measurement, then per route and K the
median with the lowest and highest of the rounds, and the ratio to socat's (over TLS, to HAProxy's)
of each round.

Needs socat and HAProxy (scripts/install-bench-peers.sh). Bounded: every wait has a time-out, and
everything started is stopped at the end however the run ends.
"""
import argparse
import json
import multiprocessing
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "programs"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from programs_support import ONE_FILE_LOG_CONFIG, processor_set  # noqa: E402
from proc_stat import cpu_seconds, process_tree  # noqa: E402

STEP_TIMEOUT = 30.0
ANSWER = b'{"result":{"encoding":"binary"},"zerb":"1.5"}'
# How far into the stream a client looks for an answer that came late.
ANSWER_SEARCH_BYTES = 64 << 20
LINGER_SECONDS = 1.0
HAPROXY_HEAD = """global
    nbthread {threads}
    cpu-map auto:1/1-{threads} {cores}
    maxconn 4096
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
"""


def free_ports(count):
    """count distinct ports free now: each held until all are chosen, so none is given twice."""
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def listening(port):
    """Whether something listens on 127.0.0.1:port, from the system's table: a probe connection
    would be a session for socat."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(line.split()[1] == wanted and line.split()[3] == "0A" for line in table.readlines()[1:])


def wait_for(predicate, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class Started:
    """Processes started in sessions of their own, ended at the end."""

    def __init__(self):
        self.processes = []

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, processes=None):
        for process in processes if processes is not None else self.processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in processes if processes is not None else self.processes:
            try:
                process.wait(STEP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def client(port, resource, certificate, seconds, barrier, results):
    """One session: asks, reads until the answer, waits for the others, then reads for seconds."""
    try:
        connection = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(certificate)
            context.minimum_version = ssl.TLSVersion.TLSv1_3
            connection = context.wrap_socket(connection, server_hostname="127.0.0.1")
        connection.sendall(json.dumps({"request": {"encoding": ["binary"], "resource": resource}, "zerb": "1.5"},
                                      separators=(",", ":")).encode())
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        first = b""
        while ANSWER not in first and len(first) < ANSWER_SEARCH_BYTES:
            got = connection.recv_into(view)
            if not got:
                break
            first += view[:got]
        offset = first.find(ANSWER)
        barrier.wait(STEP_TIMEOUT * 2)
        received = 0
        began = time.monotonic()
        deadline = began + seconds
        # Read on for a while past the measurement, uncounted, so that every relay still works while
        # its processor time is taken.
        while time.monotonic() < deadline + LINGER_SECONDS:
            got = connection.recv_into(view)
            if not got:
                break
            if time.monotonic() < deadline:
                received += got
        connection.close()
        results.put((offset, received))
    except Exception as error:  # reported, never left to hang the run
        results.put((None, repr(error)))
        barrier.abort()


def measure(port_of, resource_of, sessions, certificate, seconds, client_cores, relay_pids):
    """K clients at once: (aggregate bytes/s, answer offsets, relay processors used, failures)."""
    barrier = multiprocessing.Barrier(sessions + 1)
    results = multiprocessing.Queue()
    clients = [multiprocessing.Process(target=client, args=(port_of(i), resource_of(i), certificate, seconds,
                                                            barrier, results))
               for i in range(sessions)]
    for process in clients:
        process.start()
        os.sched_setaffinity(process.pid, client_cores)
    try:
        barrier.wait(STEP_TIMEOUT * 2)
        pids = relay_pids()
        before, began = cpu_seconds(pids), time.monotonic()
        time.sleep(seconds)
        used = (cpu_seconds(pids) - before) / (time.monotonic() - began)
    except threading.BrokenBarrierError:
        used = 0.0
    outcomes = [results.get(timeout=STEP_TIMEOUT * 2 + seconds + LINGER_SECONDS) for _ in clients]
    for process in clients:
        process.join(STEP_TIMEOUT)
        if process.is_alive():
            process.kill()
            process.join()
    total = sum(received for offset, received in outcomes if offset is not None)
    failures = [received for offset, received in outcomes if offset is None]
    return total / seconds, [offset for offset, _ in outcomes if offset is not None], used, failures


def make_certificate(folder):
    certificate, key = os.path.join(folder, "relay.crt"), os.path.join(folder, "relay.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2", "-nodes",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", certificate], check=True, capture_output=True, timeout=STEP_TIMEOUT)
    combined = os.path.join(folder, "relay.pem")
    with open(combined, "w") as out:
        for path in (certificate, key):
            with open(path) as part:
                out.write(part.read())
    return certificate, key, combined


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*")
    parser.add_argument("--sessions", default="1,4,16")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--relay-cores", default="0,1")
    parser.add_argument("--client-cores", default="2,3")
    parser.add_argument("--routes", default="gateway,socat,haproxy,direct")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--host")
    arguments = parser.parse_args()
    builds = [os.path.abspath(b) for b in arguments.builds] or [os.path.join(ROOT, "build")]
    candidates = [arguments.host] if arguments.host else [
        os.path.join(b, "tests", "helpers", "velmo_stream_host") for b in builds + [os.path.join(ROOT, "build")]]
    host = next((path for path in candidates if path and os.access(path, os.X_OK)), None)
    if not host:
        sys.exit("no velmo_stream_host: build the tests' helpers, or name one with --host")
    routes = arguments.routes.split(",")
    if arguments.tls:
        routes = [route for route in routes if route in ("gateway", "haproxy")]
    socat, haproxy = shutil.which("socat"), shutil.which("haproxy") or "/usr/sbin/haproxy"
    if "socat" in routes and not socat or "haproxy" in routes and not os.access(haproxy, os.X_OK):
        sys.exit("socat or HAProxy is missing: scripts/install-bench-peers.sh installs them")
    client_cores = processor_set(arguments.client_cores)
    os.sched_setaffinity(0, client_cores)
    relay_pin = ["taskset", "-c", arguments.relay_cores]
    program_pin = [shutil.which("taskset"), "-c", arguments.client_cores]
    relay_threads = len(processor_set(arguments.relay_cores))
    folder = tempfile.mkdtemp(prefix="bench-relay-")
    certificate, key, combined = make_certificate(folder) if arguments.tls else (None, None, None)
    started = Started()

    def programs(count):
        ports = free_ports(count)
        processes = [started.start(program_pin + [host, str(port), "after", "0"]) for port in ports]
        if not wait_for(lambda: all(listening(port) for port in ports)):
            sys.exit(f"the programs did not listen in time: {[p.poll() for p in processes]}")
        return ports, processes

    try:
        # The gateways run for the whole run; every session starts its own program.
        gateways = {}
        with open(os.path.join(folder, "stream.rule"), "w") as rule:
            rule.write(json.dumps({"Name": "stream", "Match": {"Resource": "/?stream"},
                                   "Action": {"Type": "CreateProcess",
                                              "Options": {"Arguments": program_pin + [host, "${ListenPort}", "after",
                                                                                      "0"]}}}))
        if "gateway" in routes:
            for index, build in enumerate(builds):
                port = free_ports(1)[0]
                log_config = os.path.join(folder, f"gateway-{index}.xml")
                with open(log_config, "w") as f:
                    f.write(ONE_FILE_LOG_CONFIG.format(log=os.path.join(folder, f"gateway-{index}.log")))
                scheme = "ssl" if arguments.tls else "tcp"
                command = relay_pin + [os.path.join(build, "bin", "velmosdksrv"), "--console", "-r", folder, "-l",
                                       f"{scheme}://127.0.0.1:{port}/", "--logconfig", log_config]
                if arguments.tls:
                    command += ["--listen-options", f"CertificateFile={certificate};PrivateKeyFile={key}"]
                process = started.start(command)
                if not wait_for(lambda: listening(port)):
                    sys.exit(f"the gateway of {build} did not listen in time")
                name = "gateway" if len(builds) == 1 else f"gateway {build}"
                gateways[name] = (port, process)
        print(f"relays on cores {arguments.relay_cores}, programs and clients on cores {arguments.client_cores}, "
              f"{arguments.seconds:g} s a measurement{', over TLS' if arguments.tls else ''}; files in {folder}",
              flush=True)

        names = [name for name in gateways] + [route for route in routes if route != "gateway"]
        figures = {}  # (name, K) -> [(bytes/s, processors)]
        offsets = {}
        for round_number in range(arguments.rounds):
            for sessions in [int(k) for k in arguments.sessions.split(",")]:
                order = names if round_number % 2 == 0 else list(reversed(names))
                for name in order:
                    relay, ports, processes = None, [], []
                    if name in gateways:
                        port, process = gateways[name]
                        port_of, resource_of = (lambda i, p=port: p), (lambda i: "stream")
                        relay_pids = (lambda pid=process.pid: [pid])
                    else:
                        ports, processes = programs(sessions)
                        resource_of = lambda i: "stream"
                        if name == "direct":
                            port_of, relay_pids = (lambda i, p=ports: p[i]), (lambda: [])
                        elif name == "socat":
                            fronts = free_ports(len(ports))
                            relay = [started.start(relay_pin + [socat, "-b", "1048576",
                                                                f"TCP-LISTEN:{front},bind=127.0.0.1,fork,reuseaddr",
                                                                f"TCP:127.0.0.1:{port}"])
                                     for front, port in zip(fronts, ports)]
                            port_of = lambda i, f=fronts: f[i]
                            relay_pids = (lambda r=relay: [pid for p in r for pid in process_tree(p.pid)])
                        else:
                            fronts = free_ports(len(ports))
                            config = os.path.join(folder, "haproxy.cfg")
                            with open(config, "w") as f:
                                f.write(HAPROXY_HEAD.format(threads=relay_threads, cores=arguments.relay_cores))
                                for index, (front, port) in enumerate(zip(fronts, ports)):
                                    secure = f" ssl crt {combined}" if arguments.tls else ""
                                    f.write(f"listen relay{index}\n    bind 127.0.0.1:{front}{secure}\n"
                                            f"    server program 127.0.0.1:{port}\n")
                            relay = [started.start(relay_pin + [haproxy, "-db", "-f", config])]
                            port_of = lambda i, f=fronts: f[i]
                            relay_pids = (lambda r=relay: [pid for p in r for pid in process_tree(p.pid)])
                        if relay and not wait_for(lambda f=fronts: all(listening(p) for p in f)):
                            sys.exit(f"{name} did not listen in time")
                    rate, found, used, failures = measure(port_of, resource_of, sessions,
                                                          certificate, arguments.seconds, client_cores, relay_pids)
                    if relay:
                        started.stop(relay)
                    if processes:
                        started.stop(processes)
                    figures.setdefault((name, sessions), []).append((rate, used))
                    offsets.setdefault((name, sessions), []).extend(found)
                    late = sum(1 for offset in found if offset != 0)
                    print(f"round {round_number + 1}, K={sessions}: {name}: {rate / 1e9:.2f} GB/s, relay "
                          f"{used:.2f} processors, answer not first in {late} of {len(found)} sessions "
                          f"(offsets {sorted(set(found))[:4]}), {len(failures)} failed {failures[:2]}", flush=True)
        reference = "haproxy" if arguments.tls else "socat"
        print("median [lowest-highest] of the rounds, GB/s (relay processors), ratio to " + reference + ":")
        for (name, sessions), values in figures.items():
            rates = [rate / 1e9 for rate, _ in values]
            line = (f"  K={sessions} {name}: {statistics.median(rates):.2f} [{min(rates):.2f}-{max(rates):.2f}] "
                    f"({statistics.median(used for _, used in values):.2f})")
            peer = figures.get((reference, sessions))
            if peer and name != reference:
                ratios = [rate / other for (rate, _), (other, _) in zip(values, peer) if other]
                if ratios:
                    line += f", / {reference} {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"
            late = offsets[(name, sessions)]
            line += f"; answer first in {sum(1 for o in late if o == 0)} of {len(late)}"
            if any(late):
                line += f" (largest offset {max(late)})"
            print(line)
    finally:
        started.stop()


if __name__ == "__main__":
    main()
