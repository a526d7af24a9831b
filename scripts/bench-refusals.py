#!/usr/bin/env python3
"""What a short refused connection costs the gateway, beside what it costs nginx.

    scripts/bench-refusals.py [build folder...] [--connections 20000] [--clients 4] [--rounds 3]
                              [--server-cores 0] [--client-cores 1] [--perf DIR]

Starts the gateway of each build folder (default: build) with the example rules and nginx with one
worker that answers every request 403 (`return 403`), both logging one access line a connection to
a file, all of them on --server-cores. In each round each server in turn (their order alternates
from round to round) takes --connections connections from --clients client processes on
--client-cores, each connection one request that the server refuses by its rules (the gateway's
"deny" rule, nginx's 403), read whole by the client, which then closes. The server's processor time
(user and system, of every process of it, from /proc) over the round, divided by the connections,
is its cost of one. Prints each round's figures, then each server's median with the lowest and
highest of the rounds and the ratio gateway / nginx of each round (median, lowest, highest).

With --perf DIR each server's last round also runs under `perf stat` (task clock, context switches,
instructions) and `perf record` (call graphs), and the reports go to DIR, with the share of the
samples spent in the scheduler's task switches (__schedule, inclusive).

Needs nginx (scripts/install-bench-peers.sh). Run it inside a network namespace of its own where
other work shares the machine. Bounded: every wait has a time-out, and every server is stopped at
the end however the run ends.
"""
import argparse
import json
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "programs"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from programs_support import ONE_FILE_LOG_CONFIG, free_port, processor_set  # noqa: E402
from proc_stat import cpu_seconds as cpu_seconds_of, process_tree  # noqa: E402

STEP_TIMEOUT = 20.0

NGINX_CONFIG = """worker_processes 1;
daemon off;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log;
events {{ worker_connections 8192; }}
http {{
    access_log {folder}/nginx-access.log;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        location / {{ return 403; }}
    }}
}}
"""




def cpu_seconds(pid):
    """User and system time of pid and the processes below it (their threads included)."""
    return cpu_seconds_of(process_tree(pid))


def wait_listening(port, process, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Server:
    """One server under test: started on the server cores, stopped at the end."""

    def __init__(self, name, command, port, request, complete):
        self.name, self.port, self.request, self.complete = name, port, request, complete
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        if not wait_listening(port, self.process):
            self.stop()
            sys.exit(f"{name} did not listen on port {port} within {STEP_TIMEOUT:.0f} s")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STEP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def gateway_answer_complete(received):
    try:
        json.JSONDecoder().raw_decode(received.decode())
        return True
    except ValueError:
        return False


def http_answer_complete(received):
    head, separator, body = received.partition(b"\r\n\r\n")
    if not separator:
        return False
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return True


def client_loop(port, request, complete, count, failures):
    """count connections one after another: each sends request, reads the answer whole, closes."""
    for _ in range(count):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT) as connection:
                connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                connection.sendall(request)
                received = b""
                while not complete(received):
                    chunk = connection.recv(4096)
                    if not chunk:
                        raise OSError("closed before the whole answer")
                    received += chunk
        except OSError:
            with failures.get_lock():
                failures.value += 1


