"""The programs' command lines: options, start errors and warnings, the log, masked passwords."""
import base64
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import platform
import re
import secrets
import shutil
import signal
import socket
import struct
import sys

from programs_support import (
    EXAMPLES, GATEWAY, HOST, STEP_TIMEOUT, run, end_running_in, wait_until, read, Gateway, Folder, make_certificate, listen_options, handshake, answer_of,
    connect, running_in, upgrade_to_websocket, websocket_frame, websocket_answer)


class GatewayCommandLineTest(Folder):
    def test_help_and_version_exit_zero_without_touching_files(self):
        shown = run([GATEWAY, "--help"], cwd=self.folder)
        self.assertEqual(0, shown.returncode)
        for caption in ("Generic options:", "Service Configuration:", "Logging Configuration:",
                        "(=/tmp/velmosdksrv.pid)"):
            self.assertIn(caption, shown.stdout)
        self.assertEqual("", shown.stderr)
        # Each option says what it does here.
        for said in ("run as a daemon writing the pid file", "run in the console, the default; wins over --daemon",
                     "where daemon mode writes the process id"):
            self.assertIn(said, " ".join(shown.stdout.split()))
        for unmeant in ("windows", "administrator", "doesn't not"):
            self.assertNotIn(unmeant, shown.stdout)
        both = run([GATEWAY, "--help", "-v"], cwd=self.folder)
        self.assertEqual((0, shown.stdout), (both.returncode, both.stdout))
        version = run([GATEWAY, "-v"], cwd=self.folder)
        self.assertEqual(0, version.returncode)
        lines = version.stdout.split("\n")
        self.assertRegex(lines[0], r"^VELMO SDK Server 1\.1\.1\.14 \(x64, release\)$")
        self.assertRegex(lines[1], r"^Build at .+ on .+ from git-hash g[0-9a-f]{7}$")
        self.assertEqual([""], lines[2:])
        self.assertEqual([], os.listdir(self.folder))

    def test_option_errors_exit_one_with_one_error_line(self):
        for args in (["--bogus"], ["-l"], ["--rule-folder"], ["-x"], ["--config"]):
            with self.subTest(args=args):
                result = run([GATEWAY, *args], cwd=self.folder)
                self.assertEqual(1, result.returncode)
                self.assertRegex(result.stderr, r"^error: [^\n]+\n$")
                self.assertIn("Generic options:", result.stdout)
        # An empty value after "=" is refused by the options library, whose text does not say how one
        # is given.
        result = run([GATEWAY, "--logfile="], cwd=self.folder)
        self.assertEqual((1, "error: the argument for option '--logfile' should follow immediately after the equal "
                             "sign: an empty value is given after a space, --logfile \"\"\n"),
                         (result.returncode, result.stderr))
        self.assertEqual([], os.listdir(self.folder))

    def test_misspelt_option_does_not_show_its_password(self):
        """An option the gateway does not know may hold anything: its value is not shown."""
        secret = secrets.token_hex(8)
        cases = (
            ([f"--listen-urii=tcp://user:{secret}@127.0.0.1:1/"], "error: unrecognised option '--listen-urii=***'\n"),
            ([f"--listen-optionz=PrivatePassword={secret};CertificateFile=c.pem"],
             "error: unrecognised option '--listen-optionz=***'\n"),
            ([f"--dbpass={secret}"], "error: unrecognised option '--dbpass=***'\n"),
            ([f"--PrivatePassword={secret}"], "error: unrecognised option '--PrivatePassword=***'\n"),
        )
        for args, expected in cases:
            with self.subTest(args=expected):
                result = run([GATEWAY, *args], cwd=self.folder)
                self.assertEqual((1, expected), (result.returncode, result.stderr))
                self.assertNotIn(secret, result.stdout)
        self.assertEqual([], os.listdir(self.folder))

    def test_starts_outside_their_range_exit_one_naming_the_option(self):
        per_address = self.write("per-address.cfg", "max-starts-per-address=65\n")
        most = self.write("most.cfg", "max-starts=1025\n")
        cases = (
            (["--max-starts-per-address=0"], "max-starts-per-address"),
            (["--max-starts-per-address", "65"], "max-starts-per-address"),
            (["--max-starts-per-address=-3"], "max-starts-per-address"),
            (["-c", per_address], "max-starts-per-address"),
            (["--max-starts=0"], "max-starts"),
            (["--max-starts", "1025"], "max-starts"),
            (["--max-starts=-1"], "max-starts"),
            (["-c", most], "max-starts"),
        )
        for args, option in cases:
            with self.subTest(args=args):
                result = run([GATEWAY, *args], cwd=self.folder)
                self.assertEqual(1, result.returncode)
                self.assertRegex(result.stderr, rf"^error: the option '--{option}' must be a number from 1 to [^\n]*\n$")
        self.assertEqual(["most.cfg", "per-address.cfg"], sorted(os.listdir(self.folder)))

    def test_starts_at_once_follow_the_processors_unless_set(self):
        """Two starts at once for each processor the gateway may run on (its affinity, or a CPU quota
        below it: start_environment_tests.py), unless max-starts says otherwise; an address's share
        above them is bounded by them. The line says which bound applied."""
        affinity = len(os.sched_getaffinity(0))
        config = self.write("gw.cfg", "max-starts=40\nmax-starts-per-address=64\n")
        cases = (
            ([], None, None),
            (["--max-starts", "3"], 3, 3),
            (["--max-starts=1024", "--max-starts-per-address=64"], 1024, 64),
            (["-c", config], 40, 40),
        )
        for args, at_once, per_address in cases:
            with self.subTest(args=args):
                gateway = self.gateway(*args)
                line = gateway.read_until(r"program starts in progress at once: .*")
                self.assertIsNotNone(line, "\n".join(gateway.lines))
                if at_once is None:
                    bound = re.search(r"\(two for each processor this process may run on: (\d+), by its (affinity|CPU "
                                      r"quota)[^)]*\)$", line.group(0))
                    self.assertIsNotNone(bound, line.group(0))
                    processors = int(bound.group(1))
                    self.assertEqual(affinity, processors) if bound.group(2) == "affinity" else \
                        self.assertLess(processors, affinity)
                    at_once, per_address = 2 * processors, min(16, 2 * processors)
                else:
                    self.assertTrue(line.group(0).endswith(" (as configured)"), line.group(0))
                self.assertIn(f"program starts in progress at once: {at_once}, of them for one client address: "
                              f"{per_address} (", line.group(0))
                self.assertEqual(0, gateway.interrupt()[0])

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

    def test_config_folder_of_a_bare_file_name_is_the_working_folder(self):
        """A configuration named by its bare name, as from its own folder, reads its rules and writes its
        log beside it, in the console and as a daemon."""
        os.makedirs(self.path("etc", "rules"))
        self.write("etc/rules/deny.rule", json.dumps({"Name": "deny", "Match": {}, "Action": {"Type": "Reject"}}))
        self.write("etc/gw.cfg", "listen-uri=tcp://127.0.0.1:0/\nrule-folder=${ConfigFolder}/rules\n"
                                 "logfile=${ConfigFolder}/gw.log\n")
        etc = os.path.realpath(self.path("etc"))
        log = os.path.join(etc, "gw.log")
        for config in ("gw.cfg", "./gw.cfg"):
            with self.subTest(config=config):
                gateway = Gateway(etc, "-c", config, "-p", self.path("gw.pid"))
                self.addCleanup(gateway.stop)
                self.assertTrue(wait_until(lambda: "listening on" in read(log), 10), read(log))
                self.assertEqual((0, ""), gateway.interrupt())
                self.assertIn(f"loading rule from '{etc}/rules/deny.rule'", read(log))
                os.remove(log)
        pidfile = self.path("gw.pid")
        started = run([GATEWAY, "-D", "-c", "gw.cfg", "-p", pidfile], cwd=etc)
        # The daemon keeps the working folder, below the test's own.
        self.addCleanup(end_running_in, etc)
        self.assertEqual((0, ""), (started.returncode, started.stderr))
        self.assertIn(f"loading rule from '{etc}/rules/deny.rule'", read(log))
        os.kill(int(read(pidfile)), signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not os.path.exists(pidfile), STEP_TIMEOUT))

    def test_a_file_of_other_lines_shows_no_line_of_it(self):
        """A file named with -c by mistake (a password file, a YAML file) or saved in another encoding
        ends the start with one line that names a line by its key at most, never by its text."""
        secret = secrets.token_hex(8)
        cases = (
            (".pgpass", f"db.example:5432:model:velmo:{secret}\n".encode(), "line 1 is no 'key=value' line"),
            ("creds.yaml", f"# the tokens\napi_token: {secret}\n".encode(), "line 2 is no 'key=value' line"),
            ("url.yaml", f"url: https://git.example/?token={secret}\n".encode(), "line 1 is no 'key=value' line"),
            ("creds.ini", f"[db]\npassword={secret}\n".encode(), "line 1 is a '[section]' line"),
            ("utf16.cfg", f"logfile=\nlisten-options=PrivatePassword={secret}\n".encode("utf-16"),
             "the file is written in UTF-16 (it begins with a byte-order mark of UTF-16): save it as UTF-8"),
            ("utf32.cfg", "logfile=\n".encode("utf-32"),
             "the file is written in UTF-32 (it begins with a byte-order mark of UTF-32): save it as UTF-8"),
        )
        for name, content, reason in cases:
            with self.subTest(file=name):
                with open(self.path(name), "wb") as file:
                    file.write(content)
                result = run([GATEWAY, "-c", self.path(name)], cwd=self.folder)
                self.assertEqual(1, result.returncode)
                self.assertTrue(result.stderr.startswith(f"error: while reading config from '{self.path(name)}': "
                                                         f"{reason}"), result.stderr)
                self.assertEqual(1, result.stderr.count("\n"), result.stderr)
                self.assertNotIn(secret, result.stdout + result.stderr)

    def test_a_log_configuration_that_configures_no_log_ends_the_start(self):
        """A --logconfig file that is missing, cannot be read or configures no log ends the start with
        one line naming it, in the console and as a daemon, before anything listens."""
        os.makedirs(self.path("folder.xml"))
        unreadable = self.write("unreadable.xml", read(os.path.join(EXAMPLES, "..", "docs", "log-config.xml")))
        os.chmod(unreadable, 0)
        properties = self.write("properties.xml", "log4j.rootLogger=INFO, A\n")
        other = self.write("other.xml", "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<settings/>\n")
        silent = self.write("silent.xml", '<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">'
                                          '<root><level value="info"/></root></log4j:configuration>\n')
        cannot_read = "error: cannot read the logger configuration file '{}': {}\n"
        cases = [
            (self.path("lgo.xml"), cannot_read.format(self.path("lgo.xml"), os.strerror(errno.ENOENT))),
            (self.path("folder.xml"), cannot_read.format(self.path("folder.xml"), "it is a folder")),
            (properties, f"error: the logger configuration file '{properties}' is no XML: line 1: expected <\n"),
            (other, f"error: the logger configuration file '{other}' is no log4cxx configuration: its root element "
                    "is 'settings', not 'log4j:configuration'\n"),
            (silent, f"error: the logger configuration file '{silent}' configures no appender that the log library "
                     "could set up: the gateway would log nothing\n"),
        ]
        # Root reads any file whatever its mode.
        if os.geteuid() != 0:
            cases.append((unreadable, cannot_read.format(unreadable, os.strerror(errno.EACCES))))
        for config, expected in cases:
            for mode in ([], ["-D"]):
                with self.subTest(config=os.path.basename(config), mode=mode):
                    result = run([GATEWAY, "-l", "tcp://127.0.0.1:0/", "--logconfig", config, "-p", self.path("gw.pid"),
                                  *mode], cwd=self.folder)
                    self.assertEqual((1, expected), (result.returncode, result.stderr))
                    self.assertEqual("", result.stdout)
                    self.assertFalse(os.path.exists(self.path("gw.pid")))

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
        # The pid file held, as a running daemon holds its own, by this process, which is no gateway (a
        # running gateway's hold is the daemon tests').
        held = self.path("gw.pid")
        holder = os.open(held, os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.write(holder, str(os.getpid()).encode())

        def unread(key, meant=None):
            return (f"warning: the listen options hold the key '{key}', which no listener of this gateway reads: it "
                    "has no effect (keys are written exactly, letter case included"
                    f"{f'; did you mean {meant!r}?' if meant else ''})\n")
        after_secret = ("warning: the listen options hold an item that no listener of this gateway reads right after "
                        "the value of 'PrivatePassword'; as it may be the rest of that value, it is not shown: a "
                        "value cannot hold ';'\n")
        # The rule folder named by mistake: one of its rule files.
        rule_file = self.write("file-rules/model.rule", json.dumps(
            {"Name": "model", "Match": {}, "Action": {"Type": "Reject"}}))
        os.makedirs(self.path("ca-folder"))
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
                (["-c", folder], f"{reading}'{folder}': it is a folder, not a file\n"),
                (["-c", unopenable], f"{reading}'{unopenable}': No such device or address\n"),
                (["-c", unknown], f"{reading}'{unknown}': line 1 holds an unrecognised option (the line is not shown: "
                                  "a file of another kind may hold a secret)\n"),
                (["-c", no_equals],
                 f"{reading}'{no_equals}': line 1 is no 'key=value' line (the line is not shown: a file of another "
                 "kind may hold a secret)\n"),
                (["-c", verbose],
                 "error: the option 'verbose' takes true or false (yes or no, on or off, 1 or 0), not 'maybe'\n"),
                # A word on its own may be a secret given by mistake.
                (["-l", "tcp://127.0.0.1:0/", "start"],
                 "error: the argument '***' is no option (options start with '-' or '--')\n"),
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
                # A slip of a key after a secret's value is a slip, not the value's rest: it is named.
                (["-l", tls, "--listen-options", f"PrivatePassword={phrase};CertficateFile={certificate}"],
                 f"{unread('CertficateFile', 'CertificateFile')}error: listen uri '{tls}' needs a certificate: the listen options name no "
                 "CertificateFile and no PKCS12File\n"),
                # A pass phrase cannot hold ';': what follows it is a key of its own, which no listener
                # reads, and no part of it is shown, in the log (standard output) or on standard error.
                (["-l", tls, "--listen-options", f"CertificateFile={certificate};PrivateKeyFile={key};"
                                                 f"PrivatePassword={secret[:8]};{secret[8:]}=x"],
                 f"{after_secret}{cannot_start}unable to load private key file '{key}': wrong pass phrase "
                 f"(PrivatePassword){failed_tls}"),
                # Each unread key is named, whatever stands before it.
                (["-l", tls, "--listen-options", f"certificatefile={certificate};privatekeyfile={key}"],
                 f"{unread('certificatefile', 'CertificateFile')}{unread('privatekeyfile', 'PrivateKeyFile')}error: "
                 f"listen uri '{tls}' needs a certificate: the listen options name no CertificateFile and no "
                 "PKCS12File\n"),
                (["-l", tls, "--listen-options", f"{listen_options(certificate, key, phrase)};NoCertfy=true;"
                                                 f"CAFile={self.path('ca-folder')}"],
                 f"{unread('NoCertfy', 'NoCertify')}{cannot_start}unable to load CA file '{self.path('ca-folder')}': "
                 f"it is a folder{failed_tls}"),
                (["-l", "tcp://127.0.0.1:0/", "-r", rule_file],
                 f"{cannot_start}the rule folder '{rule_file}' is no folder\n"),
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
                 f"error: the pid file '{held}' is locked by another process, which is no daemon of this program: "
                 "it is left as it is\n"),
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
                (["-l", "tcp://127.0.0.1:0/", "--max-starts", "0"],
                 "error: the option '--max-starts' must be a number from 1 to 1024, not '0'\n"),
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
            # Relative to where the gateway was started, not to its configuration file.
            (["-r", "absent"], f"warning: the rule folder 'absent' (relative to the working folder "
                               f"'{os.path.realpath(self.folder)}') does not exist: no request can be served\n"),
            ([], "warning: no rule folder is given (--rule-folder, or rule-folder in the configuration file): no "
                 "request can be served\n"),
        )
        for args, expected in cases:
            with self.subTest(args=args):
                gateway = self.gateway(*args)
                gateway.port()
                self.assertEqual((0, expected), gateway.interrupt())

    def test_editors_files_are_passed_over_and_two_rules_of_one_name_are_named(self):
        """An editor's lock file in the rule folder (a link to nothing, left while a rule is edited) and
        its backup copies do not stop the start; two rules of one name are one warning."""
        first = self.write("rules/model.rule", json.dumps(
            {"Name": "model", "Match": {"Resource": "/?model"},
             "Action": {"Type": "Reject", "Options": {"ErrorCode": 401, "ErrorDesc": "first"}}}))
        second = self.write("rules/other.rule", json.dumps(
            {"Name": "model", "Match": {"Resource": "/?model"},
             "Action": {"Type": "Reject", "Options": {"ErrorCode": 402, "ErrorDesc": "second"}}}))
        os.symlink("someone@host.4242:1700000000", self.path("rules", ".#model.rule"))
        self.write("rules/.model.rule", "{ an editor's copy, half written")
        gateway = self.gateway("-r", self.path("rules"))
        port = gateway.port()
        with connect(port) as connection:
            connection.sendall(handshake("model"))
            self.assertIn("first", answer_of(connection))
        self.assertEqual((0, f"warning: the rules in '{first}' and '{second}' are both named 'model': a request that "
                             f"both match is served by '{first}', whose name sorts first; the log names both alike\n"),
                         gateway.interrupt())
        self.assertEqual(1, sum(f"skipping '.#model.rule', '.model.rule' in the rule folder '{self.path('rules')}': a "
                                "name that starts with '.' is an editor's lock or backup file" in line
                                for line in gateway.lines), "\n".join(gateway.lines))

    def test_a_log_on_a_full_disk_is_named_and_stops_nothing(self):
        """A log whose disk is full: the gateway starts, says so once naming the log file and the
        system's reason, and stops with status 0."""
        if os.geteuid() != 0 or not shutil.which("mount"):
            self.skipTest("a full file system of its own takes mounting a small tmpfs, which needs root")
        disk = self.path("disk")
        os.makedirs(disk)
        mounted = run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk])
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
        self.addCleanup(run, ["umount", "-l", disk])
        with open(os.path.join(disk, "filler"), "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 4096)
            except OSError as full:
                self.assertEqual(errno.ENOSPC, full.errno)
        log = os.path.join(disk, "gw.log")
        self.write("rules/deny.rule", read(os.path.join(EXAMPLES, "rules", "deny.rule")))
        gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "-r", self.path("rules"), "--logfile", log, "-p",
                          self.path("gw.pid"))
        self.addCleanup(gateway.stop)
        gateway.port()
        self.assertEqual((0, f"warning: cannot write the log file '{log}': {os.strerror(errno.ENOSPC)}: the gateway "
                             "goes on without the lines, and says how many were lost once it can write again\n"),
                         gateway.interrupt())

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
             "no effect (keys are written exactly, letter case included; did you mean 'NoCertify'?)\n"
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

    def test_started_program_arguments_show_no_secret_in_the_log(self):
        """A started program's arguments show on the one line of its start only the kinds of word known
        to be public: on the kit's own programs (known by the file name, here a link named as the
        model host) their options and the values of a public kind, anywhere the port and address the
        gateway filled in, an option's name, a key, a number and a path; every other word and every
        value, whatever form a secret takes, is ***, and so is every value of an option spelt like the
        kit's on another program."""
        secret = secrets.token_hex(6)
        host = self.path("bin", "q7rapihost")
        os.makedirs(os.path.dirname(host))
        os.symlink("/bin/true", host)
        cases = (
            ("/bin/true", [f"-pS2{secret}", f"-pS3{secret}=t"], "'-p***' '-p***'"),
            ("/bin/true", [f"--password S9{secret} quoted-space"], "'--password *** ***'"),
            ("/bin/true", [f"/password:S11{secret}-win", f"password:S3{secret}", f"--pass:ZQ36{secret}"],
             "'***' 'password:***' '--pass:***'"),
            ("/bin/true", [f"https://S7{secret}@git.example/repo.git", f"admin:S1{secret}@db.example:5432",
                           f"https://hooks.example/services/T0/B0/S7{secret}",
                           f"https://h.example/x;password=ZQ16{secret};user=u"],
             "'https:***' 'admin:***' 'https:***' 'https:***'"),
            ("/bin/true", [f"password: T10{secret}-colon", f'{{"password":"S2{secret}"}}', f"--password\u00a0S3{secret}"],
             "'password: ***' '***' '***'"),
            ("/bin/true", [f"ZQ12{secret}aGVsbG8gd29ybGQ=", f"plain{secret}"], "'***' '***'"),
            ("/bin/true", [f"PrivatePassword={secret}", f"password={secret}", f"--password={secret}", "--dbpass", secret],
             "'PrivatePassword=***' 'password=***' '--password=***' '--dbpass' '***'"),
            ("/bin/true", [f"tcp://user:{secret}@127.0.0.1:${{ListenPort}}"], "'tcp://***@127.0.0.1:<port>'"),
            # The kit's option names on another program, and values of no public kind on the kit's.
            ("/bin/true", ["-c", "exit 3", "--closetimeout", f"S3{secret}", "--config",
                           f"Server=db;Uid=sa;Password=S40{secret}", "--zerbconfig",
                           f"ProxyPassword=S30{secret};ProxyUser=u", "--logfile", f"password:S41{secret}"],
             "'-c' '*** ***' '--closetimeout' '***' '--config' '***' '--zerbconfig' '***' '--logfile' '***'"),
            ("/bin/true", ["--closetimeout", "30", "--logfile", f"/tmp/{secret}", f"--listenoptions=CAFile={secret}"],
             "'--closetimeout' '***' '--logfile' '***' '--listenoptions=***'"),
            (host, ["--config", f'{{"password":"S42{secret}"}}', "--logfile", f"/tmp/x?token={secret}T",
                    "--closetimeout", f"S3{secret}"],
             "'--config' '***' '--logfile' '***' '--closetimeout' '***'"),
            # What is public.
            (host, ["--listenuri", "tcp://127.0.0.1:${ListenPort}", "--closetimeout", "30", "--logcfg",
                    "/etc/velmo/host.xml", f"--listenoptions=CertificateFile=c.pem;PrivatePassword={secret}"],
             "'--listenuri' 'tcp://127.0.0.1:<port>' '--closetimeout' '30' '--logcfg' '/etc/velmo/host.xml' "
             "'--listenoptions=CertificateFile=c.pem;PrivatePassword=***'"),
            ("/bin/true", ["/var/lib/velmo/m.db", "-5", "--port", "${ListenPort}", "--host", "${ListenAddress}",
                           f"--token={secret}"],
             "'/var/lib/velmo/m.db' '-5' '--port' '<port>' '--host' '127.0.0.1' '--token=***'"),
        )
        for number, (program, arguments, _) in enumerate(cases):
            self.write(f"rules/form{number}.rule", json.dumps({
                "Name": f"form{number}", "Match": {"Resource": f"/?form{number}"},
                "Action": {"Type": "CreateProcess", "Options": {"Arguments": [program, *arguments]}}}))
        gateway = self.gateway("-r", self.path("rules"))
        port = gateway.port()
        for number, (program, arguments, shown) in enumerate(cases):
            with self.subTest(program=program, arguments=arguments):
                with connect(port) as connection:
                    connection.sendall(handshake(f"form{number}"))
                    self.assertIn('"error"', answer_of(connection))
                spawn = gateway.read_until(rf"About to spawn '{re.escape(program)}' with arguments: (.*)$")
                self.assertIsNotNone(spawn, "\n".join(gateway.lines))
                gateway.lines.remove(spawn.string)
                self.assertEqual(shown, re.sub(r"(?<=[:'])\d{4,5}'", "<port>'", spawn.group(1)))
        self.assertEqual(0, gateway.interrupt()[0])
        self.assertNotIn(secret, "\n".join(gateway.lines))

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


