"""Clients that try to wear the gateway down, and a gateway short of descriptors."""
import os
import re
import resource
import select
import signal
import sys
import threading
import time

from programs_support import (
    STEP_TIMEOUT, wait_until, read, children, descriptor_count, started_in, thread_count, rss_kib, cpu_seconds,
    Folder, Gateway, client, handshake, answer_of, connect, upgrade_to_websocket, logged_port)


def connect_taken_in(port, pid, held, descriptors):
    """Connects to the gateway at pid, adding the connections to held, until it holds descriptors
    open; whether it got there. Ten at a time, each ten taken in before the next: connections of one
    address that come faster than the gateway takes them in wait in a bounded number of places and
    the rest are turned away, so on a slow machine a burst might never bring it there."""
    while descriptor_count(pid) < descriptors and len(held) < descriptors:
        wanted = min(descriptors, descriptor_count(pid) + 10)
        held.extend(connect(port) for _ in range(10))
        if not wait_until(lambda: descriptor_count(pid) >= wanted, STEP_TIMEOUT):
            break
    return descriptor_count(pid) >= descriptors


class HostileLoadTest(Folder):
    """Clients without credentials that try to wear the gateway down: what they hold is bounded and
    given back, and a client that plays by the rules is served meanwhile."""

    # The core's default connect time-out: the deadline of an unfinished handshake.
    CONNECT_TIMEOUT = 15.0

    def run_client(self, port, results):
        results.append(client(f"tcp://127.0.0.1:{port}/model", "binary", timeout=60))

    def alone(self, pid):
        """No child, zombie or not, and nothing it started left anywhere (an orphaned host)."""
        return not children(pid) and not started_in(self.folder, but=[pid])

    def test_hostile_clients_hold_nothing_for_good(self):
        gateway = self.example_gateway("tcp://127.0.0.1:0/")
        port = gateway.port()
        gateway.drain()
        pid = gateway.process.pid
        # One session first, so that what a first use starts for good counts in the base line.
        warm = []
        self.run_client(port, warm)
        self.assertEqual(0, warm[0].returncode, warm[0].stdout)
        self.assertTrue(wait_until(lambda: self.alone(pid), 10.0), started_in(self.folder, but=[pid]))
        before = {"descriptors": descriptor_count(pid), "threads": thread_count(pid, but="log throttle")}
        rss_before = rss_kib(pid)

        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        for _ in range(300):
            held.append(connect(port))
        half = handshake("model")[:25]
        for _ in range(100):
            held.append(connect(port))
            held[-1].sendall(half)
        malformed = []
        for number in range(100):
            malformed.append(connect(port))
            held.append(malformed[-1])
            malformed[-1].sendall(b'{"request":{"resource":' + str(number).encode() + b'}}}}')

        def leave_after_handshake(answers):
            with connect(port) as connection:
                connection.sendall(handshake("model"))
                answers.append(answer_of(connection))

        def flood():
            with connect(port) as connection:
                try:
                    connection.sendall(os.urandom(10 * 1024 * 1024))
                except OSError:
                    pass  # closed by the gateway before all was sent

        answers, served = [], []
        workers = [threading.Thread(target=leave_after_handshake, args=(answers,)) for _ in range(50)]
        workers += [threading.Thread(target=flood) for _ in range(20)]
        workers.append(threading.Thread(target=self.run_client, args=(port, served)))
        for worker in workers:
            worker.start()
        with connect(port) as nul:
            nul.sendall(handshake("model\u0000/../x"))
            nul_answer = answer_of(nul)
        for worker in workers:
            worker.join(60)
        self.assertFalse(any(worker.is_alive() for worker in workers))
        loaded = time.monotonic()

        with self.subTest("a client session during the load"):
            self.assertEqual(0, served[0].returncode, served[0].stdout + served[0].stderr)
            self.assertIn("all steps succeeded", served[0].stdout)
        with self.subTest("a resource with a NUL"):
            self.assertIn("invalid resource", nul_answer)
        with self.subTest("handshakes that cannot be parsed are answered and closed"):
            deadline = time.monotonic() + 5.0
            answers_to_garbage = [answer_of(connection, max(0.05, deadline - time.monotonic()))
                                  for connection in malformed]
            self.assertEqual([], [answer for answer in answers_to_garbage if '"error"' not in answer])
        self.assertEqual(50, len(answers))

        def counts():
            # The log throttle's one flusher thread is started with the first line held back and
            # sleeps for the rest of the process's life: it is no thread the load keeps.
            return {"descriptors": descriptor_count(pid), "threads": thread_count(pid, but="log throttle"),
                    "children": children(pid),
                    "others it started": started_in(self.folder, but=[pid])}
        expected = dict(before, children=[], **{"others it started": []})

        def given_back():
            # The reactor and the start pool keep idle threads for a while and end them when idle,
            # so the thread count may fall below the base line; it must not stay above it.
            now = counts()
            return now == dict(expected, threads=min(now["threads"], before["threads"]))
        # A host whose client left before its relay stood lives out twice the connect time-out.
        with self.subTest("all given back within twice the connect time-out and 5 s"):
            back = wait_until(given_back, 2 * self.CONNECT_TIMEOUT + 5.0, interval=0.25)
            print(f"after {time.monotonic() - loaded:.1f} s: {counts()}, before {before}", file=sys.stderr)
            self.assertTrue(back, (counts(), expected))
        with self.subTest("memory"):
            # About 7 MB on a quiet machine, what the load's threads keep in their malloc arenas;
            # on a busy one more of them run at once, each keeping an arena of its own (11 MB seen
            # on two cores beside a stress run). What a flood would leave behind is far more.
            grown = rss_kib(pid) - rss_before
            print(f"resident size grown by {grown} KiB", file=sys.stderr)
            self.assertLess(grown, 16 * 1024)
        # A service manager's stop: the termination line, no pid file left.
        code, err = gateway.interrupt(signal_number=signal.SIGTERM)
        self.assertEqual((0, ""), (code, err))
        # Its children share its output: the termination line need not be the last one.
        self.assertTrue(any(line.endswith("VELMO SDK Server has terminated with exitcode 0")
                            for line in gateway.lines[-5:]), gateway.lines[-5:])
        self.assertFalse(os.path.exists(self.path("gw.pid")))

    def test_stop_does_not_wait_for_silent_websocket_clients(self):
        # Clients that upgrade to WebSocket and then never read or answer a close frame.
        gateway = self.example_gateway("ws://127.0.0.1:0/")
        # A WebSocket server names its inner HTTP listener.
        port = gateway.port("http")
        gateway.drain()
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        for _ in range(4):
            held.append(connect(port))
            head = upgrade_to_websocket(held[-1], "model")
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
        start = time.monotonic()
        code, err = gateway.interrupt(signal_number=signal.SIGTERM)
        took = time.monotonic() - start
        print(f"SIGTERM with {len(held)} silent WebSocket clients: {took:.2f} s", file=sys.stderr)
        self.assertEqual((0, ""), (code, err))
        self.assertLess(took, 3.0)

    def test_out_of_descriptors_is_no_busy_loop(self):
        # The log file, unlike the console, shows each line's level.
        log = self.path("gw.log")
        gateway = self.example_gateway("tcp://127.0.0.1:0/", extra=("--logfile", log), descriptor_limit=256)
        port = logged_port(log)
        pid = gateway.process.pid
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        # Connections that wait for their sessions hold a quarter of the descriptors at most: the
        # rest run out as sessions hold them, which a limit lowered under those held stands in for.
        self.assertTrue(connect_taken_in(port, pid, held, descriptor_count(pid) + 40), descriptor_count(pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (descriptor_count(pid), 256))
        held.extend(connect(port) for _ in range(50))
        time.sleep(0.5)
        cpu, start = cpu_seconds(pid), time.monotonic()
        time.sleep(3.0)
        share = (cpu_seconds(pid) - cpu) / (time.monotonic() - start)
        print(f"gateway CPU at its descriptor limit: {share:.0%}", file=sys.stderr)
        self.assertLess(share, 0.2)
        # What the limit made the gateway write (closing the connections logs one line for each).
        at_limit = read(log + ".1") + read(log)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (256, 256))
        for connection in held:
            connection.close()
        held.clear()
        # Served again once descriptors are free.
        result = client(f"tcp://127.0.0.1:{port}/model", "binary", timeout=60)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertEqual(0, gateway.interrupt()[0])
        # A log that rolled over keeps its previous part beside it.
        warnings = [line for line in at_limit.splitlines() if " [WARN] " in line]
        print(f"WARN lines: {len(warnings)}", file=sys.stderr)
        self.assertLess(len(warnings), 100, sorted({line.split("} ", 1)[-1][:100] for line in warnings}))

    def test_one_address_holding_connections_leaves_another_served(self):
        """One address opens connections on two listeners as fast as it can and keeps them, silent or
        after its refused request, beside another address's requests: they hold at most a quarter of
        the gateway's 256 descriptors, and the other address is answered at once on either listener
        and has its session."""
        for kind, first_bytes in (("silent", b""), ("asking for 'deny' and staying", handshake("deny"))):
            with self.subTest(kind):
                self.hold_connections_beside_another_address(kind, first_bytes)

    def hold_connections_beside_another_address(self, kind, first_bytes):
        log = self.path(f"gw-{len(first_bytes)}.log")
        config = self.path("velmosdksrv.cfg") if os.path.exists(self.path("rules")) else self.example_config()
        gateway = Gateway(self.folder, "-c", config, "-p", self.path("gw.pid"), "--logfile", log,
                          "-l", "tcp://127.0.0.1:0/", "-l", "tcp://127.0.0.1:0/", descriptor_limit=256)
        self.addCleanup(gateway.stop)
        # Each listener says so on a line of its own, the second one a moment after the first.
        def listening():
            return [int(port) for port in re.findall(r"listening on 'tcp://[^:]+:(\d+)'", read(log))]
        self.assertTrue(wait_until(lambda: len(listening()) == 2, STEP_TIMEOUT), read(log))
        ports = listening()
        pid = gateway.process.pid
        base = descriptor_count(pid)
        stopping = threading.Event()
        held, most = [], [0]

        def hold():
            while not stopping.is_set() and len(held) < 4000:
                for port in ports:
                    try:
                        held.append(connect(port, source="127.0.0.2"))
                        held[-1].sendall(first_bytes)
                    except OSError:
                        time.sleep(0.01)
                most[0] = max(most[0], descriptor_count(pid) - base)
        holder = threading.Thread(target=hold)
        self.addCleanup(lambda: [connection.close() for connection in held])
        self.addCleanup(holder.join, STEP_TIMEOUT)
        self.addCleanup(stopping.set)
        holder.start()
        self.assertTrue(wait_until(lambda: len(held) >= 200, STEP_TIMEOUT), len(held))
        waits = []
        for round_number in range(10):
            for port in ports:
                start = time.monotonic()
                with connect(port) as connection:
                    connection.sendall(handshake("deny"))
                    answer = answer_of(connection, timeout=5.0)
                waits.append(time.monotonic() - start)
                self.assertIn('"error"', answer, f"round {round_number} on port {port}")
        result = client(f"tcp://127.0.0.1:{ports[1]}/model", "binary", timeout=60)
        stopping.set()
        holder.join(STEP_TIMEOUT)
        print(f"one address holding connections {kind} on two listeners ({len(held)} opened): at most "
              f"{most[0]} descriptors more in the gateway, another address answered in {max(waits):.3f} s at "
              f"most, session exit {result.returncode}", file=sys.stderr)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertIn("all steps succeeded", result.stdout)
        # A quarter of 256 for both listeners, and the few a session and a request hold beside them.
        self.assertLess(most[0], 64 + 24)
        self.assertLess(max(waits), 1.0, waits)
        self.assertEqual(0, gateway.interrupt()[0])
        for connection in held:
            connection.close()
        held.clear()

    def test_connections_past_the_waiting_places_end_in_order(self):
        # Connections not handed a session yet hold a quarter of 256 descriptors at most: the gateway,
        # held while 100 connections of one address queue, takes them in at once and turns the rest
        # away. A reset
        # would reach a client whose connect had not returned yet as a failed connect.
        log = self.path("gw.log")
        gateway = self.example_gateway("tcp://127.0.0.1:0/", extra=("--logfile", log), descriptor_limit=256)
        port = logged_port(log)
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        os.kill(gateway.process.pid, signal.SIGSTOP)
        try:
            for _ in range(100):
                held.append(connect(port))
        finally:
            os.kill(gateway.process.pid, signal.SIGCONT)
        ended, deadline = set(), time.monotonic() + STEP_TIMEOUT
        while len(ended) < 36 and time.monotonic() < deadline:
            for connection in held:
                if connection in ended or not select.select([connection], [], [], 0)[0]:
                    continue
                try:
                    self.assertEqual(b"", connection.recv(1))
                except ConnectionResetError:
                    self.fail(f"a connection turned away was reset ({len(ended)} ended in order before it)")
                ended.add(connection)
            time.sleep(0.05)
        print(f"100 connections queued at once: {len(ended)} turned away, in order", file=sys.stderr)
        self.assertGreaterEqual(len(ended), 36)
        self.assertEqual(0, gateway.interrupt()[0])

    def test_idle_connections_beyond_select_leave_room_for_a_client(self):
        """1,100 connections that never send a byte: more than select could watch. The gateway keeps
        them all, still serves a client, and writes no line per connection it could not take."""
        wanted = 1100
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # Connections not handed a session yet hold a quarter of the descriptors at most.
        if hard == resource.RLIM_INFINITY or hard < 4 * (wanted + 200):
            self.skipTest(f"a hard limit of {hard} open files")
        # This process holds its ends of the connections too.
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        log = self.path("gw.log")
        # Started with the soft limit a login shell gives: the gateway raises it itself.
        gateway = self.example_gateway("tcp://127.0.0.1:0/", extra=("--logfile", log), descriptor_limit=(1024, hard))
        port = logged_port(log)
        pid = gateway.process.pid
        base = descriptor_count(pid)
        logged_before = len(read(log).splitlines())
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        all_held = connect_taken_in(port, pid, held, base + wanted)
        held_by_gateway = descriptor_count(pid) - base
        result = client(f"tcp://127.0.0.1:{port}/model", "binary", timeout=60)
        written = (read(log + ".1") + read(log)).splitlines()[logged_before:]
        # A connection taken writes nothing until it sends; a refused or failed one must not write a
        # line each either.
        complaints = [line for line in written if re.search(r" \[(WARN|ERROR|FATAL)\] ", line)]
        accept_lines = [line for line in complaints if "accept" in line.lower()]
        print(f"{wanted} idle connections: {held_by_gateway} descriptors more in the gateway, client exit "
              f"{result.returncode}, {len(written)} lines logged, {len(complaints)} at WARN or above, "
              f"{len(accept_lines)} of them about accepting", file=sys.stderr)
        self.assertTrue(all_held, held_by_gateway)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertIn("all steps succeeded", result.stdout)
        self.assertLess(len(complaints), 10, complaints[:10])
        self.assertIn(f"Open file limit: {hard} descriptors", read(log))
        for connection in held:
            connection.close()
        held.clear()
        self.assertEqual(0, gateway.interrupt()[0])