def run_round(server, connections, clients, client_cores):
    """The server's processor time per connection (µs), the round's wall time (s) and failures."""
    failures = multiprocessing.Value("l", 0)
    share = [connections // clients + (1 if c < connections % clients else 0) for c in range(clients)]
    processes = [multiprocessing.Process(target=client_loop,
                                         args=(server.port, server.request, server.complete, n, failures))
                 for n in share]
    before = cpu_seconds(server.process.pid)
    began = time.monotonic()
    for process in processes:
        process.start()
        os.sched_setaffinity(process.pid, client_cores)
    for process in processes:
        process.join(600)
        if process.is_alive():
            process.kill()
            process.join()
    wall = time.monotonic() - began
    # The last connections' ends are the server's work too.
    time.sleep(0.2)
    used = cpu_seconds(server.process.pid) - before
    return used / connections * 1e6, wall, failures.value


def profiled_round(server, arguments, client_cores, folder):
    """A round under perf stat and perf record; writes the reports and returns the share of the
    samples in task switches (inclusive __schedule), or None."""
    pids = ",".join(str(p) for p in process_tree(server.process.pid))
    tag = server.name.replace(" ", "-").replace("/", "-")
    stat_file = os.path.join(folder, f"{tag}.stat")
    data = os.path.join(folder, f"{tag}.data")
    stat = subprocess.Popen(["perf", "stat", "-e", "task-clock,context-switches,cpu-migrations,instructions",
                             "-p", pids, "-o", stat_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    record = subprocess.Popen(["perf", "record", "-F", "2000", "--call-graph", "dwarf,16384", "-p", pids, "-o",
                               data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    figures = run_round(server, arguments.connections, arguments.clients, client_cores)
    for tool in (stat, record):
        tool.send_signal(signal.SIGINT)
        try:
            tool.wait(120)
        except subprocess.TimeoutExpired:
            tool.kill()
            tool.wait()
    report = os.path.join(folder, f"{tag}.report")
    with open(report, "w") as out:
        subprocess.run(["perf", "report", "-i", data, "--children", "--stdio", "--no-demangle", "-g", "none",
                        "--percent-limit", "0.5"], stdout=out, stderr=subprocess.DEVNULL, timeout=600)
    with open(os.path.join(folder, f"{tag}.flat"), "w") as out:
        subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "-g", "none", "--sort",
                        "dso,sym", "--percent-limit", "0.3"], stdout=out, stderr=subprocess.DEVNULL, timeout=600)
    share = None
    with open(report, errors="replace") as text:
        for line in text:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] == "__schedule":
                share = float(parts[0].rstrip("%"))
                break
    return figures, share


def spread(values):
    return f"{statistics.median(values):.1f} [{min(values):.1f}-{max(values):.1f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*")
    parser.add_argument("--connections", type=int, default=20000)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--server-cores", default="0")
    parser.add_argument("--client-cores", default="1")
    parser.add_argument("--perf")
    arguments = parser.parse_args()
    builds = [os.path.abspath(b) for b in arguments.builds] or [os.path.join(ROOT, "build")]
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(nginx, os.X_OK):
        sys.exit("nginx is missing: scripts/install-bench-peers.sh installs it")
    folder = tempfile.mkdtemp(prefix="bench-refusals-")
    if arguments.perf:
        os.makedirs(arguments.perf, exist_ok=True)
    client_cores = processor_set(arguments.client_cores)
    os.sched_setaffinity(0, client_cores)
    pin = ["taskset", "-c", arguments.server_cores]

    servers = []
    try:
        for index, build in enumerate(builds):
            port = free_port()
            log_config = os.path.join(folder, f"gateway-{index}.xml")
            with open(log_config, "w") as f:
                f.write(ONE_FILE_LOG_CONFIG.format(log=os.path.join(folder, f"gateway-{index}.log")))
            name = "gateway" if len(builds) == 1 else f"gateway {build}"
            servers.append(Server(name, pin + [os.path.join(build, "bin", "velmosdksrv"), "--console", "-r",
                                               os.path.join(ROOT, "examples", "rules"), "-l",
                                               f"tcp://127.0.0.1:{port}/", "--logconfig", log_config],
                                  port,
                                  json.dumps({"request": {"encoding": ["binary"], "resource": "deny"}, "zerb": "1.5"},
                                             separators=(",", ":")).encode(),
                                  gateway_answer_complete))
        port = free_port()
        config = os.path.join(folder, "nginx.conf")
        with open(config, "w") as f:
            f.write(NGINX_CONFIG.format(folder=folder, port=port))
        servers.append(Server("nginx", pin + [nginx, "-p", folder, "-c", config, "-e",
                                              os.path.join(folder, "nginx-error.log")],
                              port, b"GET /deny HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", http_answer_complete))
        print(f"servers on cores {arguments.server_cores}, {arguments.clients} clients on cores "
              f"{arguments.client_cores}, {arguments.connections} connections a round; logs in {folder}",
              flush=True)

        costs = {server.name: [] for server in servers}
        ratios = {server.name: [] for server in servers[:-1]}
        shares = {}
        for round_number in range(arguments.rounds):
            order = servers if round_number % 2 == 0 else list(reversed(servers))
            this_round = {}
            for server in order:
                last = round_number == arguments.rounds - 1
                if arguments.perf and last:
                    (cost, wall, failed), shares[server.name] = profiled_round(server, arguments, client_cores,
                                                                              arguments.perf)
                else:
                    cost, wall, failed = run_round(server, arguments.connections, arguments.clients, client_cores)
                this_round[server.name] = cost
                costs[server.name].append(cost)
                print(f"round {round_number + 1}: {server.name}: {cost:.1f} µs of server CPU a connection, "
                      f"{arguments.connections / wall:.0f} connections/s, {failed} failed", flush=True)
            for server in servers[:-1]:
                ratios[server.name].append(this_round[server.name] / this_round["nginx"])
        print("median [lowest-highest] of the rounds:")
        for server in servers:
            line = f"  {server.name}: {spread(costs[server.name])} µs a connection"
            if server.name in ratios:
                ratio = ratios[server.name]
                line += f", / nginx {statistics.median(ratio):.2f} [{min(ratio):.2f}-{max(ratio):.2f}]"
            if shares.get(server.name) is not None:
                line += f"; task switches {shares[server.name]:.1f} % of its samples"
            print(line)
    finally:
        for server in servers:
            server.stop()


if __name__ == "__main__":
    main()
