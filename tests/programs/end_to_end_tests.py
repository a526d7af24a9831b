"""Whole client runs through the example gateway to the hosts it starts, over every transport,
and the example balancer in front of gateways."""
import json
import os
import re
import secrets
import shutil
import socket
import ssl
import subprocess
import time

from programs_support import (
    EXAMPLES, HOST, STEP_TIMEOUT, run, wait_until, read, children, descriptor_count, Gateway, Folder, client,
    make_certificate, listen_options, handshake, answer_of, connect, HalfClosingClient, logged_port)


# What a client that ended its sending before its session began is answered.
ENDED_SENDING_TEXT = "the client ended its sending before its session began"
ENDED_SENDING = '{"error":{"code":400,"message":"' + ENDED_SENDING_TEXT + '"},"zerb":"1.5"}'

CLIENT_STEPS = ("lookup Server", "create session", "open project", "read labels", "write value", "run procedure",
                "close session")


class EndToEndTest(Folder):
    def test_clients_reach_hosts_through_the_example_gateway(self):
        certificate, key, phrase = make_certificate(self.folder)
        schemes = ("tcp", "ssl", "ws", "wss")
        gateway = self.example_gateway(*(f"{scheme}://127.0.0.1:0/" for scheme in schemes),
                                       options=listen_options(certificate, key, phrase))
        # A WebSocket listener says where it listens in the terms of the HTTP upgrade it answers.
        reported = {"tcp": "tcp", "ssl": "ssl", "ws": "http", "wss": "https"}
        ports = {scheme: gateway.port(reported[scheme]) for scheme in schemes}
        # The client trusts the gateway's certificate alone and checks that it names the address;
        # WebSocket clients would otherwise look for a proxy in the environment.
        trusting = f"CAFile={certificate};ValidateServerName=true"
        client_options = {"tcp": "", "ssl": trusting, "ws": "EnableProxy=false", "wss": "EnableProxy=false;" + trusting}
        pid = gateway.process.pid
        # Counted after the first session: the first start starts the start guards, which the gateway
        # follows for the rest of its life with descriptors of its own.
        descriptors = None
        for scheme in schemes:
            for encoding in ("binary", "json"):
                with self.subTest(scheme=scheme, encoding=encoding):
                    result = client(f"{scheme}://127.0.0.1:{ports[scheme]}/model", encoding, client_options[scheme])
                    self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                    for step in CLIENT_STEPS:
                        self.assertIn(f"{step}: ok", result.stdout)
                    self.assertIn("all steps succeeded", result.stdout)
                    closed = time.monotonic()
                    # The host ends by itself once its one session is gone, and the gateway reaps it.
                    self.assertTrue(wait_until(lambda: not children(pid), 5.0), children(pid))
                    self.assertLess(time.monotonic() - closed, 5.0)
                    descriptors = descriptors or descriptor_count(pid)
        self.assertTrue(wait_until(lambda: descriptor_count(pid) == descriptors, 5.0),
                        (descriptors, os.listdir(f"/proc/{pid}/fd")))
        port = ports["tcp"]
        for resource, text in (("deny", "the example gateway serves no one at 'deny'"),
                               ("unknown", "resource not found")):
            with self.subTest(resource=resource):
                result = client(f"tcp://127.0.0.1:{port}/{resource}", "binary")
                self.assertEqual(1, result.returncode)
                self.assertRegex(result.stdout, rf"lookup Server: failed: [^\n]*: {re.escape(text)}\n")
        self.assertEqual([], children(pid))
        code, err = gateway.interrupt()
        self.assertEqual((0, ""), (code, err))
        self.assertTrue(gateway.lines[-1].endswith("VELMO SDK Server has terminated with exitcode 0"))
        self.assertNotIn(phrase, "\n".join(gateway.lines))

    def test_console_has_one_access_line_per_request(self):
        gateway = self.example_gateway("tcp://127.0.0.1:0/")
        port = gateway.port()
        for resource, code in (("deny", 1), ("model", 0)):
            result = client(f"tcp://127.0.0.1:{port}/{resource}", "binary")
            self.assertEqual(code, result.returncode, result.stdout + result.stderr)
        deny = gateway.read_until(r"from tcp://127\.0\.0\.1:\d+ for '/deny' \(rule '[^']+'\): refused \d+ "
                                  r"'the example gateway serves no one at \\'deny\\'' in \d+ ms$")
        model = gateway.read_until(r"from tcp://127\.0\.0\.1:\d+ for '/model' \(rule '[^']+', process \d+ on port "
                                   r"\d+\): accepted 'binary' in \d+ ms$")
        self.assertIsNotNone(deny, "\n".join(gateway.lines))
        self.assertIsNotNone(model, "\n".join(gateway.lines))
        gateway.interrupt()
        self.assertEqual(1, sum(" for '/deny' (rule " in line for line in gateway.lines), "\n".join(gateway.lines))

    def test_log_file_has_one_line_a_record_and_one_bounded_access_line_a_handshake(self):
        """Every handshake the gateway reads, over every transport and malformed ones included, ends in
        one access line that names the client; a client's text can neither forge a line nor make one
        long; every record of the log file is one line that starts with its time."""
        certificate, key, phrase = make_certificate(self.folder)
        log = self.path("gw.log")
        schemes = ("tcp", "ssl", "ws", "wss")
        gateway = self.example_gateway(*(f"{scheme}://127.0.0.1:0/" for scheme in schemes),
                                       options=listen_options(certificate, key, phrase), extra=("--logfile", log))
        self.assertTrue(wait_until(lambda: read(log).count("listening on '") == len(schemes), STEP_TIMEOUT), read(log))
        reported = {"tcp": "tcp", "ssl": "ssl", "ws": "http", "wss": "https"}
        ports = {scheme: int(re.search(rf"listening on '{reported[scheme]}://[^:]+:(\d+)", read(log)).group(1))
                 for scheme in schemes}
        trusting = f"CAFile={certificate}"
        options = {"tcp": "", "ssl": trusting, "ws": "EnableProxy=false", "wss": "EnableProxy=false;" + trusting}
        for scheme in schemes:
            result = client(f"{scheme}://127.0.0.1:{ports[scheme]}/deny", "binary", options[scheme])
            self.assertEqual(1, result.returncode, result.stdout + result.stderr)
        controls = bytes(1 + i % 31 for i in range(65400))
        sent = (handshake("x' (rule 'model', process 4242 on port 4243): accepted 'binary' in 3 ms"),
                handshake("/caf\u00e9"), handshake("/caf\u00e8"),
                b'{"request":{"encoding":["binary"],"resource":"' + controls + b'"},"zerb":"1.5"}',
                b'{"request": nope}',
                b'{"request":{"encoding":["binary"],"resource":"/ok\\u0000/../x"},"zerb":"1.5"}',
                b'{"request":{"encoding":["binary"],"resource":"/deny"},"zerb":"9.9"}',
                b'{"request":{"resource":"/deny"},"zerb":"1.5"}')
        for text in sent:
            with connect(ports["tcp"]) as connection:
                connection.sendall(text)
                # Half-closed, as `printf ... | socat` leaves it: answered all the same.
                connection.shutdown(socket.SHUT_WR)
                self.assertIn('{"error":{"code":', answer_of(connection), text[:80])
        with connect(ports["tcp"]) as connection:
            try:
                connection.sendall(b'{"request":{"resource":"' + b"x" * 70000 + b'"}}')
            except OSError:
                pass  # closed past the size limit
            answer_of(connection)
        # Failed TLS handshakes: the first line of a burst has no count, the next comes with its own;
        # each has its access line too.
        for _ in range(3):
            with connect(ports["ssl"]) as connection:
                connection.sendall(b"no TLS here\r\n" * 8)
                answer_of(connection)
        self.assertTrue(wait_until(lambda: re.search(r"TLS/SSL handshake with .* since the last line\)", read(log)), 5.0),
                        read(log))
        self.assertEqual(0, gateway.interrupt()[0])

        records = read(log).split("\n")
        self.assertEqual("", records.pop())
        record = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \S+ \[(TRACE|DEBUG|INFO|WARN|ERROR|FATAL)\] "
                            r"\{[^}]+\} \S")
        for line in records:
            self.assertRegex(line, record)
            self.assertLess(len(line), 1024, line[:200])
        access = [line.split("{ZERB.Access} ", 1)[1] for line in records if "{ZERB.Access} " in line]
        self.assertEqual(len(schemes) + len(sent) + 1 + 3, len(access), "\n".join(access))
        for line in access:
            self.assertRegex(line, r"^from (tcp|ssl)://127\.0\.0\.1:\d+[ :]")
            self.assertRegex(line, r" in \d+ ms$")
        def one(pattern):
            found = [line for line in access if re.search(pattern, line)]
            self.assertEqual(1, len(found), (pattern, access))
            return found[0]
        for peer in ("tcp", "ssl"):
            self.assertEqual(2, sum(bool(re.match(rf"from {peer}://127\.0\.0\.1:\d+ for '/deny' \(rule 'deny'\): refused "
                                                  r"401 'the example gateway serves no one at \\'deny\\'' in \d+ ms$", line))
                                    for line in access), access)
        one(r"for 'x\\' \(rule \\'model\\', process 4242 on port 4243\): accepted \\'binary\\' in 3 ms': refused 404 "
            r"'resource not found' in \d+ ms$")
        one(r"for '/caf\\xc3\\xa9': refused 404")
        one(r"for '/caf\\xc3\\xa8': refused 404")
        one(r"for '(\\x[01][0-9a-f]){64}\.\.\. \(65,400 bytes\)': refused 404 'resource not found' in \d+ ms$")
        one(r"^from tcp://127\.0\.0\.1:\d+: refused -3 'json parse error' in")
        one(r"for '/ok\\x00/\.\./x': refused 400 'invalid resource' in")
        one(r"for '/deny': refused -7 'Versions do not match' in")
        one(r"for '/deny': refused -6 'member \\'encoding\\' does not exist or is not an array' in")
        one(r"^from tcp://127\.0\.0\.1:\d+: refused -6 'handshake message too large', not delivered in")
        self.assertEqual(3, sum(bool(re.search(r"^from ssl://127\.0\.0\.1:\d+: no whole request: the TLS handshake "
                                               r"failed \('[a-z ]+'\) after \d+ bytes in \d+ ms$", line))
                                for line in access), access)
        failed_tls = [line for line in records if "TLS/SSL handshake with" in line]
        self.assertTrue(failed_tls and "since the last line" not in failed_tls[0], failed_tls)
        self.assertTrue(all(re.search(r"\(\d+ since the last line\)$", line) for line in failed_tls[1:]), failed_tls)

    def test_half_closed_clients_get_their_answers(self):
        """Clients that send their handshake and end their sending, as `printf ... | socat` does, are
        answered: five refused ones read their refusal. A model's client can send no call: it is
        refused with the text that says so, and no host is left. One that ends its sending once
        handed over has that end passed on: its host ends its side, and the client reads that end."""
        gateway = self.example_gateway("tcp://127.0.0.1:0/")
        port = gateway.port()
        pid = gateway.process.pid
        connections = [connect(port) for _ in range(5)]
        for connection in connections:
            connection.sendall(handshake("deny"))
            connection.shutdown(socket.SHUT_WR)
        for connection in connections:
            with connection:
                self.assertEqual('{"error":{"code":401,"message":"the example gateway serves no one at \'deny\'"},'
                                 '"zerb":"1.5"}', answer_of(connection))
                self.assertEqual(b"", connection.recv(1))
        with connect(port) as connection:
            connection.sendall(handshake("model"))
            connection.shutdown(socket.SHUT_WR)
            self.assertEqual(ENDED_SENDING, answer_of(connection))
            self.assertEqual(b"", connection.recv(1))
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        with connect(port) as connection:
            connection.sendall(handshake("model"))
            self.assertEqual('{"result":{"encoding":"binary"},"zerb":"1.5"}', answer_of(connection))
            connection.shutdown(socket.SHUT_WR)
            self.assertEqual(b"", connection.recv(1))
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        self.assertEqual(0, gateway.interrupt()[0])
        access = [line for line in gateway.lines if " for 'deny' " in line or " for 'model' " in line]
        self.assertEqual(7, len(access), "\n".join(gateway.lines))
        self.assertFalse([line for line in access if "not delivered" in line], access)
        self.assertEqual(1, sum(f"refused 400 '{ENDED_SENDING_TEXT}' in " in line for line in access), access)

    def test_half_closed_tls_clients_get_their_answers(self):
        """TLS clients that send their handshake and end their sending, with a close notification
        (as most TLS stacks do at the end of their input) or with the bare end of the TCP stream, in
        TLS 1.3 and 1.2, are answered as over "tcp": refused ones read their refusal and the
        gateway's close notification, and so do a model's clients, which are refused with the text
        that says they ended their sending: no host is left."""
        certificate, key, phrase = make_certificate(self.folder)
        log = self.path("gw.log")
        gateway = self.example_gateway("ssl://127.0.0.1:0/", options=listen_options(certificate, key, phrase),
                                       extra=("--logfile", log))
        self.assertTrue(wait_until(lambda: "listening on 'ssl://" in read(log), STEP_TIMEOUT), read(log))
        port = int(re.search(r"listening on 'ssl://[^:]+:(\d+)'", read(log)).group(1))
        pid = gateway.process.pid
        refusal = '{"error":{"code":401,"message":"the example gateway serves no one at \'deny\'"},"zerb":"1.5"}'
        cases = [(resource, notify, version, refusal if resource == "deny" else ENDED_SENDING)
                 for resource in ("deny", "model") for notify in (True, False)
                 for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2)]
        for resource, notify, version, expected in cases:
            with self.subTest(resource=resource, notify=notify, version=version.name):
                with HalfClosingClient(port, certificate, version) as tls:
                    tls.send(handshake(resource))
                    tls.end_sending(notify)
                    received, notified = tls.read_to_end()
                    self.assertEqual((expected, True), (received.decode(errors="replace"), notified))
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        self.assertEqual(0, gateway.interrupt()[0])
        lines = read(log).splitlines()
        access = [line for line in lines if " for 'deny' " in line or " for 'model' " in line]
        self.assertEqual(len(cases), len(access), "\n".join(lines))
        self.assertFalse([line for line in access if "not delivered" in line], access)
        self.assertEqual(4, sum(f"refused 400 '{ENDED_SENDING_TEXT}' in " in line for line in access), access)
        self.assertEqual([], [line for line in lines if re.search(r" \[(WARN|ERROR)\] ", line)])

    def test_client_shows_no_password_of_its_uri(self):
        secret = secrets.token_hex(8)
        port = self.example_gateway("tcp://127.0.0.1:0/").port()
        result = client(f"tcp://cu:{secret}@127.0.0.1:{port}/model", "binary")
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertIn(f"lookup Server: ok: found at tcp://cu:***@127.0.0.1:{port}/model\n", result.stdout)
        self.assertNotIn(secret, result.stdout + result.stderr)

    def test_tls_pass_phrase_never_reaches_the_log(self):
        certificate, key, phrase = make_certificate(self.folder)
        log = self.path("gw.log")
        gateway = self.example_gateway("ssl://127.0.0.1:0/", options=listen_options(certificate, key, phrase),
                                       extra=("--verbose", "--logfile", log))
        self.assertTrue(wait_until(lambda: "listening on 'ssl://" in read(log), STEP_TIMEOUT), read(log))
        port = re.search(r"listening on 'ssl://[^:]+:(\d+)'", read(log)).group(1)
        result = client(f"ssl://127.0.0.1:{port}/model", "binary", f"CAFile={certificate}")
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        # A client that does not trust the certificate does not get through, and the gateway goes on.
        refused = client(f"ssl://127.0.0.1:{port}/model", "binary", "CAFile=")
        self.assertEqual(1, refused.returncode, refused.stdout)
        self.assertIn("lookup Server: failed", refused.stdout)
        self.assertEqual(0, gateway.interrupt()[0])
        text = read(log)
        self.assertIn("PrivatePassword=***", text)
        self.assertNotIn(phrase, text)

    def test_host_started_directly_exits_zero_after_its_session(self):
        host = subprocess.Popen([HOST, "--closetimeout", "30"], cwd=self.folder, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        def stop_host():
            if host.poll() is None:
                host.kill()
            host.communicate(timeout=STEP_TIMEOUT)
        self.addCleanup(stop_host)
        first = host.stdout.readline()
        self.assertEqual("starting service at 'tcp://127.0.0.1' using options '' and ZERB config file ''\n", first)
        waiting = host.stdout.readline()
        # Loopback, on the port the system picked.
        match = re.match(r"waiting indefinitely for session to connect at 'tcp://(127\.0\.0\.1|localhost):(\d+)' and "
                         r"next disconnect\n", waiting)
        self.assertTrue(match, waiting)
        result = client(f"tcp://127.0.0.1:{match.group(2)}", "json")
        self.assertEqual(0, result.returncode, result.stdout)
        out, err = host.communicate(timeout=5)
        self.assertEqual((0, "stopping service\n", ""), (host.returncode, out, err))


class ExampleBalancerTest(Folder):
    """examples/haproxy.cfg as it is, in front of two gateways on loopback."""

    def haproxy_stat(self, sock):
        """{server name: status} of the backend "gateways", from HAProxy's stats socket."""
        with socket.socket(socket.AF_UNIX) as stats:
            stats.settimeout(STEP_TIMEOUT)
            stats.connect(sock)
            stats.sendall(b"show stat\n")
            text = b""
            while chunk := stats.recv(65536):
                text += chunk
        rows = [line.split(",") for line in text.decode().splitlines() if line and not line.startswith("#")]
        return {row[1]: row[17] for row in rows if row[0] == "gateways" and row[1] not in ("BACKEND", "FRONTEND")}

    def test_health_check_passes_a_gateway_with_its_rules_quietly(self):
        haproxy = shutil.which("haproxy")
        if not haproxy:
            self.skipTest("haproxy is not installed (scripts/install-deps.sh haproxy)")
        # gw1 serves the example rules; gw2 has no rules, so it answers the check with 404.
        shutil.copytree(os.path.join(EXAMPLES, "rules"), self.path("rules"))
        os.makedirs(self.path("none"))
        log = self.path("gw1.log")
        gw1 = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "-r", self.path("rules"), "--logfile", log,
                      "-p", self.path("gw1.pid"))
        self.addCleanup(gw1.stop)
        gw2 = self.gateway("-r", self.path("none"))
        port1 = logged_port(log)
        port2 = gw2.port()
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            balancer = free.getsockname()[1]
        sock = self.path("haproxy.sock")
        extra = self.write("stats.cfg", f"global\n    stats socket {sock} mode 600 level user\n")
        environment = dict(os.environ, VELMO_BALANCER=f"127.0.0.1:{balancer}", VELMO_GATEWAY1=f"127.0.0.1:{port1}",
                           VELMO_GATEWAY2=f"127.0.0.1:{port2}")
        checked = run([haproxy, "-c", "-f", os.path.join(EXAMPLES, "haproxy.cfg"), "-f", extra], env=environment)
        self.assertEqual(0, checked.returncode, checked.stdout + checked.stderr)
        process = subprocess.Popen([haproxy, "-db", "-f", os.path.join(EXAMPLES, "haproxy.cfg"), "-f", extra],
                                   env=environment, cwd=self.folder, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        def stop_haproxy():
            if process.poll() is None:
                process.terminate()
            process.communicate(timeout=STEP_TIMEOUT)
        self.addCleanup(stop_haproxy)
        self.assertTrue(wait_until(lambda: os.path.exists(sock), STEP_TIMEOUT))
        # Down after three failed checks 2 s apart; up after two passed ones.
        expected = {"gw1": "UP", "gw2": "DOWN"}
        self.assertTrue(wait_until(lambda: self.haproxy_stat(sock) == expected, 30, interval=0.5),
                        self.haproxy_stat(sock))
        # Each check reaches the gateway as a request, has its access line and leaves no WARN line behind.
        self.assertTrue(wait_until(lambda: read(log).count(" for 'deny' (rule 'deny'): refused 401 ") >= 3, STEP_TIMEOUT),
                        read(log))
        self.assertEqual([], [line for line in read(log).splitlines() if re.search(r" \[(WARN|ERROR)\] ", line)])
        # A client through the balancer reaches the gateway that passes.
        result = client(f"tcp://127.0.0.1:{balancer}/model", "binary")
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        stop_haproxy()
        self.assertEqual(0, gw1.interrupt()[0])