class FilesOfAnotherKindTest(Folder):
    """What the gateway says of a file that is not what it reads as one: a file of another kind given to
    -c is named by its line numbers, a key only where it is a slip of the gateway's own; a rule file's
    key the gateway does not read, and an environment entry a program may not get, are named at start."""

    def test_a_key_file_or_a_section_file_given_to_c_shows_nothing_of_it(self):
        """Random base64 keys (as openssl rand -base64 32 writes them; those without '+' or '/' read
        as a key and an empty value), keys that look like an access key, a token or a signed token,
        and a file whose [section] would prefix the keys after it: one error line naming the line by
        its number, and nothing of the file's text. A slip of one of the gateway's keys is named with
        the key it is a slip of."""
        keys = []
        while sum("+" not in key and "/" not in key for key in keys) < 4 or len(keys) < 12:
            keys.append(base64.b64encode(os.urandom(32)).decode())
        secret = secrets.token_hex(4)
        cases = [(f"rk{number}", key + "\n", "line 1 holds an unrecognised option" if "+" not in key and "/" not in key
                  else "line 1 is no 'key=value' line") for number, key in enumerate(keys)]
        not_shown = " (the line is not shown: a file of another kind may hold a secret)\n"
        cases = [(name, text, reason + not_shown) for name, text, reason in cases] + [
            ("aws.key", f"AKIASEKRET{secret}=wJalrXUtnFEMI/K7MDENG\n", "line 1 holds an unrecognised option" + not_shown),
            ("gh.key", f"# a token\nghp_SEKRET{secret}abcdefXYZ=\n", "line 2 holds an unrecognised option" + not_shown),
            ("jwt.key", f"Zm9vYmFy.SEKRET{secret}.sig=\n", "line 1 holds an unrecognised option" + not_shown),
            ("section.cfg", f"\n[S3cretSection{secret}]\nlisten-uri=tcp://127.0.0.1:0/\n",
             "line 2 is a '[section]' line: a configuration file of this gateway has no sections" + not_shown),
            ("slip.cfg", "listen-uri=tcp://127.0.0.1:0/\nRule-Foldr = /etc/velmo/rules\n",
             "line 2 holds the unrecognised option 'Rule-Foldr' (did you mean 'rule-folder'?)\n"),
        ]
        for name, text, reason in cases:
            with self.subTest(file=name):
                path = self.write(name, text)
                result = run([GATEWAY, "-c", path, "--logfile", ""], cwd=self.folder)
                self.assertEqual((1, f"error: while reading config from '{path}': {reason}", ""),
                                 (result.returncode, result.stderr, result.stdout))
                written = text.replace("listen-uri=tcp://127.0.0.1:0/", "").replace("Rule-Foldr", "")
                # No part of the file's text that is no key of the gateway, eight characters or more.
                for word in re.findall(r"[^\s=\[\]#]{8,}", written):
                    for at in range(len(word) - 7):
                        self.assertNotIn(word[at:at + 8], result.stderr)

    def test_rule_files_name_what_the_gateway_does_not_read(self):
        """A rule whose Match says "resource" loads and matches nothing: the key is named with the key it
        is a slip of, as is a key one letter off, and a key like none; an Environment entry whose name
        holds a blank, which a shell on the way drops, is named."""
        self.write("rules/lower.rule", json.dumps(
            {"Name": "lower", "Match": {"resource": "/?lower"}, "Action": {"Type": "Reject"}}))
        self.write("rules/slip.rule", json.dumps(
            {"Name": "slip", "Match": {"Resource": "/?slip"}, "Comment": "mine",
             "Action": {"Type": "Reject", "Options": {"ErrorCod": 401, "ErrorDesc": "no"}}}))
        self.write("rules/env.rule", json.dumps(
            {"Name": "env", "Match": {"Resource": "/?env"}, "Action": {"Type": "CreateProcess", "Options": {
                "Arguments": ["/bin/true"], "Environment": [["MY VAR", "1"], ["MY_VAR", "2"]]}}}))
        rules = self.path("rules")
        gateway = self.gateway("-r", rules)
        port = gateway.port()
        with connect(port) as connection:
            connection.sendall(handshake("lower"))
            self.assertIn('"code":404', answer_of(connection))
        code, errors = gateway.interrupt()
        unread = ("is not read by the gateway: it has no effect (keys are written exactly, letter case included"
                  "{})")
        self.assertEqual((0, sorted([
            f"warning: rule 'env' in '{rules}/env.rule': the environment variable 'MY VAR' is passed on to the "
            "program, but a shell on the way drops a name of other characters than letters, digits and '_', or that "
            "begins with a digit",
            f"warning: rule 'lower' in '{rules}/lower.rule': the key 'Match.resource' "
            + unread.format("; did you mean 'Match.Resource'?"),
            f"warning: rule 'slip' in '{rules}/slip.rule': the key 'Action.Options.ErrorCod' "
            + unread.format("; did you mean 'Action.Options.ErrorCode'?"),
            f"warning: rule 'slip' in '{rules}/slip.rule': the key 'Comment' " + unread.format(""),
        ])), (code, sorted(errors.splitlines())))
        # In the log as well, once each.
        for key in ("'Match.resource'", "'Action.Options.ErrorCod'", "'Comment'", "'MY VAR'"):
            self.assertEqual(1, sum(key in line for line in gateway.lines), key)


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


