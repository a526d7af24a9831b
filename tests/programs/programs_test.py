#!/usr/bin/env python3
"""Black-box runs of the gateway and the model host.

programs_test.py <bin folder> <client> <examples folder> [TestClass ...]

Every run happens in a temporary folder of its own, listens on loopback with ports the system
picks, is bounded in time, and stops what it started.
"""
import ctypes
import errno
import fcntl
import json
import os
import platform
import re
import resource
import secrets
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from proc_stat import process_ended, stat_fields  # noqa: E402

BIN = CLIENT = EXAMPLES = None
GATEWAY = HOST = None
STEP_TIMEOUT = 20.0


def run(args, timeout=STEP_TIMEOUT, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def read(path):
    try:
        with open(path) as file:
            return file.read()
    except FileNotFoundError:
        return ""


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found += [int(child) for child in listed.read().split()]
        except FileNotFoundError:
            pass  # a thread that ended meanwhile has no children left
    return found


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def processes_where(field, value):
    """(pid, state) of every process whose stat field (after the name: 2 is its process group, 3 its
    session) is value."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = stat_fields(entry)
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[field]) == value:
                found.append((int(entry), fields[0]))
    return found


def session_members(session):
    """(pid, state) of every process in the session."""
    return processes_where(3, session)


def running_in(folder):
    """(pid, name) of every running process whose working folder is folder: a gateway run there,
    its start guard, and what it started, or what those started, wherever it went since (each runs
    in a session of its own)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd") != os.path.realpath(folder) or process_ended(entry):
                    continue
                with open(f"/proc/{entry}/comm") as comm:
                    found.append((int(entry), comm.read().strip()))
            except OSError:
                continue
    return found


def started_in(folder, but):
    """The processes running in folder (see running_in) but the pids given and the start guard."""
    return [pid for pid, name in running_in(folder) if pid not in but and name != "StartGuard"]


def start_guards(folder):
    """The start guards running in folder: a guard keeps the working folder of its gateway."""
    return [pid for pid, name in running_in(folder) if name == "StartGuard"]


def end_running_in(folder):
    """SIGKILL to whatever still runs in folder: what a failed test's gateway left behind."""
    for pid, _ in running_in(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def thread_count(pid, but=None):
    """The threads of pid, without those named but."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                count += comm.read().strip() != but
        except OSError:
            pass
    return count


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def cpu_seconds(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Gateway:
    """velmosdksrv logging to the console, read line by line until it says where it listens."""

    def __init__(self, folder, *args, descriptor_limit=None):
        self.lines = []
        def limit():
            # One number limits both; a pair is (soft, hard).
            if isinstance(descriptor_limit, tuple):
                resource.setrlimit(resource.RLIMIT_NOFILE, descriptor_limit)
            elif descriptor_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        self.process = subprocess.Popen([GATEWAY, *args], cwd=folder, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True,
                                        preexec_fn=limit)
        self._buffer = ""

    def read_until(self, pattern, timeout=STEP_TIMEOUT):
        """The first match of pattern in a line logged so far or within timeout, else None."""
        expression = re.compile(pattern)
        for line in self.lines:
            match = expression.search(line)
            if match:
                return match
        deadline = time.monotonic() + timeout
        # The descriptor itself, never the text stream: a stream's readline can take several lines
        # into its buffer, and select would then wait for bytes that have already arrived.
        descriptor = self.process.stdout.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([descriptor], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            self._buffer += chunk.decode(errors="replace")
            *complete, self._buffer = self._buffer.split("\n")
            # Every line is kept, also those after a match: a later search looks for them.
            self.lines += complete
            for line in complete:
                match = expression.search(line)
                if match:
                    return match
        return None

    def port(self, scheme="tcp"):
        match = self.read_until(rf"listening on '{scheme}://[^:]+:(\d+)/?'")
        if not match:
            raise AssertionError(f"the gateway never said where it listens for {scheme}:\n" + "\n".join(self.lines))
        return int(match.group(1))

    def drain(self):
        """From now on every line is read as it comes, on a thread of its own, so a gateway that logs
        much never blocks on a full pipe; read_until is no longer used."""
        def read_all():
            for line in self.process.stdout:
                self.lines.append(line.rstrip("\n"))
        self._drainer = threading.Thread(target=read_all, daemon=True)
        self._drainer.start()

    def interrupt(self, timeout=STEP_TIMEOUT, signal_number=signal.SIGINT):
        """SIGINT (or the signal given); the exit code and everything the gateway printed."""
        self.process.send_signal(signal_number)
        if getattr(self, "_drainer", None):
            self.process.wait(timeout=timeout)
            self._drainer.join(timeout)
            return self.process.returncode, self.process.stderr.read()
        out, err = self.process.communicate(timeout=timeout)
        self.lines += (self._buffer + out).splitlines()
        self._buffer = ""
        return self.process.returncode, err

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        if getattr(self, "_drainer", None):
            self.process.wait(timeout=STEP_TIMEOUT)
            self._drainer.join(STEP_TIMEOUT)
            self.process.stderr.close()
            return
        self.process.communicate(timeout=STEP_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmo-programs-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # After the test's own clean-ups, which stop its gateways in order.
        self.addCleanup(end_running_in, self.folder)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def write(self, name, text):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as file:
            file.write(text)
        return self.path(name)

    def gateway(self, *args):
        """A gateway on a free loopback port, logging to the console, with a pid file of the test's."""
        gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logfile", "", "-p", self.path("gw.pid"), *args)
        self.addCleanup(gateway.stop)
        return gateway

    def example_config(self, options=""):
        """The bundled example configuration and its rules in the test's folder, without its listen
        URI, its listen options (if any) added; the configuration's path."""
        shutil.copytree(os.path.join(EXAMPLES, "rules"), self.path("rules"))
        with open(os.path.join(EXAMPLES, "velmosdksrv.cfg")) as example:
            text = re.sub(r"(?m)^listen-uri=.*$", "", example.read())
        if options:
            text += f"\nlisten-options={options}\n"
        return self.write("velmosdksrv.cfg", text)

    def example_gateway(self, *listen, options="", extra=(), descriptor_limit=None):
        """The bundled example, listening on free loopback ports instead of its own, its listen
        options (if any) in its configuration file."""
        args = ["-c", self.example_config(options), "-p", self.path("gw.pid"), *extra]
        for uri in listen:
            args += ["-l", uri]
        gateway = Gateway(self.folder, *args, descriptor_limit=descriptor_limit)
        self.addCleanup(gateway.stop)
        return gateway


class GatewayCommandLineTest(Folder):
    def test_help_and_version_exit_zero_without_touching_files(self):
        shown = run([GATEWAY, "--help"], cwd=self.folder)
        self.assertEqual(0, shown.returncode)
        for caption in ("Generic options:", "Service Configuration:", "Logging Configuration:",
                        "(=/tmp/velmosdksrv.pid)"):
            self.assertIn(caption, shown.stdout)
        self.assertEqual("", shown.stderr)
        both = run([GATEWAY, "--help", "-v"], cwd=self.folder)
        self.assertEqual((0, shown.stdout), (both.returncode, both.stdout))
        version = run([GATEWAY, "-v"], cwd=self.folder)
        self.assertEqual(0, version.returncode)
        lines = version.stdout.split("\n")
        self.assertRegex(lines[0], r"^VELMO SDK Server 1\.1\.1\.14 \(x64, release\)$")
        self.assertRegex(lines[1], r"^Build at .+ on .+ from git-hash $")
        self.assertRegex(lines[2], r"^ g[0-9a-f]{7}$")
        self.assertEqual([], os.listdir(self.folder))

    def test_option_errors_exit_one_with_one_error_line(self):
        for args in (["--bogus"], ["-l"], ["--rule-folder"], ["-x"], ["--config"]):
            with self.subTest(args=args):
                result = run([GATEWAY, *args], cwd=self.folder)
                self.assertEqual(1, result.returncode)
                self.assertRegex(result.stderr, r"^error: [^\n]+\n$")
                self.assertIn("Generic options:", result.stdout)
        self.assertEqual([], os.listdir(self.folder))

    def test_misspelt_option_does_not_show_its_password(self):
        secret = secrets.token_hex(8)
        cases = (
            ([f"--listen-urii=tcp://user:{secret}@127.0.0.1:1/"],
             "error: unrecognised option '--listen-urii=tcp://user:***@127.0.0.1:1/'\n"),
            ([f"--listen-optionz=PrivatePassword={secret};CertificateFile=c.pem"],
             "error: unrecognised option '--listen-optionz=PrivatePassword=***;CertificateFile=c.pem'\n"),
            ([f"--PrivatePassword={secret}"], "error: unrecognised option '--PrivatePassword=***'\n"),
        )
        for args, expected in cases:
            with self.subTest(args=expected):
                result = run([GATEWAY, *args], cwd=self.folder)
                self.assertEqual((1, expected), (result.returncode, result.stderr))
                self.assertNotIn(secret, result.stdout)
        self.assertEqual([], os.listdir(self.folder))

    def test_starts_per_address_outside_its_range_exits_one_naming_the_option(self):
        config = self.write("gw.cfg", "max-starts-per-address=65\n")
        for args in (["--max-starts-per-address=0"], ["--max-starts-per-address", "65"],
                     ["--max-starts-per-address=-3"], ["-c", config]):
            with self.subTest(args=args):
                result = run([GATEWAY, *args], cwd=self.folder)
                self.assertEqual(1, result.returncode)
                self.assertRegex(result.stderr, r"^error: [^\n]*max-starts-per-address[^\n]*\n$")
        self.assertEqual(["gw.cfg"], os.listdir(self.folder))

    def test_config_folder_is_the_folder_of_the_configuration_read(self):
        config = self.write("etc/gw.cfg", "rule-folder=${ConfigFolder}/rules\nlogfile=x${ConfigFolder}/gw.log\n")
        # A configuration file that cannot be read ends the gateway (test_start_errors_name_what_is_at_fault).
        cases = [
            (["-c", config], self.path("etc", "rules")),
            (["-c", config, "-r", "x${ConfigFolder}/r"], self.path("etc", "r")),
        ]
        for args, folder in cases:
            with self.subTest(args=args):
                log = self.path("etc", "gw.log")
                gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "-p", self.path("gw.pid"), *args)
                self.addCleanup(gateway.stop)
                self.assertTrue(wait_until(lambda: "listening on" in read(log), 10), read(log))
                self.assertIn(f"scanning '{folder}' for rules", read(log))
                self.assertEqual((0, f"warning: the rule folder '{folder}' does not exist: no request can be served\n"),
                                 gateway.interrupt())
                os.remove(log)

    def test_rule_folder_and_listen_uris_from_both_sources(self):
        taken = [socket.socket() for _ in range(3)]
        for listener in taken:
            listener.bind(("127.0.0.1", 0))
        ports = [listener.getsockname()[1] for listener in taken]
        for listener in taken:
            listener.close()
        os.makedirs(self.path("cli-rules"))
        config = self.write("gw.cfg", f"listen-uri=tcp://127.0.0.1:{ports[2]}/\nrule-folder=/file/rules\n"
                                      "logfile=\n")
        gateway = Gateway(self.folder, "-c", config, "-l", f"tcp://127.0.0.1:{ports[0]}/", "-l",
                          f"tcp://127.0.0.1:{ports[1]}/", "-r", self.path("cli-rules"), "-p", self.path("gw.pid"))
        self.addCleanup(gateway.stop)
        self.assertTrue(gateway.read_until(f"listening on 'tcp://[^:]+:{ports[2]}'"), gateway.lines)
        code, _ = gateway.interrupt()
        self.assertEqual(0, code)
        started = [line.split("starting listen service ")[1] for line in gateway.lines
                   if "starting listen service " in line]
        self.assertEqual([f"'tcp://127.0.0.1:{port}/'" for port in ports], started)
        self.assertTrue(any(f"scanning '{self.path('cli-rules')}' for rules" in line for line in gateway.lines))

    def test_start_lines_image_folder_and_sigint(self):
        os.makedirs(self.path("rules"))
        self.write("rules/deny.rule", json.dumps({"Name": "deny", "Match": {}, "Action": {"Type": "Reject"}}))
        gateway = self.gateway("--imagefolder", "/data/images//", "--console", "--daemon", "-r", self.path("rules"))
        gateway.port()
        code, err = gateway.interrupt()
        self.assertEqual((0, ""), (code, err))
        text = "\n".join(gateway.lines)
        root = os.path.dirname(os.path.dirname(os.path.realpath(GATEWAY)))
        self.assertIn(f"Server root detected at '{root}'", text)
        self.assertIn("Using '/data/images/' for detecting VELMO (installfree) images", text)
        self.assertTrue(gateway.lines[-1].endswith("VELMO SDK Server has terminated with exitcode 0"), text)
        self.assertFalse(os.path.exists(self.path("gw.pid")))

    def test_gateway_that_cannot_start_exits_one(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = run([GATEWAY, "-l", f"tcp://127.0.0.1:{port}/", "--logfile", self.path("gw.log")],
                         cwd=self.folder)
        self.assertEqual(1, result.returncode)
        self.assertRegex(result.stderr, rf"^error: the gateway could not start: [^\n]*{port}[^\n]*\n$")
        with open(self.path("gw.log")) as log:
            self.assertIn("VELMO SDK Server has terminated with exitcode 1", log.read())
        self.write("rules/broken.rule", "{ not json")
        result = run([GATEWAY, "-l", "tcp://127.0.0.1:0/", "--logfile", "", "-r", self.path("rules")],
                     cwd=self.folder)
        self.assertEqual(1, result.returncode)
        self.assertRegex(result.stderr, r"^error: the gateway could not start: [^\n]*broken\.rule[^\n]*\n$")

    def test_start_errors_name_what_is_at_fault(self):
        """What the operator named and the gateway cannot use ends it with status 1 and one error
        line that names the file, URI, option or rule file, and the reason, never a secret or any
        part of one."""
        secret = secrets.token_hex(8)
        certificate, key, phrase = make_certificate(self.folder)
        p12 = self.path("gateway.p12")
        made = run(["openssl", "pkcs12", "-export", "-in", certificate, "-inkey", key, "-passin", "stdin",
                    "-passout", f"pass:{phrase}", "-out", p12], input=phrase + "\n")
        self.assertEqual(0, made.returncode, made.stderr)
        both = self.write("both.pem", read(key) + read(certificate))
        os.makedirs(self.path("folder.cfg"))
        unknown = self.write("unknown.cfg", "bogus=1\n")
        no_equals = self.write("no-equals.cfg", f"listen-uri tcp://user:{secret}@127.0.0.1:0/\n")
        verbose = self.write("verbose.cfg", "verbose=maybe\n")
        # A socket cannot be opened as a file, whoever runs the test.
        unopenable = self.path("socket.cfg")
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(unopenable)
        empty_rule = self.write("empty/empty.rule", "")
        options_rule = self.write("options/options.rule", json.dumps(
            {"Name": "o", "Match": {}, "Action": {"Type": "Reject", "Options": [1]}}))
        comma_rule = self.write("comma/comma.rule", '{\n  "Name": "comma",\n  "Action": {"Type": "Reject"},\n}\n')
        after_rule = self.write("after/after.rule", json.dumps(
            {"Name": "a", "Match": {}, "Action": {"Type": "Reject"}}) + '\n{"Name": "b"}\n')
        code_rule = self.write("code/code.rule", json.dumps(
            {"Name": "c", "Match": {}, "Action": {"Type": "Reject", "Options": {"ErrorCode": "forbidden"}}}))
        text_rule = self.write("text/text.rule", json.dumps(
            {"Name": "t", "Match": {}, "Action": {"Type": "Reject", "Options": {"ErrorDesc": 7}}}))
        # A "#" in a value begins a comment: the pass phrase is cut there.
        cut = self.write("cut.cfg", f"listen-uri=ssl://127.0.0.1:0/\nrule-folder={self.path('rules')}\n"
                                    f"listen-options=CertificateFile={certificate};PrivateKeyFile={key};"
                                    f"PrivatePassword={phrase[:8]}#{phrase[8:]}\n")
        starting_rule = self.write("starting/start.rule", json.dumps(
            {"Name": "start", "Match": {}, "Action": {"Type": "CreateProcess", "Options": {"Arguments": [HOST]}}}))
        cannot_follow = (f"{{}}rule 'start' in '{starting_rule}' starts programs, which this system does not let the "
                         "gateway follow: pidfd_open: {}\n")
        missing = self.path("missing.cfg")
        folder = self.path("folder.cfg")
        absent = self.path("absent.pem")
        # The pid file held, as a running daemon holds its own, by this process.
        held = self.path("gw.pid")
        holder = os.open(held, os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(holder, str(os.getpid()).encode())

        def unread(key):
            return (f"warning: the listen options hold the key '{key}', which no listener of this gateway reads: it "
                    "has no effect (keys are written exactly, letter case included)\n")
        after_secret = ("warning: the listen options hold an item that no listener of this gateway reads right after "
                        "the value of 'PrivatePassword'; as it may be the rest of that value, neither is shown: a "
                        "value cannot hold ';'\n")
        # A port of the test's, bound without listening: the gateway's first listener takes it all the
        # same (both bind with SO_REUSEADDR), so the second meets a listen URI of its own gateway.
        reservation = socket.socket()
        self.addCleanup(reservation.close)
        reservation.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        reservation.bind(("127.0.0.1", 0))
        reserved_port = reservation.getsockname()[1]
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            tls = "ssl://127.0.0.1:0/"
            cannot_start = "error: the gateway could not start: "
            failed_tls = f"; failed starting listenservice '{tls}'\n"
            reading = "error: while reading config from "
            cases = (
                (["-c", missing], f"{reading}'{missing}': file not found (No such file or directory)\n"),
                (["-c", folder], f"{reading}'{folder}': file not found (it is a folder)\n"),
                (["-c", unopenable], f"{reading}'{unopenable}': No such device or address\n"),
                (["-c", unknown], f"{reading}'{unknown}': unrecognised option 'bogus'\n"),
                (["-c", no_equals],
                 f"{reading}'{no_equals}': the options configuration file contains an invalid line "
                 "'listen-uri tcp://user:***@127.0.0.1:0/'\n"),
                (["-c", verbose],
                 "error: the option 'verbose' takes true or false (yes or no, on or off, 1 or 0), not 'maybe'\n"),
                (["-l", "tcp://127.0.0.1:0/", "start"],
                 "error: the argument 'start' is no option (options start with '-' or '--')\n"),
                (["-l", "tcp://127.0.0.1:99999/"],
                 "error: listen uri 'tcp://127.0.0.1:99999/': the port '99999' is not a number from 0 to 65535\n"),
                (["-l", "tcp://127.0.0.1:0/", "-l", f"ws://u:{secret}@127.0.0.1:80x/"],
                 "error: listen uri 'ws://u:***@127.0.0.1:80x/': the port '80x' is not a number from 0 to 65535\n"),
                # A password holding "/" would be read up to it as host and port.
                (["-l", f"tcp://user:{secret[:8]}/{secret[8:]}@127.0.0.1:0"],
                 "error: listen uri 'tcp://***@127.0.0.1:0': its user info holds a '/', '?' or '@', which ends the "
                 "host part early\n"),
                (["-l", f"tcp://127.0.0.1:0/#{secret}"], "error: listen uri 'tcp://127.0.0.1:0/#***': a listen uri "
                                                         "takes no '#'\n"),
                (["-l", f"tcp://127.0.0.1:{port}/", "-l", f"tcp://127.0.0.1:{port}/"],
                 f"error: listen uri 'tcp://127.0.0.1:{port}/' is given twice\n"),
                (["-l", f"tcp://127.0.0.1:{port}/", "-l", f"ws://127.0.0.1:{port}"],
                 f"error: listen uri 'ws://127.0.0.1:{port}' names the address and port of listen uri "
                 f"'tcp://127.0.0.1:{port}/'\n"),
                (["-l", tls], f"error: listen uri '{tls}' needs a certificate: the listen options name no "
                              "CertificateFile and no PKCS12File\n"),
                # A key no listener reads is named, and is why there is no certificate.
                (["-l", "wss://127.0.0.1:0/", "--listen-options", f"CertFile={certificate};PrivatePassword={secret}"],
                 f"{unread('CertFile')}error: listen uri 'wss://127.0.0.1:0/' needs a certificate: the listen options "
                 "name no CertificateFile and no PKCS12File\n"),
                (["-l", tls, "--listen-options", f"PrivatePassword={phrase};CertficateFile={certificate}"],
                 f"{after_secret}error: listen uri '{tls}' needs a certificate: the listen options name no "
                 "CertificateFile and no PKCS12File\n"),
                # A pass phrase cannot hold ';': what follows it is a key of its own, which no listener
                # reads, and no part of it is shown, in the log (standard output) or on standard error.
                (["-l", tls, "--listen-options", f"CertificateFile={certificate};PrivateKeyFile={key};"
                                                 f"PrivatePassword={secret[:8]};{secret[8:]}=x"],
                 f"{after_secret}{cannot_start}unable to load private key file '{key}': wrong pass phrase "
                 f"(PrivatePassword){failed_tls}"),
                (["-c", cut],
                 f"warning: line 3 of '{cut}': the value of 'listen-options' ends before its '#', which starts a "
                 f"comment in a configuration file (a value cannot hold '#')\n{cannot_start}unable to load private "
                 f"key file '{key}': wrong pass phrase (PrivatePassword){failed_tls}"),
                (["-l", tls, "--listen-options", f"CertificateFile={folder};PrivateKeyFile={key};PrivatePassword={phrase}"],
                 f"{cannot_start}unable to load certificate file '{folder}': it is a folder{failed_tls}"),
                (["-l", tls, "--listen-options", f"CertificateFile={certificate};PrivateKeyFile={folder};"
                                                 f"PrivatePassword={phrase}"],
                 f"{cannot_start}unable to load private key file '{folder}': it is a folder{failed_tls}"),
                (["-l", "https://127.0.0.1:0/", "--listen-options", "CertificateFile="],
                 "error: listen uri 'https://127.0.0.1:0/' needs a certificate: the listen options name no "
                 "CertificateFile and no PKCS12File\n"),
                (["-l", tls, "--listen-options", f"CertificateFile={absent};PrivateKeyFile={key};PrivatePassword={phrase}"],
                 f"{cannot_start}unable to load certificate file '{absent}': No such file or directory{failed_tls}"),
                (["-l", tls, "--listen-options", f"CertificateFile={certificate};PrivateKeyFile={absent};"
                                                 f"PrivatePassword={phrase}"],
                 f"{cannot_start}unable to load private key file '{absent}': No such file or directory{failed_tls}"),
                (["-l", tls, "--listen-options", f"CertificateFile={certificate};PrivateKeyFile={key};"
                                                 f"PrivatePassword={secret}"],
                 f"{cannot_start}unable to load private key file '{key}': wrong pass phrase (PrivatePassword)"
                 f"{failed_tls}"),
                (["-l", tls, "--listen-options", f"CertificateFile={certificate};PrivateKeyFile={key}"],
                 f"{cannot_start}unable to load private key file '{key}': it needs a pass phrase and PrivatePassword "
                 f"is not set{failed_tls}"),
                # Every handshake would fail without the key.
                (["-l", tls, "--listen-options", f"CertificateFile={certificate}"],
                 f"{cannot_start}certificate file '{certificate}' holds no private key, and PrivateKeyFile names "
                 f"none{failed_tls}"),
                (["-l", tls, "--listen-options", f"CertificateFile={both};PrivatePassword={secret}"],
                 f"{cannot_start}unable to load the private key of certificate file '{both}': wrong pass phrase "
                 f"(PrivatePassword){failed_tls}"),
                (["-l", tls, "--listen-options", f"PKCS12File={p12};PrivatePassword={secret}"],
                 f"{cannot_start}unable to load PKCS#12 file '{p12}': wrong pass phrase (PrivatePassword)"
                 f"{failed_tls}"),
                (["-l", tls, "--listen-options", f"PKCS12File={absent}"],
                 f"{cannot_start}Error opening PKCS#12 file '{absent}': No such file or directory{failed_tls}"),
                (["-l", f"tcp://127.0.0.1:{port}/"],
                 f"{cannot_start}while binding to tcp://127.0.0.1:{port}/ failed with error code "
                 f"'{errno.EADDRINUSE}' : {os.strerror(errno.EADDRINUSE)}; "
                 f"failed starting listenservice 'tcp://127.0.0.1:{port}/'\n"),
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("empty")],
                 f"{cannot_start}no such file: '{empty_rule}': the file is empty\n"),
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("options")],
                 f"{cannot_start}while loading '{options_rule}': 'Options' : should be an object\n"),
                (["-D", "-l", "tcp://127.0.0.1:0/"],
                 f"error: the pid file '{held}' is held by the running daemon {os.getpid()}\n"),
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("comma")],
                 f"{cannot_start}while loading '{comma_rule}': json parse error at line 4, column 1: Missing '}}' or "
                 "object member name\n"),
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("after")],
                 f"{cannot_start}while loading '{after_rule}': json parse error at line 2, column 1: Syntax error: "
                 "text after the value.\n"),
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("code")],
                 f"{cannot_start}while loading '{code_rule}': Field 'Action.Options.ErrorCode' should be an integer\n"),
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("text")],
                 f"{cannot_start}while loading '{text_rule}': Field 'Action.Options.ErrorDesc' should be a string\n"),
                (["-l", "tcp://::1:17190/"],
                 "error: listen uri 'tcp://::1:17190/': an IPv6 address is written in brackets, the port after them: "
                 "'tcp://[::1]:17190/'\n"),
                # A name that resolves to the address of another listen URI of the gateway, on its port.
                (["-l", f"tcp://127.0.0.1:{reserved_port}/", "-l", f"tcp://localhost:{reserved_port}/"],
                 f"{cannot_start}while binding to tcp://localhost:{reserved_port}/ failed with error code "
                 f"'{errno.EADDRINUSE}' : {os.strerror(errno.EADDRINUSE)}; listen uri 'tcp://127.0.0.1:{reserved_port}/' "
                 f"of this gateway already listens on port {reserved_port}: two listen uris on one port overlap when "
                 "one has the wildcard address (0.0.0.0, ::) or both reach the same address (a name such as localhost "
                 f"resolves to one); give each its own port; failed starting listenservice "
                 f"'tcp://localhost:{reserved_port}/'\n"),
                (["-l", "tcp://127.0.0.1:0/", "--max-starts-per-address", "99999999999"],
                 "error: the option '--max-starts-per-address' must be a number from 1 to 64, not '99999999999'\n"),
                (["-l", "tcp://127.0.0.1:0/", "--max-starts-per-address", "many"],
                 "error: the option '--max-starts-per-address' must be a number from 1 to 64, not 'many'\n"),
                # A kernel before 5.3, or a container's profile that refuses the call.
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("starting")],
                 cannot_follow.format(cannot_start, os.strerror(errno.ENOSYS)), refusing("pidfd_open", errno.ENOSYS)),
                (["-l", "tcp://127.0.0.1:0/", "-r", self.path("starting")],
                 cannot_follow.format(cannot_start, os.strerror(errno.EPERM)), refusing("pidfd_open", errno.EPERM)),
            )
            for args, expected, *system in cases:
                with self.subTest(args=args):
                    result = run([GATEWAY, "--logfile", "", "-p", self.path("gw.pid"), *args], cwd=self.folder,
                                 preexec_fn=system[0] if system else None)
                    self.assertEqual((1, expected), (result.returncode, result.stderr))
                    for part in (secret[:8], secret[8:], phrase, phrase[8:]):
                        self.assertNotIn(part, result.stdout + result.stderr)

    def test_start_warnings_name_the_rule_folder_and_the_program(self):
        """Rules that can serve no request, or not as written, do not stop the gateway; standard error
        says which."""
        self.write("rules/gone.rule", json.dumps({
            "Name": "gone", "Match": {"Resource": "/?gone"},
            "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["${ServerPath}/bin/no-such-host"]}}}))
        self.write("rules/nothing.rule", json.dumps({
            "Name": "nothing", "Match": {"Resource": "/?nothing"}, "Action": {"Type": "CreateProcess"}}))
        # Named with a value only a request gives: checked when it starts, not here.
        self.write("rules/later.rule", json.dumps({
            "Name": "later", "Match": {"Resource": "/?later"},
            "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["/tmp/${ListenPort}/no-such-host"]}}}))
        # Of the names a request looks up, only the last is known nowhere.
        self.write("rules/vars.rule", json.dumps({
            "Name": "vars", "Match": {"Resource": "/?(?<project>[a-z]+)"},
            "Action": {"Type": "CreateProcess", "Options": {
                "Arguments": ["${ServerPath}/bin/q7rapihost", "--listenuri", "tcp://${ListenAddress}:${ListenPort}",
                              "${project}", "${ImageFolder}", "--closetimeout", "${CloseTimeout}", "${PATH}"],
                "Environment": [["PATH", "${env.PATH}"], ["AGAIN", "${CloseTimeout}"]]}}}))
        os.makedirs(self.path("empty"))
        root = os.path.dirname(os.path.dirname(os.path.realpath(GATEWAY)))
        rules, empty, absent = self.path("rules"), self.path("empty"), self.path("absent")
        cases = (
            (["-r", rules],
             f"warning: rule 'gone' in '{rules}/gone.rule': the program '{root}/bin/no-such-host' cannot be "
             "started (No such file or directory): every request it matches is refused\n"
             f"warning: rule 'nothing' in '{rules}/nothing.rule' names no program in \"Arguments\": every "
             "request it matches is refused\n"
             f"warning: rule 'vars' in '{rules}/vars.rule': the variable '${{CloseTimeout}}' is no named group of "
             "the rule, no gateway variable and no environment variable: every request replaces it by nothing\n"
             # The environment is reached through its prefix only.
             f"warning: rule 'vars' in '{rules}/vars.rule': the variable '${{PATH}}' is no named group of the rule "
             "and no gateway variable: every request replaces it by nothing (the environment variable PATH is "
             "written '${env.PATH}')\n"),
            (["-r", empty], f"warning: the rule folder '{empty}' holds no rule file (*.rule): no request can be served\n"),
            (["-r", absent], f"warning: the rule folder '{absent}' does not exist: no request can be served\n"),
            ([], "warning: no rule folder is given (--rule-folder, or rule-folder in the configuration file): no "
                 "request can be served\n"),
        )
        for args, expected in cases:
            with self.subTest(args=args):
                gateway = self.gateway(*args)
                gateway.port()
                self.assertEqual((0, expected), gateway.interrupt())

    def test_tls_start_warnings_name_the_certificate_dates_and_unread_keys(self):
        """A certificate outside its dates starts (a client may not verify it), and so does a key no
        listener reads; standard error names each once, however many listeners share them."""
        expired = make_dated_certificate(self.folder, "expired", "20200101000000Z", "20200102000000Z")
        future = make_dated_certificate(self.folder, "future", "20990101000000Z", "20990102000000Z")
        certificate, key, phrase = make_certificate(self.folder)

        def dated(file, start, end, state):
            return (f"warning: certificate file '{file}' holds a certificate valid from {start} to {end}: its "
                    f"validity {state}; a client that verifies it refuses every connection\n")
        cases = (
            (("ssl", "wss"), f"CertificateFile={expired[0]};PrivateKeyFile={expired[1]}",
             dated(expired[0], "2020-01-01 00:00:00Z", "2020-01-02 00:00:00Z", "has ended")),
            (("ssl",), f"CertificateFile={future[0]};PrivateKeyFile={future[1]}",
             dated(future[0], "2099-01-01 00:00:00Z", "2099-01-02 00:00:00Z", "has not yet begun")),
            (("ssl", "tcp"), "NoCertfy=true;EnableProxy=false;" + listen_options(certificate, key, phrase),
             "warning: the listen options hold the key 'NoCertfy', which no listener of this gateway reads: it has "
             "no effect (keys are written exactly, letter case included)\n"
             "warning: the listen options hold the key 'EnableProxy', which no listener of this gateway reads: it has "
             "no effect (keys are written exactly, letter case included)\n"),
        )
        reported = {"tcp": "tcp", "ssl": "ssl", "wss": "https"}
        for schemes, options, expected in cases:
            with self.subTest(options=options):
                listen = [argument for scheme in schemes for argument in ("-l", f"{scheme}://127.0.0.1:0/")]
                gateway = Gateway(self.folder, *listen, "--listen-options", options, "-r", self.path("rules"),
                                  "--logfile", "", "-p", self.path("gw.pid"))
                self.addCleanup(gateway.stop)
                for scheme in schemes:
                    gateway.port(reported[scheme])
                code, err = gateway.interrupt()
                self.assertEqual((0, expected), (code, re.sub(r"(?m)^warning: the rule folder .*\n", "", err)))
                self.assertNotIn(phrase, "\n".join(gateway.lines) + err)

    def test_byte_order_marks_are_passed_over(self):
        """Editors that begin a UTF-8 file with a byte-order mark make configuration and rule files
        that the gateway reads as written."""
        self.write("rules/deny.rule", "\ufeff" + json.dumps({
            "Name": "deny", "Match": {"Resource": "/?deny"},
            "Action": {"Type": "Reject", "Options": {"ErrorCode": 401, "ErrorDesc": "no"}}}))
        config = self.write("gw.cfg", f"\ufeffrule-folder={self.path('rules')}\n")
        gateway = self.gateway("-c", config)
        port = gateway.port()
        with connect(port) as connection:
            connection.sendall(handshake("deny"))
            answer = answer_of(connection)
        self.assertIn('"error"', answer)
        self.assertIn("401", answer)
        self.assertEqual((0, ""), gateway.interrupt())
        self.assertTrue(any(f"loading rule from '{self.path('rules', 'deny.rule')}'" in line for line in gateway.lines))

    def test_verbose_in_the_file_is_a_switch(self):
        """"verbose" in the configuration file turns logging of every level on or off by its value."""
        for value, on in (("", True), ("true", True), ("On", True), ("1", True), ("false", False), ("no", False),
                          ("0", False), ("off", False)):
            with self.subTest(value=value):
                config = self.write("gw.cfg", f"verbose={value}\n")
                gateway = self.gateway("-c", config, "-r", self.path("rules"))
                gateway.port()
                self.assertEqual(0, gateway.interrupt()[0])
                # The gateway service's TRACE line on entering its start.
                self.assertEqual(on, any(line.endswith(" initInstance") for line in gateway.lines), value)

    def test_listen_uri_password_is_masked_in_the_log_and_on_standard_error(self):
        secret = secrets.token_hex(8)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = run([GATEWAY, "-l", f"tcp://user:{secret}@127.0.0.1:{port}/", "--logfile", ""], cwd=self.folder)
        self.assertEqual(1, result.returncode)
        shown = re.escape(f"tcp://user:***@127.0.0.1:{port}/")
        self.assertRegex(result.stdout, rf"starting listen service '{shown}'\n")
        self.assertRegex(result.stdout, rf"failed starting listenservice '{shown}'\n")
        self.assertRegex(result.stderr, rf"^error: the gateway could not start: [^\n]*{shown}[^\n]*\n$")
        self.assertNotIn(secret, result.stdout + result.stderr)

    def test_symbolic_link_at_the_log_path_is_refused(self):
        target = self.write("precious", "keep\n")
        os.symlink(target, self.path("gw.log"))
        os.mkfifo(self.path("fifo.log"))
        for log in ("gw.log", "fifo.log"):
            with self.subTest(log=log):
                result = run([GATEWAY, "-l", "tcp://127.0.0.1:0/", "--logfile", self.path(log)], cwd=self.folder)
                self.assertEqual(1, result.returncode)
                reason = "it is a symbolic link" if log == "gw.log" else "not a regular file"
                self.assertEqual(f"error: cannot open log file '{self.path(log)}': {reason}\n", result.stderr)
        with open(target) as kept:
            self.assertEqual("keep\n", kept.read())
        created = self.path("new.log")
        gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logfile", created)
        self.addCleanup(gateway.stop)
        self.assertTrue(wait_until(lambda: "listening on" in read(created), 10))
        self.assertEqual(0o640, os.stat(created).st_mode & 0o7777)
        self.assertEqual(0, gateway.interrupt()[0])
        # A full log rolls at its first line; the new file is as private as the first one.
        full = self.path("full.log")
        os.close(os.open(full, os.O_WRONLY | os.O_CREAT, 0o640))
        os.truncate(full, 10 * 1024 * 1024 + 1)
        gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logfile", full)
        self.addCleanup(gateway.stop)
        self.assertTrue(wait_until(lambda: "listening on" in read(full), 10))
        self.assertEqual(0, gateway.interrupt()[0])
        self.assertLess(os.stat(full).st_size, 1024 * 1024)
        self.assertEqual((0o640, 0o640), (os.stat(full).st_mode & 0o7777, os.stat(full + ".1").st_mode & 0o7777))

    def test_log_truncated_from_outside_goes_on_from_its_start(self):
        """A copy-and-truncate rotation (logrotate's copytruncate): the gateway appends, so its next
        line lands at the start of the emptied file, not behind a hole as long as the old log."""
        log = self.path("gw.log")
        gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logfile", log)
        self.addCleanup(gateway.stop)
        self.assertTrue(wait_until(lambda: "listening on" in read(log), 10))
        os.truncate(log, 0)
        self.assertEqual(0, gateway.interrupt()[0])
        text = read(log)
        self.assertRegex(text, r"^\d{4}-\d\d-\d\d [^\0]*VELMO SDK Server has terminated with exitcode 0\n$")
        self.assertNotIn("listening on", text)


class GatewayDaemonTest(Folder):
    def daemon(self, pidfile, listen="tcp://127.0.0.1:0/"):
        """-D with a log file; the command's result, the log's path."""
        log = self.path("gw.log")
        result = run([GATEWAY, "-D", "-l", listen, "--logfile", log, "-p", pidfile, "-r",
                      os.path.join(EXAMPLES, "rules")], cwd=self.folder)
        self.addCleanup(self.kill_daemon)
        return result, log

    def kill_daemon(self):
        pid = self.find_daemon()
        if pid:
            os.kill(pid, signal.SIGKILL)

    def find_daemon(self):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        args = cmdline.read().split(b"\0")
                except OSError:
                    continue
                if args[0] == GATEWAY.encode() and self.folder.encode() in b" ".join(args):
                    return int(entry)
        return None

    def stop_daemon(self, pid, log):
        os.kill(pid, signal.SIGINT)
        self.assertTrue(wait_until(lambda: process_ended(pid), STEP_TIMEOUT))
        with open(log) as text:
            self.assertIn("VELMO SDK Server has terminated with exitcode 0", text.read())
        os.remove(log)

    def test_command_returns_once_the_start_is_decided(self):
        """-D returns 0 only once the gateway listens, its pid file written; a start that fails is
        its error line and status 1, with nothing left running."""
        pidfile = self.path("gw.pid")
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        self.assertIn("listening on", read(log))
        self.assertEqual(str(self.find_daemon()), read(pidfile))
        # The log is a file: the command says where the system's port is.
        port = int(re.fullmatch(r"listening on 'tcp://[^:]+:(\d+)/?'\n", result.stdout).group(1))
        socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT).close()
        self.stop_daemon(int(read(pidfile)), log)
        self.assertFalse(os.path.exists(pidfile))

        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result, log = self.daemon(pidfile, listen=f"tcp://127.0.0.1:{port}/")
        self.assertEqual(1, result.returncode)
        self.assertRegex(result.stderr, rf"^error: the gateway could not start: [^\n]*{port}[^\n]*\n$")
        self.assertIsNone(self.find_daemon())
        self.assertFalse(os.path.exists(pidfile))

    def test_pid_file_held_by_a_running_gateway_refuses_every_other_start(self):
        """A second start on a running gateway's pid file binds nothing and removes nothing, whatever
        else it is given; only an error the gateway finds before it looks at its pid file is
        reported as itself."""
        pidfile = self.path("gw.pid")
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        first = int(read(pidfile))
        port = int(re.fullmatch(r"listening on 'tcp://[^:]+:(\d+)/?'\n", result.stdout).group(1))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            free = probe.getsockname()[1]
        self.write("broken/broken.rule", "{ not json")
        certificate, _, _ = make_certificate(self.folder)
        held = f"error: the pid file '{pidfile}' is held by the running daemon {first}\n"
        unopenable = self.path("missing", "gw.log")
        log_of_its_own = ["--logfile", self.path("second.log")]
        cases = (
            ("the same port", ["-l", f"tcp://127.0.0.1:{port}/", "-r", os.path.join(EXAMPLES, "rules"),
                               *log_of_its_own], held),
            ("another port", ["-l", f"tcp://127.0.0.1:{free}/", *log_of_its_own], held),
            ("a bad rule file", ["-l", "tcp://127.0.0.1:0/", "-r", self.path("broken"), *log_of_its_own], held),
            ("a certificate without its key",
             ["-l", "ssl://127.0.0.1:0/", "--listen-options", f"CertificateFile={certificate}", *log_of_its_own],
             held),
            ("an unopenable log", ["-l", "tcp://127.0.0.1:0/", "--logfile", unopenable],
             f"error: cannot open log file '{unopenable}': No such file or directory\n"),
        )
        for name, args, expected in cases:
            with self.subTest(name):
                second = run([GATEWAY, "-D", "-p", pidfile, *args], cwd=self.folder)
                self.assertEqual((1, expected), (second.returncode, second.stderr))
                self.assertEqual(str(first), read(pidfile))
                self.assertFalse(process_ended(first))
                self.assertEqual([], started_in(self.folder, [first]))
                self.assertNotIn("listening on", read(self.path("second.log")))
        socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT).close()
        # The pid file stops the gateway that holds it, which removes it.
        self.stop_daemon(first, log)
        self.assertFalse(os.path.exists(pidfile))

    def test_pid_file_of_a_killed_gateway_is_taken_over(self):
        pidfile = self.path("gw.pid")
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        killed = int(read(pidfile))
        os.kill(killed, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: process_ended(killed), STEP_TIMEOUT))
        # Left behind, its lock gone with the gateway.
        self.assertEqual(str(killed), read(pidfile))
        os.remove(log)
        result, log = self.daemon(pidfile)
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        taken = int(read(pidfile))
        self.assertNotEqual(killed, taken)
        self.assertEqual(taken, self.find_daemon())
        self.stop_daemon(taken, log)
        self.assertFalse(os.path.exists(pidfile))

    def test_pid_file_that_cannot_be_written_is_named_and_the_gateway_runs(self):
        target = self.write("precious", "keep\n")
        os.symlink(target, self.path("gw.pid"))
        for pidfile, reason in ((self.path("missing", "gw.pid"), "No such file or directory"),
                                (self.path("gw.pid"), "it is a symbolic link")):
            with self.subTest(pidfile=pidfile):
                result, log = self.daemon(pidfile)
                self.assertEqual((0, f"warning: cannot write the pid file '{pidfile}': {reason}\n"),
                                 (result.returncode, result.stderr))
                pid = self.find_daemon()
                self.assertIsNotNone(pid)
                self.stop_daemon(pid, log)
        self.assertEqual("keep\n", read(target))
        self.assertTrue(os.path.islink(self.path("gw.pid")))


class ExampleServiceUnitTest(Folder):
    """examples/velmosdksrv.service: a unit systemd accepts, whose command line runs the gateway in
    the console and stops it in order on systemd's signal."""

    def unit(self):
        with open(os.path.join(EXAMPLES, "velmosdksrv.service")) as unit:
            text = unit.read()
        service = {}
        section = None
        for line in text.splitlines():
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
            elif line and not line.startswith("#"):
                key, value = line.split("=", 1)
                service[(section, key)] = value
        return text, service

    def test_unit_verifies_and_its_command_line_stops_in_order(self):
        text, service = self.unit()
        self.assertEqual("velmo", service[("Service", "User")])
        self.assertEqual("on-failure", service[("Service", "Restart")])
        self.assertGreaterEqual(int(service[("Service", "LimitNOFILE")]), 4096)
        installed, *args = service[("Service", "ExecStart")].split()
        self.assertEqual("velmosdksrv", os.path.basename(installed))
        self.assertIn("--console", args)
        self.assertFalse({"-D", "--daemon"} & set(args), args)
        # Checked with the program of this build in place of the installed one.
        local = self.write("velmosdksrv.service", text.replace(installed, GATEWAY))
        analyze = shutil.which("systemd-analyze")
        if analyze:
            verified = run([analyze, "verify", local], cwd=self.folder)
            self.assertEqual((0, ""), (verified.returncode, verified.stderr))
        else:
            print("systemd-analyze is not installed: the unit is not verified by systemd", file=sys.stderr)

        # The command line with the example configuration, which listens on a port of its own.
        installed_config = args[args.index("-c") + 1]
        config = self.example_config()
        gateway = Gateway(self.folder, *[config if arg == installed_config else arg for arg in args],
                          "-l", "tcp://127.0.0.1:0/")
        self.addCleanup(gateway.stop)
        gateway.port()
        self.assertEqual((0, ""), gateway.interrupt(signal_number=signal.SIGTERM))
        self.assertTrue(gateway.lines[-1].endswith("VELMO SDK Server has terminated with exitcode 0"), gateway.lines)


class HostCommandLineTest(Folder):
    def test_listen_uri_and_option_passwords_are_masked(self):
        uri_secret, option_secret = secrets.token_hex(8), secrets.token_hex(8)
        refused = run([HOST, "--listenuri", f"nosuchscheme://u:{uri_secret}@127.0.0.1:0",
                       "--listenoptions", f"CertificateFile=c.pem;PrivatePassword={option_secret};"], cwd=self.folder)
        self.assertEqual(1, refused.returncode)
        self.assertTrue(refused.stdout.startswith("starting service at 'nosuchscheme://u:***@127.0.0.1:0' using options "
                                                  "'CertificateFile=c.pem;PrivatePassword=***;' and ZERB config file "
                                                  "''\n"), refused.stdout)
        self.assertRegex(refused.stderr, r"^error: the model service did not start at 'nosuchscheme://u:\*\*\*@127\.0\.0\.1:0'\n$")
        for secret in (uri_secret, option_secret):
            self.assertNotIn(secret, refused.stdout + refused.stderr)

    def test_help_exits_zero_and_a_refused_uri_exits_one(self):
        shown = run([HOST, "--help"], cwd=self.folder)
        self.assertEqual(0, shown.returncode)
        self.assertIn("--listenuri", shown.stdout)
        refused = run([HOST, "--listenuri", "nosuchscheme://127.0.0.1:0"], cwd=self.folder)
        self.assertEqual(1, refused.returncode)
        self.assertTrue(refused.stdout.startswith("starting service at 'nosuchscheme://127.0.0.1:0' using options '' "
                                                  "and ZERB config file ''\n"), refused.stdout)
        self.assertRegex(refused.stderr, r"^error: [^\n]+\n$")


def refusing(call, error):
    """A preexec_fn under which the system call fails with error, as a container's profile (a seccomp
    filter) that refuses it makes it fail."""
    numbers = {"pidfd_open": 434}  # one number on every architecture
    architectures = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}

    def install():
        load_word, jump_if_equal, give = 0x20, 0x15, 0x06
        allow, fail = 0x7FFF0000, 0x00050000 | error
        program = (
            (load_word, 0, 0, 4),  # the call's architecture
            (jump_if_equal, 1, 0, architectures[platform.machine()]),
            (give, 0, 0, allow),
            (load_word, 0, 0, 0),  # its number
            (jump_if_equal, 0, 1, numbers[call]),
            (give, 0, 0, fail),
            (give, 0, 0, allow),
        )
        filters = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *step) for step in program))

        class Program(ctypes.Structure):
            _fields_ = [("length", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

        libc = ctypes.CDLL(None, use_errno=True)
        no_new_privileges, set_filter, filter_mode = 38, 22, 2
        if (libc.prctl(ctypes.c_int(no_new_privileges), ctypes.c_ulong(1), ctypes.c_ulong(0), ctypes.c_ulong(0),
                       ctypes.c_ulong(0)) != 0 or
                libc.prctl(ctypes.c_int(set_filter), ctypes.c_ulong(filter_mode),
                           ctypes.byref(Program(len(program), ctypes.addressof(filters))), ctypes.c_ulong(0),
                           ctypes.c_ulong(0)) != 0):
            raise OSError(ctypes.get_errno(), "cannot install the seccomp filter")
    return install


def client(uri, encoding, options="", timeout=STEP_TIMEOUT):
    return run([CLIENT, uri, "--encoding", encoding, "--options", options], timeout=timeout)


CLIENT_STEPS = ("lookup Server", "create session", "open project", "read labels", "write value", "run procedure",
                "close session")


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost in folder, its key encrypted under a new
    pass phrase: (certificate file, key file, pass phrase)."""
    phrase = secrets.token_hex(16)
    certificate, key = os.path.join(folder, "gateway.crt"), os.path.join(folder, "gateway.key")
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2",
                           "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                           "-keyout", key, "-out", certificate, "-passout", "stdin"],
                          input=phrase + "\n", capture_output=True, text=True, timeout=STEP_TIMEOUT)
    if made.returncode != 0:
        raise AssertionError("openssl could not make a certificate: " + made.stderr)
    return certificate, key, phrase


def make_dated_certificate(folder, name, start, end):
    """A self-signed certificate for localhost valid from start to end (YYYYMMDDHHMMSSZ), its key
    unencrypted: (certificate file, key file). "openssl ca" is the command of OpenSSL 3.0 that
    takes a start date."""
    database = os.path.join(folder, name + "-ca")
    os.makedirs(database)
    with open(os.path.join(database, "index.txt"), "w"):
        pass
    with open(os.path.join(database, "serial"), "w") as serial:
        serial.write(secrets.token_hex(8) + "\n")
    with open(os.path.join(database, "ca.cnf"), "w") as configuration:
        configuration.write(f"[ca]\ndefault_ca = dated\n[dated]\ndatabase = {database}/index.txt\n"
                            f"new_certs_dir = {database}\nserial = {database}/serial\ndefault_md = sha256\n"
                            "policy = any\n[any]\ncommonName = supplied\n")
    certificate, key, request = (os.path.join(folder, name + suffix) for suffix in (".crt", ".key", ".csr"))
    for command in (["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                     "/CN=localhost", "-keyout", key, "-out", request],
                    ["ca", "-batch", "-notext", "-config", os.path.join(database, "ca.cnf"), "-selfsign", "-keyfile",
                     key, "-in", request, "-startdate", start, "-enddate", end, "-out", certificate]):
        made = run(["openssl", *command])
        if made.returncode != 0:
            raise AssertionError("openssl could not make a certificate: " + made.stderr)
    return certificate, key


def listen_options(certificate, key, phrase):
    return f"CertificateFile={certificate};PrivateKeyFile={key};PrivatePassword={phrase}"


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
        # Counted after the first session: the first start starts the start guard, which the gateway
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
        # Failed TLS handshakes: the first line of a burst has no count, the next comes with its own.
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
        self.assertEqual(len(schemes) + len(sent) + 1, len(access), "\n".join(access))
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
        failed_tls = [line for line in records if "TLS/SSL handshake with" in line]
        self.assertTrue(failed_tls and "since the last line" not in failed_tls[0], failed_tls)
        self.assertTrue(all(re.search(r"\(\d+ since the last line\)$", line) for line in failed_tls[1:]), failed_tls)

    def test_half_closed_clients_get_their_answers(self):
        """Clients that send their handshake and end their sending, as `printf ... | socat` does, are
        answered: five refused ones read their refusal, and a model's client its "result"; its host
        sees the end of the client's sending and ends, and the client reads that end in turn."""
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
            self.assertEqual('{"result":{"encoding":"binary"},"zerb":"1.5"}', answer_of(connection))
            self.assertEqual(b"", connection.recv(1))
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        self.assertEqual(0, gateway.interrupt()[0])
        access = [line for line in gateway.lines if " for 'deny' " in line or " for 'model' " in line]
        self.assertEqual(6, len(access), "\n".join(gateway.lines))
        self.assertFalse([line for line in access if "not delivered" in line], access)

    def test_half_closed_tls_clients_get_their_answers(self):
        """TLS clients that send their handshake and end their sending, with a close notification
        (as most TLS stacks do at the end of their input) or with the bare end of the TCP stream, in
        TLS 1.3 and 1.2, are answered as over "tcp": refused ones read their refusal and the
        gateway's close notification; a model's client reads its "result", its host sees the end of
        the client's sending and ends, and the client reads that end in turn."""
        certificate, key, phrase = make_certificate(self.folder)
        log = self.path("gw.log")
        gateway = self.example_gateway("ssl://127.0.0.1:0/", options=listen_options(certificate, key, phrase),
                                       extra=("--logfile", log))
        self.assertTrue(wait_until(lambda: "listening on 'ssl://" in read(log), STEP_TIMEOUT), read(log))
        port = int(re.search(r"listening on 'ssl://[^:]+:(\d+)'", read(log)).group(1))
        pid = gateway.process.pid
        refusal = '{"error":{"code":401,"message":"the example gateway serves no one at \'deny\'"},"zerb":"1.5"}'
        cases = [("deny", notify, version, refusal)
                 for notify in (True, False) for version in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2)]
        cases += [("model", True, ssl.TLSVersion.TLSv1_3, '{"result":{"encoding":"binary"},"zerb":"1.5"}'),
                  ("model", False, ssl.TLSVersion.TLSv1_2, '{"result":{"encoding":"binary"},"zerb":"1.5"}')]
        for resource, notify, version, expected in cases:
            with self.subTest(resource=resource, notify=notify, version=version.name):
                with HalfClosingTLSClient(port, certificate, version) as tls:
                    tls.send(handshake(resource))
                    tls.end_sending(notify)
                    self.assertEqual((expected, True), tls.read_to_end())
        self.assertTrue(wait_until(lambda: not children(pid), STEP_TIMEOUT), children(pid))
        self.assertEqual(0, gateway.interrupt()[0])
        lines = read(log).splitlines()
        access = [line for line in lines if " for 'deny' " in line or " for 'model' " in line]
        self.assertEqual(len(cases), len(access), "\n".join(lines))
        self.assertFalse([line for line in access if "not delivered" in line], access)
        self.assertEqual([], [line for line in lines if re.search(r" \[(WARN|ERROR)\] ", line)])

    def test_client_shows_no_password_of_its_uri(self):
        secret = secrets.token_hex(8)
        port = self.example_gateway("tcp://127.0.0.1:0/").port()
        result = client(f"tcp://cu:{secret}@127.0.0.1:{port}/model", "binary")
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertIn(f"lookup Server: ok: found at tcp://cu:***@127.0.0.1:{port}/model\n", result.stdout)
        self.assertNotIn(secret, result.stdout + result.stderr)

    def test_started_program_arguments_show_no_password_in_the_log(self):
        secret = secrets.token_hex(8)
        arguments = [f"PrivatePassword={secret}", f"tcp://user:{secret}@127.0.0.1:${{ListenPort}}",
                     f"--options=CertificateFile=c.pem;PrivatePassword={secret}", f"--password={secret}", "plain"]
        self.write("rules/secret.rule", json.dumps({
            "Name": "secret", "Match": {"Resource": "/?secret"},
            "Action": {"Type": "CreateProcess", "Options": {"Arguments": ["/bin/true", *arguments]}}}))
        gateway = self.gateway("-r", self.path("rules"))
        port = gateway.port()
        with connect(port) as connection:
            connection.sendall(handshake("secret"))
            self.assertTrue(gateway.read_until(r"using environment variables: $"), "\n".join(gateway.lines))
        spawn = next(i for i, line in enumerate(gateway.lines) if "About to spawn '/bin/true' with arguments: " in line)
        shown = [line.split(" ", 1)[1] for line in gateway.lines[spawn + 1:spawn + 1 + len(arguments)]]
        port_masked = re.sub(r":\d+$", ":<port>", shown[1]) if len(shown) > 1 else None
        self.assertEqual(["PrivatePassword=***", "tcp://user:***@127.0.0.1:<port>",
                          "--options=CertificateFile=c.pem;PrivatePassword=***", "--password=***", "plain"],
                         shown[:1] + [port_masked] + shown[2:])
        self.assertNotIn(secret, "\n".join(gateway.lines))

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


def handshake(resource, encoding="binary"):
    """A client's handshake request for resource, as the gateway reads it."""
    return json.dumps({"request": {"encoding": [encoding], "resource": resource}, "zerb": "1.5"},
                      separators=(",", ":")).encode()


def answer_of(connection, timeout=STEP_TIMEOUT):
    """The gateway's handshake answer on connection (one JSON object), or what came before the end."""
    connection.settimeout(timeout)
    received = b""
    decoder = json.JSONDecoder()
    try:
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                return received.decode(errors="replace")
            received += chunk
            try:
                decoder.raw_decode(received.decode())
                return received.decode()
            except ValueError:
                pass
    except OSError:
        return received.decode(errors="replace")


def connect(port):
    connection = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\0" * 8)
    return connection


class HalfClosingTLSClient:
    """A TLS client of the gateway on port, trusting certificate alone, in version, that can end its
    sending and go on reading: with a close notification alone, or with the end of the TCP stream
    alone. Python's own TLS socket cannot do either (unwrap waits for the peer's notification,
    shutdown drops TLS), so the TLS runs over memory and the socket is driven here."""

    def __init__(self, port, certificate, version):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(certificate)
        context.minimum_version = context.maximum_version = version
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname="127.0.0.1")
        self.connection = connect(port)
        self._step(self.tls.do_handshake)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.connection.close()

    def _flush(self):
        pending = self.outgoing.read()
        if pending:
            self.connection.sendall(pending)

    def _step(self, operation):
        """operation, fed from the socket for as long as it wants to read (each read bounded)."""
        while True:
            try:
                result = operation()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                received = self.connection.recv(65536)
                if received:
                    self.incoming.write(received)
                else:
                    self.incoming.write_eof()

    def send(self, data):
        self._step(lambda: self.tls.write(data))

    def end_sending(self, notify):
        if notify:
            try:
                self.tls.unwrap()  # sends the notification, then would wait for the gateway's
            except ssl.SSLWantReadError:
                pass
            self._flush()
        else:
            self.connection.shutdown(socket.SHUT_WR)

    def read_to_end(self):
        """What the gateway sends until its end, and whether that end was a close notification."""
        received = b""
        while True:
            try:
                chunk = self._step(lambda: self.tls.read(65536))
            except ssl.SSLZeroReturnError:
                return received.decode(errors="replace"), True
            except (ssl.SSLError, OSError):
                return received.decode(errors="replace"), False
            if not chunk:
                return received.decode(errors="replace"), True
            received += chunk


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
        self.assertTrue(wait_until(lambda: "listening on 'tcp://" in read(log), STEP_TIMEOUT), read(log))
        port1 = int(re.search(r"listening on 'tcp://[^:]+:(\d+)'", read(log)).group(1))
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
        # Each check reaches the gateway as a request and leaves no WARN line behind.
        self.assertTrue(wait_until(lambda: read(log).count("request for 'deny'") >= 3, STEP_TIMEOUT), read(log))
        self.assertEqual([], [line for line in read(log).splitlines() if re.search(r" \[(WARN|ERROR)\] ", line)])
        # A client through the balancer reaches the gateway that passes.
        result = client(f"tcp://127.0.0.1:{balancer}/model", "binary")
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        stop_haproxy()
        self.assertEqual(0, gw1.interrupt()[0])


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
            held[-1].sendall(b"GET /model HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             b"Sec-WebSocket-Version: 13\r\n\r\n")
        for connection in held:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                self.assertTrue(chunk, head)
                head += chunk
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
        self.assertTrue(wait_until(lambda: "listening on 'tcp://" in read(log), STEP_TIMEOUT), read(log))
        port = int(re.search(r"listening on 'tcp://[^:]+:(\d+)'", read(log)).group(1))
        pid = gateway.process.pid
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        for _ in range(300):
            held.append(connect(port))
        self.assertTrue(wait_until(lambda: descriptor_count(pid) >= 250, 5.0), descriptor_count(pid))
        time.sleep(0.5)
        cpu, start = cpu_seconds(pid), time.monotonic()
        time.sleep(3.0)
        share = (cpu_seconds(pid) - cpu) / (time.monotonic() - start)
        print(f"gateway CPU at its descriptor limit: {share:.0%}", file=sys.stderr)
        self.assertLess(share, 0.2)
        # What the limit made the gateway write (closing the connections logs one line for each).
        at_limit = read(log + ".1") + read(log)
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

    def test_idle_connections_beyond_select_leave_room_for_a_client(self):
        """1,100 connections that never send a byte: more than select could watch. The gateway keeps
        them all, still serves a client, and writes no line per connection it could not take."""
        wanted = 1100
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard < wanted + 200:
            self.skipTest(f"a hard limit of {hard} open files")
        # This process holds its ends of the connections too.
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        log = self.path("gw.log")
        # Started with the soft limit a login shell gives: the gateway raises it itself.
        gateway = self.example_gateway("tcp://127.0.0.1:0/", extra=("--logfile", log), descriptor_limit=(1024, hard))
        self.assertTrue(wait_until(lambda: "listening on 'tcp://" in read(log), STEP_TIMEOUT), read(log))
        port = int(re.search(r"listening on 'tcp://[^:]+:(\d+)'", read(log)).group(1))
        pid = gateway.process.pid
        base = descriptor_count(pid)
        logged_before = len(read(log).splitlines())
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        for _ in range(wanted):
            held.append(connect(port))
        all_held = wait_until(lambda: descriptor_count(pid) >= base + wanted, 10.0)
        held_by_gateway = descriptor_count(pid) - base
        result = client(f"tcp://127.0.0.1:{port}/model", "binary", timeout=60)
        written = (read(log + ".1") + read(log)).splitlines()[logged_before:]
        # Each connection taken is logged at INFO; a refused or failed one must not be, each.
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


def group_members(group):
    """The processes of the process group that have not ended (zombies aside: an orphan waits for
    init to reap it)."""
    return [pid for pid, state in processes_where(2, group) if state != "Z"]


class StartedGroupTest(Folder):
    """A program the gateway started leads a process group of its own, which lives as long as the
    program, handed its client or not: the whole group ends when the start is ended, when the
    program ends, and when the gateway ends, SIGKILL included. Here wrapper scripts whose child
    listens late (velmo_delayed_listener, never), and wrappers that start helpers and then run the
    model host in their place."""

    # What is left of a group after its program ends has this long between SIGTERM and SIGKILL.
    GRACE = 2.0
    # Helpers a wrapper leaves behind: a busy loop, a loop that ignores SIGTERM, a sleep; each ends
    # by itself within two minutes.
    HELPERS = ("(i=0; while [ $i -lt 30000000 ]; do i=$((i+1)); done) & "
               "(trap '' TERM; i=0; while [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done) & "
               "sleep 120 & ")

    def wrapper_gateway(self):
        listener = os.environ.get("VELMO_DELAYED_LISTENER") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_delayed_listener")
        rule = {"Name": "slow", "Match": {"Resource": "/?slow"},
                "Action": {"Type": "CreateProcess", "Options": {
                    "Arguments": ["/bin/sh", "-c", '"$0" - never "$1" & wait', listener, "${ListenPort}"]}}}
        self.write("rules/slow.rule", json.dumps(rule))
        gateway = self.gateway("-r", self.path("rules"))
        port = gateway.port()
        gateway.drain()
        return gateway, port

    def helper_gateway(self):
        """A gateway whose rule "wrapped" starts a wrapper that notes its signals in the test's
        folder, starts HELPERS and runs the model host in its place."""
        script = ('grep -E "^Sig(Ign|Blk)" /proc/$$/status > signals.$$; ' + self.HELPERS +
                  'exec "$0" --listenuri "tcp://127.0.0.1:$1" --closetimeout 30')
        rule = {"Name": "wrapped", "Match": {"Resource": "/?wrapped"},
                "Action": {"Type": "CreateProcess", "Options": {
                    "Arguments": ["/bin/sh", "-c", script, HOST, "${ListenPort}"]}}}
        self.write("rules/wrapped.rule", json.dumps(rule))
        gateway = self.gateway("-r", self.path("rules"))
        port = gateway.port()
        gateway.drain()
        return gateway, port

    def start_wrappers(self, gateway, port, count):
        """count requests for "slow", and the groups of the wrappers started for them once each
        wrapper's child runs."""
        for _ in range(count):
            connection = connect(port)
            self.addCleanup(connection.close)
            connection.sendall(handshake("slow"))
        pid = gateway.process.pid
        started = lambda: len(children(pid)) == count and all(len(group_members(group)) == 2
                                                               for group in children(pid))
        self.assertTrue(wait_until(started, STEP_TIMEOUT, interval=0.1),
                        {group: group_members(group) for group in children(pid)})
        return children(pid)

    def hold_sessions(self, gateway, port, count):
        """count clients of "wrapped" that were handed their host and stay connected, and the
        hosts' groups once each holds the host and its three helpers (and maybe a helper's sleep)."""
        for _ in range(count):
            connection = connect(port)
            self.addCleanup(connection.close)
            connection.sendall(handshake("wrapped"))
            self.assertIn('"result"', answer_of(connection))
        pid = gateway.process.pid
        held = lambda: len(children(pid)) == count and all(len(group_members(group)) >= 4
                                                            for group in children(pid))
        self.assertTrue(wait_until(held, STEP_TIMEOUT, interval=0.1),
                        {group: group_members(group) for group in children(pid)})
        return children(pid)

    def assert_ended(self, groups, grace=0.0):
        self.assertTrue(wait_until(lambda: not any(group_members(group) for group in groups), grace + 10.0,
                                   interval=0.1),
                        {group: group_members(group) for group in groups})
        self.assertTrue(wait_until(lambda: not start_guards(self.folder), 10.0), start_guards(self.folder))

    def assert_clean_signals(self):
        """Each wrapper began with no signal ignored or blocked, though the gateway ignores SIGPIPE."""
        noted = [name for name in os.listdir(self.folder) if name.startswith("signals.")]
        self.assertTrue(noted)
        for name in noted:
            self.assertEqual("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", read(self.path(name)), name)

    def test_gateway_killed_leaves_none_of_the_programs_it_was_starting(self):
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 4)
        # The guard runs beside the gateway, out of its session, holding nothing of it but its
        # process descriptor and the socket it was followed through.
        guards = start_guards(self.folder)
        self.assertEqual(1, len(guards), guards)
        self.assertNotIn(guards[0], [member for member, _ in session_members(gateway.process.pid)])
        self.assertEqual(2, descriptor_count(guards[0]))
        gateway.process.kill()
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assert_ended(groups)

    def test_gateway_stopped_leaves_nothing_of_a_wrapper_it_was_starting(self):
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 1)
        # Not interrupt(), which reads the gateway's output to its end: a program left running would
        # hold it open.
        gateway.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, gateway.process.wait(timeout=STEP_TIMEOUT))
        self.assert_ended(groups)

    def test_guard_killed_is_replaced_at_once_and_the_gateway_killed_then_leaves_nothing(self):
        gateway, port = self.wrapper_gateway()
        groups = self.start_wrappers(gateway, port, 4)
        first = start_guards(self.folder)
        self.assertEqual(1, len(first), first)
        os.kill(first[0], signal.SIGKILL)
        seen = []

        def replaced():
            seen[:] = start_guards(self.folder)
            return len(seen) == 1 and seen != first
        self.assertTrue(wait_until(replaced, STEP_TIMEOUT), seen)
        second = seen[0]
        line = f"the start guard (process {first[0]}) has ended; process {second} guards the 4 programs held now"
        self.assertTrue(wait_until(lambda: any(line in logged for logged in gateway.lines), STEP_TIMEOUT),
                        gateway.lines[-20:])
        self.assertEqual(1, sum("the start guard" in logged for logged in gateway.lines))
        gateway.process.kill()
        gateway.process.wait(timeout=STEP_TIMEOUT)
        self.assert_ended(groups)

    def test_handed_over_program_takes_its_helpers_along_when_its_client_leaves(self):
        gateway, port = self.helper_gateway()
        for encoding in ("binary", "json"):
            with self.subTest(encoding=encoding):
                result = client(f"tcp://127.0.0.1:{port}/wrapped", encoding)
                self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                self.assertIn("all steps succeeded", result.stdout)
                # The host ends with its session; its helpers get SIGTERM, and SIGKILL after the grace.
                self.assertTrue(wait_until(lambda: not started_in(self.folder, [gateway.process.pid]),
                                           self.GRACE + 10.0), running_in(self.folder))
        self.assert_clean_signals()
        self.assertEqual(0, gateway.interrupt(signal_number=signal.SIGTERM)[0])

    def test_gateway_stopped_or_killed_leaves_nothing_of_the_sessions_it_handed_over(self):
        for stop in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(stop=stop):
                gateway, port = self.helper_gateway()
                groups = self.hold_sessions(gateway, port, 3)
                gateway.process.send_signal(stop)
                code = gateway.process.wait(timeout=STEP_TIMEOUT)
                self.assertEqual(0 if stop == signal.SIGTERM else -stop, code)
                self.assert_ended(groups, grace=self.GRACE)
                self.assertEqual([], running_in(self.folder))
                self.assert_clean_signals()


def main():
    global BIN, CLIENT, EXAMPLES, GATEWAY, HOST
    BIN, CLIENT, EXAMPLES = (os.path.realpath(arg) for arg in sys.argv[1:4])
    GATEWAY = os.path.join(BIN, "velmosdksrv")
    HOST = os.path.join(BIN, "q7rapihost")
    # A sanitizer runtime intercepts dlopen, so the engine plug-in is looked up as if the runtime
    # had asked for it, past the model service's own run path: under one, name the folder.
    if "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ:
        os.environ["LD_LIBRARY_PATH"] = os.path.join(os.path.dirname(BIN), "lib")
    # Files the programs create get exactly the mode they ask for, less group write.
    os.umask(0o022)
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])


if __name__ == "__main__":
    main()