class GatewayLogFileTest(Folder):
    """What the gateway writes its log into: never a file it reads nor its pid file, by any spelling,
    left exactly as it was; a log file it cannot open, or two ways of naming the log, end the start
    with one error line, in the console and as a daemon."""

    def setUp(self):
        super().setUp()
        certificate, self.key, phrase = make_certificate(self.folder)
        self.config = self.example_config(listen_options(certificate, self.key, phrase))
        self.pidfile = self.path("gw.pid")
        os.makedirs(self.path("x"))

    def start(self, *args, daemon=False, config=None, env=None):
        """A start with the example configuration (or config) on a TLS listener, whose files the
        configuration names; its result."""
        return run([GATEWAY, *(["-D"] if daemon else []), "-c", config or self.config, "-l", "ssl://127.0.0.1:0/",
                    "-p", self.pidfile, *args], cwd=self.folder, env=env)

    def example_log_config(self, name, *replacements):
        """docs/log-config.xml writing its files in the test's folder (example.log and
        example-access.log), each (old, new) of replacements made in its text; its path."""
        with open(os.path.join(EXAMPLES, "..", "docs", "log-config.xml")) as example:
            text = example.read().replace("/tmp/velmosdksrv-example", self.path("example"))
        for old, new in replacements:
            self.assertIn(old, text)
            text = text.replace(old, new)
        return self.write(name, text)

    def files_and_checksums(self):
        """Every file under the test's folder, by its path there, with its checksum."""
        found = {}
        for folder, _, names in os.walk(self.folder):
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, self.folder)] = self.checksum(path) if os.path.isfile(path) else None
        return found

    def assert_refused_untouched(self, args, error, config=None, env=None):
        """A start with args, in the console and as a daemon: status 1, the one error line, no file
        made or changed, nothing left running."""
        for daemon in (False, True):
            with self.subTest(args=args, daemon=daemon):
                before = self.files_and_checksums()
                result = self.start(*args, daemon=daemon, config=config, env=env)
                self.assertEqual((1, f"error: {error}\n", ""), (result.returncode, result.stderr, result.stdout))
                self.assertEqual(before, self.files_and_checksums())
                self.assertEqual([], running_in(self.folder))

    def log_config(self, name, appender_class, file):
        """A --logconfig file whose one appender, of that class, writes file; its path."""
        return self.write(name, '<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">'
                                f'<appender name="a" class="{appender_class}"><param name="File" value="{file}"/>'
                                '</appender><root><appender-ref ref="a"/></root></log4j:configuration>\n')

    def bind_mount(self):
        """The test's folder mounted again at bound/ (as root, where mounting works), or None."""
        bound = self.path("bound")
        os.makedirs(bound)
        if os.geteuid() != 0 or not shutil.which("mount") or run(["mount", "--bind", self.folder, bound]).returncode:
            print("a bind mount takes root and mount: that spelling is not tried", file=sys.stderr)
            return None
        self.addCleanup(run, ["umount", "-l", bound])
        return bound

    def spellings(self, name, target, bound):
        """(label, path) for each way of naming target: as given, through a folder and back, with a
        doubled slash, by a hard link, by a symbolic link (made beside the test's files) and through a
        bind mount of the test's folder (when there is one)."""
        os.link(target, self.path(f"hard-{name}"))
        os.symlink(target, self.path(f"symbolic-{name}"))
        relative = os.path.relpath(target, self.folder)
        return (("as named", relative), ("through ../", f"./x/../{relative}"), ("with //", "/" + target),
                ("by a hard link", f"hard-{name}"), ("by a symbolic link", f"symbolic-{name}"),
                *((("through a bind mount", os.path.join(bound, relative)),) if bound else ()))

    @staticmethod
    def checksum(path):
        with open(path, "rb") as file:
            return hashlib.sha256(file.read()).hexdigest()

    def test_log_file_that_the_gateway_reads_is_refused_untouched(self):
        """The configuration, a rule file, the TLS key and the daemon's pid file, each by every
        spelling (a bind mount too, as root), as --logfile, as logfile= or as an appender's file of --logconfig: status 1, one error
        line naming the log file and what it is, the file's bytes as they were, nothing left running."""
        self.write("gw.pid", "4711\n")
        rule = self.path("rules", "model.rule")
        targets = (("cfg", self.config, "the configuration file", False),
                   ("rule", rule, "the rule file", False),
                   ("key", self.key, "the TLS key file", False),
                   ("pid", self.pidfile, "the pid file", True))
        bound = self.bind_mount()
        cases = [(f"{role} {label}", ["--logfile", path], {}, path, named, f"is {role} '{named}'", only_daemon)
                 for name, named, role, only_daemon in targets for label, path in self.spellings(name, named, bound)]
        in_config = self.write("logfile.cfg", re.sub(r"(?m)^logfile=.*$", "logfile=${ConfigFolder}/rules/model.rule",
                                                     read(self.config)))
        to_config = self.log_config("to-config.xml", "org.apache.log4j.FileAppender", "./x/../velmosdksrv.cfg")
        to_itself = self.path("to-itself.xml")
        self.log_config("to-itself.xml", "org.apache.log4j.rolling.RollingFileAppender", to_itself)
        # No "File": the log library names the file by the pattern once it reads the configuration.
        by_pattern = self.write("by-pattern.xml", '<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">'
                                '<appender name="r" class="org.apache.log4j.rolling.RollingFileAppender"><rollingPolicy '
                                'class="org.apache.log4j.rolling.FixedWindowRollingPolicy"><param name="FileNamePattern" '
                                'value="gateway.%i"/><param name="MinIndex" value="1"/></rollingPolicy><triggeringPolicy '
                                'class="org.apache.log4j.rolling.SizeBasedTriggeringPolicy"/><layout '
                                'class="org.apache.log4j.PatternLayout"/></appender><root><appender-ref ref="r"/></root>'
                                '</log4j:configuration>\n')
        os.link(self.key, self.path("gateway.1"))
        cases += [
            ("logfile= of the configuration", [], {"config": in_config}, rule, rule, f"is the rule file '{rule}'",
             False),
            ("an appender's file", ["--logconfig", to_config], {}, "./x/../velmosdksrv.cfg", self.config,
             f"of the logger configuration file '{to_config}' is the configuration file '{self.config}'", False),
            ("an appender's own configuration", ["--logconfig", to_itself], {}, to_itself, to_itself,
             f"of the logger configuration file '{to_itself}' is the logger configuration file '{to_itself}'", False),
            ("an appender's file named by its pattern", ["--logconfig", by_pattern], {}, "gateway.1", self.key,
             f"of the logger configuration file '{by_pattern}' is the TLS key file '{self.key}'", False),
        ]
        for label, args, config, path, named, reason, only_daemon in cases:
            for daemon in (True,) if only_daemon else (False, True):
                with self.subTest(label, daemon=daemon):
                    before = self.checksum(named)
                    result = self.start(*args, daemon=daemon, **config)
                    self.assertEqual((1, f"error: the log file '{path}' {reason}: it is left as it is\n", ""),
                                     (result.returncode, result.stderr, result.stdout))
                    self.assertEqual(before, self.checksum(named))
                    self.assertEqual([], running_in(self.folder))
        self.assertEqual("4711\n", read(self.pidfile))

    def test_log_file_that_would_be_read_as_a_rule_is_not_made(self):
        """A log file where none is yet, in the rule folder by any spelling under a name the rule loader
        reads, is refused and not made; a name the loader passes over (starting with '.') is a log file
        like any other."""
        rules = self.path("rules")
        for path in ("rules/gw.log.rule", "./x/../rules/gw.log.rule", "/" + self.path("rules", "gw.log.rule")):
            for daemon in (False, True):
                with self.subTest(path=path, daemon=daemon):
                    result = self.start("--logfile", path, daemon=daemon)
                    self.assertEqual((1, f"error: the log file '{path}' is in the rule folder '{rules}' with a rule "
                                         "file's name (ending in '.rule'), so it would be read as a rule: name it "
                                         "otherwise\n"), (result.returncode, result.stderr))
                    self.assertFalse(os.path.exists(self.path("rules", "gw.log.rule")))
        log = self.path("rules", ".gw.log.rule")
        gateway = Gateway(self.folder, "-c", self.config, "-l", "ssl://127.0.0.1:0/", "--logfile", log,
                          "-p", self.pidfile)
        self.addCleanup(gateway.stop)
        self.assertTrue(wait_until(lambda: "listening on" in read(log), STEP_TIMEOUT), read(log))
        self.assertEqual((0, ""), gateway.interrupt())

    def test_log_file_that_cannot_be_opened_ends_the_start_and_makes_no_folder(self):
        """A log file under a regular file, in a missing folder or (not as root) in a folder the gateway
        may not write, as --logfile or as an appender's file of --logconfig: status 1 and one error
        line naming the file and the system's reason, in the console and as a daemon; no folder made.
        A file appender given no file would log nothing: it ends the start too."""
        self.write("notadir", "a file\n")
        locked = self.path("locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        files = [("notadir/gw.log", os.strerror(errno.ENOTDIR)),
                 ("missing/deeper/gw.log", "its folder 'missing/deeper' does not exist (the gateway makes no folder)")]
        # Root writes into any folder whatever its mode.
        if os.geteuid() != 0:
            files.append(("locked/gw.log", os.strerror(errno.EACCES)))
        for path, reason in files:
            logconfig = self.log_config("log.xml", "org.apache.log4j.RollingFileAppender", path)
            for args, shown in ((["--logfile", path], f"log file '{path}'"),
                                (["--logconfig", logconfig],
                                 f"log file '{path}' of the logger configuration file '{logconfig}'")):
                for daemon in (False, True):
                    with self.subTest(args=args, daemon=daemon):
                        result = self.start(*args, daemon=daemon)
                        self.assertEqual((1, f"error: cannot open {shown}: {reason}\n", ""),
                                         (result.returncode, result.stderr, result.stdout))
                        self.assertFalse(os.path.exists(self.path("missing")))
                        self.assertEqual([], running_in(self.folder))
        self.assertEqual([], os.listdir(locked))
        no_file = self.log_config("no-file.xml", "org.apache.log4j.FileAppender", "")
        result = self.start("--logconfig", no_file)
        self.assertEqual((1, f"error: the logger configuration file '{no_file}' gives the appender 'a' no file to write "
                             "(its parameter 'File'): the gateway would not log there\n"),
                         (result.returncode, result.stderr))

    def test_log_file_beside_a_log_configuration_is_an_error(self):
        """Both in one place name two logs of which one would be ignored: status 1, one error line that
        names both. One on the command line and the other in the file: the command line's wins, as for
        every other key."""
        logconfig = self.log_config("console.xml", "org.apache.log4j.ConsoleAppender", "")
        both = self.write("both.cfg", f"logfile=gw.log\nlogconfig={logconfig}\n")
        named_both = (f"the log file 'gw.log' and the logger configuration file '{logconfig}' are both given, and the "
                      "logger configuration replaces the log file: give one of them (--logfile, --logconfig)\n")
        for args, expected in ((["--logfile", "gw.log", "--logconfig", logconfig], "error: " + named_both),
                               (["-c", both], f"error: while reading config from '{both}': " + named_both)):
            with self.subTest(args=args):
                result = run([GATEWAY, *args], cwd=self.folder)
                self.assertEqual((1, expected), (result.returncode, result.stderr))
                self.assertFalse(os.path.exists(self.path("gw.log")))
        in_file = self.write("logconfig.cfg", f"logconfig={logconfig}\nlisten-uri=tcp://127.0.0.1:0/\n")
        gateway = Gateway(self.folder, "-c", in_file, "--logfile", "gw.log", "-p", self.pidfile)
        self.addCleanup(gateway.stop)
        self.assertTrue(wait_until(lambda: "listening on" in read(self.path("gw.log")), STEP_TIMEOUT))
        self.assertEqual(0, gateway.interrupt()[0])
        self.assertNotIn("Starting VELMO SDK Server", "\n".join(gateway.lines))

    def test_every_name_the_log_may_roll_to_is_checked_before_any_file_is_made(self):
        """Each index of a rolling pattern, up to its maximum, is a name the log writes: onto the
        configuration, into the rule folder (with and without the appender's own file), and the
        default log's "<file>.1"; a pattern without an index, which no name can be told of; and an
        appender whose file cannot be opened after another's was. Each is refused before any file
        is made: the files as they were, the other appender's file not left behind."""
        configuration = self.write("gw1.cfg", read(self.config))
        rules = self.path("rules")
        xml = lambda name: self.path(name)
        os.symlink(self.config, self.path("gw.1"))
        cases = (
            (["--logconfig", self.example_log_config(
                "onto-config.xml", ('example.log.%i"', 'gw%i.cfg"'), ("50MB", "2KB"))], configuration,
             f"the rolled log file '{self.path('gw1.cfg')}' of the logger configuration file '{xml('onto-config.xml')}' "
             f"is the configuration file '{configuration}': it is left as it is"),
            (["--logconfig", self.example_log_config("old-rules.xml", ("example-access.log.%i", "rules/old%i.rule"))],
             None,
             f"the rolled log file '{self.path('rules', 'old1.rule')}' of the logger configuration file "
             f"'{xml('old-rules.xml')}' is in the rule folder '{rules}' with a rule file's name (ending in '.rule'), so "
             "it would be read as a rule: name it otherwise"),
            (["--logconfig", self.example_log_config(
                "pattern-only.xml", (f'<param name="File" value="{self.path("example.log")}"/>', ""),
                ("example.log.%i", "rules/log%i.rule"))], None,
             f"the log file '{self.path('rules', 'log1.rule')}' of the logger configuration file "
             f"'{xml('pattern-only.xml')}' is in the rule folder '{rules}' with a rule file's name (ending in "
             "'.rule'), so it would be read as a rule: name it otherwise"),
            (["--logconfig", self.example_log_config("no-index.xml", ("example.log.%i", "example.log.old"))], None,
             f"the logger configuration file '{xml('no-index.xml')}' gives the appender 'file' the rolling pattern "
             f"'{self.path('example.log.old')}', which has no index ('%i'): the gateway cannot tell which files the "
             "log would write, so it checks none; give a fixed window's pattern with '%i'"),
            (["--logconfig", self.example_log_config(
                "by-time.xml", ("velmosdk.LogRollingPolicy", "org.apache.log4j.rolling.TimeBasedRollingPolicy"),
                ("example.log.%i", "example.%d{yyyy-MM-dd}.log"))], None,
             f"the logger configuration file '{xml('by-time.xml')}' gives the appender 'file' the rolling pattern "
             f"'{self.path('example.%d{yyyy-MM-dd}.log')}', which has no index ('%i'): the gateway cannot tell which "
             "files the log would write, so it checks none; give a fixed window's pattern with '%i'"),
            (["--logfile", "gw"], None, f"the rolled log file 'gw.1' is the configuration file '{self.config}': it is "
             "left as it is"),
            (["--logconfig", self.example_log_config(
                "later-missing.xml", ("example-access.log\"", "missing/access.log\""))], None,
             f"cannot open log file '{self.path('missing', 'access.log')}' of the logger configuration file "
             f"'{xml('later-missing.xml')}': its folder '{self.path('missing')}' does not exist (the gateway makes "
             "no folder)"),
        )
        for args, config, error in cases:
            self.assert_refused_untouched(args, error, config=config)

    def test_link_put_in_the_log_files_place_before_the_library_opens_it_ends_the_start(self):
        """The log library opens the checked log file again by its name: a link to the configuration
        put there in between (by a preloaded fixture, at the library's open) ends the start, the
        configuration untouched."""
        log = self.path("swapped.log")
        environment = dict(os.environ, LD_PRELOAD=os.environ["VELMO_SWAPPED_LOG_LIBRARY"], VELMO_SWAPPED_LOG=log,
                           VELMO_SWAPPED_TARGET=self.config)
        # The preloaded library comes before a sanitizer's runtime, which would otherwise refuse it.
        environment["ASAN_OPTIONS"] = ":".join(
            option for option in (os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0") if option)
        before = self.checksum(self.config)
        result = self.start("--logfile", log, env=environment)
        self.assertEqual((1, f"error: the log library opened '{self.config}', which is not the log file that was "
                             "checked (a link was put in its place meanwhile): the gateway does not log there\n"),
                         (result.returncode, result.stderr))
        self.assertEqual(before, self.checksum(self.config))
        self.assertEqual([], running_in(self.folder))

    def test_program_a_rule_starts_what_it_requires_and_any_executable_are_no_log_file(self):
        """A rule's program, named with a variable, by another spelling, and what it requires, as
        --logfile and as an appender's file; an executable file no rule names: each refused, the
        file untouched."""
        tool = self.write("bin/tool", "#!/bin/sh\nexit 0\n")
        script = self.write("script.sh", "#!/bin/sh\nexit 0\n")
        for program in (tool, script):
            os.chmod(program, 0o755)
        data = self.write("model.dat", "data\n")
        self.write("rules/tool.rule", json.dumps({
            "Name": "tool", "Match": {"Resource": "/?tool"},
            "Action": {"Type": "CreateProcess", "Options": {
                "Arguments": ["${env.VELMO_TEST_TOOLS}/tool", "--port", "${ListenPort}"], "Requires": data}}}))
        env = {**os.environ, "VELMO_TEST_TOOLS": self.path("bin")}
        to_tool = self.log_config("to-tool.xml", "org.apache.log4j.FileAppender", "bin/tool")
        to_script = self.log_config("to-script.xml", "org.apache.log4j.FileAppender", script)
        cases = (
            (["--logfile", "./x/../bin/tool"], f"the log file './x/../bin/tool' is the program a rule starts '{tool}'"),
            (["--logconfig", to_tool], f"the log file 'bin/tool' of the logger configuration file '{to_tool}' is the "
             f"program a rule starts '{tool}'"),
            (["--logfile", "model.dat"], f"the log file 'model.dat' is the file a rule requires '{data}'"),
            (["--logfile", "script.sh"], "the log file 'script.sh' is an executable file"),
            (["--logconfig", to_script], f"the log file '{script}' of the logger configuration file '{to_script}' is "
             "an executable file"),
        )
        for args, error in cases:
            self.assert_refused_untouched(args, error + ": it is left as it is", env=env)

    def test_example_log_configuration_makes_its_files_as_private_as_the_default_log(self):
        """docs/log-config.xml, its files in the test's folder and rolled at 1 KB so that its start lines
        roll it, with the gateway's rolling policy, with log4cxx's own fixed window, and compressed
        (where gzip is there to do it): every file it makes, the new one after a roll and the
        compressed one included, has the default log's mode."""
        cases = [("velmosdk.LogRollingPolicy", ""), ("org.apache.log4j.rolling.FixedWindowRollingPolicy", "")]
        if shutil.which("gzip"):
            cases.append(("velmosdk.LogRollingPolicy", ".gz"))
        for policy, compressed in cases:
            with self.subTest(policy=policy, compressed=compressed):
                logconfig = self.example_log_config("log.xml", ("50MB", "1KB"), ("velmosdk.LogRollingPolicy", policy),
                                                    ('example.log.%i"', f'example.log.%i{compressed}"'))
                gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logconfig", logconfig, "-p",
                                  self.pidfile)
                self.addCleanup(gateway.stop)
                rolled = self.path("example.log.1" + compressed)
                self.assertTrue(wait_until(lambda: os.path.exists(rolled), STEP_TIMEOUT), os.listdir(self.folder))
                self.assertEqual(0, gateway.interrupt()[0])
                made = sorted(name for name in os.listdir(self.folder) if name.startswith("example"))
                self.assertEqual(["example-access.log", "example.log", "example.log.1" + compressed], made[:3])
                self.assertEqual({name: 0o640 for name in made},
                                 {name: os.stat(self.path(name)).st_mode & 0o7777 for name in made})
                for name in made:
                    os.remove(self.path(name))

    def test_websocket_client_that_leaves_without_a_close_frame_is_no_error(self):
        """A ws client that is answered and leaves without a close frame: its access line, and the
        library's line about its leaving at WARN; no ERROR line."""
        log = self.path("gw.log")
        gateway = Gateway(self.folder, "-l", "ws://127.0.0.1:0/", "-r", self.path("rules"), "--logfile", log,
                          "-p", self.pidfile)
        self.addCleanup(gateway.stop)
        self.assertTrue(wait_until(lambda: "listening on 'http://" in read(log), STEP_TIMEOUT), read(log))
        port = int(re.search(r"listening on 'http://[^:]+:(\d+)", read(log)).group(1))
        with connect(port) as connection:
            self.assertIn(b" 101 ", upgrade_to_websocket(connection, "deny"))
            connection.sendall(websocket_frame(handshake("deny")))
            self.assertIn("serves no one", websocket_answer(connection))
        self.assertTrue(wait_until(lambda: "handle_read_frame" in read(log), STEP_TIMEOUT), read(log))
        self.assertEqual(0, gateway.interrupt()[0])
        lines = read(log).splitlines()
        self.assertEqual(1, sum(" for 'deny' (rule 'deny'): refused 401 " in line for line in lines), lines)
        self.assertEqual(1, sum(re.search(r" \[WARN\] \{websocketpp\.error\} \[error\] handle_read_frame error: "
                                          r"websocketpp\.transport:7 \(End of File\)$", line) is not None
                                for line in lines), lines)
        self.assertEqual([], [line for line in lines if " [ERROR] " in line])
