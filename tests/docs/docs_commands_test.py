#!/usr/bin/env python3
"""The command blocks of README.md and docs/operating.md, run as written against a build.

docs_commands_test.py <source root> <build folder>

Each document's blocks, fenced and indented, are read from the document itself and run in order
in one shell, as an operator pasting them would: from the repository root, with build/ being the
build under test, a `cd` of one block holding for the next. The documents use fixed ports (7321,
7443, 7444) and fixed paths under /tmp, so each document runs in network, mount and process
namespaces of its own, with a fresh /tmp and /opt (where the install goes): nothing clashes with
a gateway of the machine or another test, nothing is left on the machine, and whatever the blocks
started ends with the run. BLOCKS says how each block is run; a block it does not know fails the
test, so whoever adds a block to a document classifies it here.
"""
import collections
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from proc_stat import process_ended  # noqa: E402

DOCUMENTS = ("README.md", "docs/operating.md")

LIBC = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REC = 4096, 16384

# The run's own files, in the fresh /tmp; no block of the documents uses this name.
WORK = "/tmp/docs-commands-test"
# Where a repository root is made of links when the build under test is not the root's build/.
LINKED_ROOT = "/tmp/docs-commands-root"

RUN_TIMEOUT = 120.0
CLIENT_TIMEOUT = 90.0
SERVER_START_TIMEOUT = 60.0
SERVER_STOP_TIMEOUT = 60.0
# scripts/run.sh configures the build folder again and checks its programs before it serves.
RUN_SH_START_TIMEOUT = 480.0
# The two documents together stay within the CTest time-out (1200 s).
DOCUMENT_TIMEOUT = 600.0

# How a block is run.
RUN = "run"  # in the shell; every command in it succeeds
CLIENTS = "clients"  # as RUN; each command is a velmo_client that reports every step succeeded
REFUSED = "refused"  # a client the gateway refuses: exits 1, claims no success
SERVER = "server"  # in the background until its ports listen; stopped by a signal, exits 0
ERRORS = "errors"  # each command on its own: exits 1, one "error: " line on stderr (and warnings)
OUTPUT = "output"  # shown output: every line of it appears in the output of the block before
FILE = "file"  # an example file as shown: the file without its comment lines
SKIP = "skip"  # not run, for the reason given

# A server serves the blocks after it of these kinds; any other block, or the document's end,
# stops it first.
SERVED = (CLIENTS, REFUSED, OUTPUT, FILE, SKIP)

How = collections.namedtuple("How", "pattern kind detail", defaults=(None,))


def run_sh_in_place(root, build):
    """None when scripts/run.sh can run as written against the build under test, else why not.
    It configures <root>/build again, with the build type it sets, and builds three programs: that
    changes nothing in a RelWithDebInfo build configured there whose programs are built. Anywhere
    else it would configure the folder as another one and rebuild all of it."""
    if os.path.realpath(os.path.join(root, "build")) != os.path.realpath(build):
        return "the build under test is not the repository's build/, which run.sh would configure"
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as file:
            cache = dict(re.findall(r"^(CMAKE_\w+):\w+=(.*)$", file.read(), re.MULTILINE))
    except FileNotFoundError:
        return "the build under test has no CMakeCache.txt"
    configured = (cache.get("CMAKE_HOME_DIRECTORY"), cache.get("CMAKE_CACHEFILE_DIR"))
    if configured != (root, os.path.join(root, "build")):
        return f"the build under test was configured as {configured}, not as run.sh would"
    if cache.get("CMAKE_BUILD_TYPE") != "RelWithDebInfo":
        return "the build under test is not RelWithDebInfo, and run.sh would rebuild it as one"
    return None


# Recognised by the start of the block's text; the first pattern that matches decides.
BLOCKS = [
    # scripts/run.sh is run: in this build it configures and builds nothing new, then serves.
    How(r"scripts/run\.sh$", SERVER,
        dict(ports=(7321,), signal=signal.SIGINT, start_timeout=RUN_SH_START_TIMEOUT,
             unless=run_sh_in_place, instead="build/bin/velmosdksrv -c examples/velmosdksrv.cfg")),
    How(r"scripts/test\.sh$", SKIP, "it builds everything and runs every test, this one among them"),
    How(r"build/tests/programs/velmo_client \S+/model\b", CLIENTS),
    How(r"build/tests/programs/velmo_client \S+/deny$", REFUSED),
    How(r"encoding: ", OUTPUT),
    How(r"lookup Server: ", OUTPUT),
    How(r"listen-uri=tcp://127\.0\.0\.1:7321/\n", FILE, "examples/velmosdksrv.cfg"),
    How(r"/var/log/velmosdksrv/gw1\.log \{\n", FILE, "examples/velmosdksrv.logrotate"),
    How(r"build/bin/velmosdksrv -c examples/velmosdksrv\.cfg --logconfig docs/log-config\.xml$", SERVER,
        dict(ports=(7321,), signal=signal.SIGTERM, writes="/tmp/velmosdksrv-example.log")),
    How(r"build/bin/velmosdksrv -c examples/velmosdksrv(-balanced)?\.cfg$", SERVER,
        dict(ports=(7321,), signal=signal.SIGTERM)),
    How(r"build/bin/(velmosdksrv|q7rapihost) --help$", RUN),
    # A second daemon on the pid file the first holds is refused; a daemon's start runs on until its
    # stop by the pid file, after which no gateway may run on.
    How(r"build/bin/velmosdksrv -D .* --logfile /tmp/velmosdksrv-second\.log ", ERRORS),
    How(r"build/bin/velmosdksrv -D ", RUN),
    How(r'kill "\$\(cat /tmp/velmosdksrv-example\.pid\)"$', RUN, dict(gateways_end=True)),
    How(r"from tcp://\S+ for '", SKIP, "access log lines, with the addresses, ids and times of another run"),
    How(r"from <peer> for '<resource>'", SKIP, "the form of an access line, its fields named"),
    How(r'\{\n\s*"Name": "model",\s*//', SKIP, "the outline of a rule file, its options left out"),
    How(r'\{\n\s*"Name": "model",\n', FILE, "examples/rules/model.rule"),
    How(r"mkdir -p /tmp/velmo-tls\b", RUN),
    How(r"openssl x509 -in /tmp/velmo-tls/gateway\.crt -noout -dates$", RUN),
    How(r"cat >/tmp/velmo-tls/tls\.cfg <<", SERVER, dict(ports=(7443, 7444), signal=signal.SIGTERM)),
    How(r"build/bin/velmosdksrv -c /nonexistent\.cfg", ERRORS),
    How(r"su -s /bin/sh nobody ", SKIP,
        "it runs the gateway as the user nobody, who must be able to read the checkout and the build "
        "folder, which one in a private home folder is not"),
    # A second whole build of the kit takes many minutes on a fresh machine: the build under test is
    # installed in its place, and the blocks after it try the installed tree as written.
    How(r"cmake -S \. -B build-installed .*-DVELMO_UNIT_TESTS=OFF", RUN,
        dict(instead="cmake --install build --prefix /opt/velmo", installed="/opt/velmo",
             why="a second whole build of the kit, without the self-tests, takes many minutes")),
    How(r"/opt/velmo/bin/velmosdksrv -c examples/velmosdksrv\.cfg$", SERVER, dict(ports=(7321,), signal=signal.SIGTERM)),
    How(r"/opt/velmo/bin/velmo_client \S+/model\b", CLIENTS),
    How(r"useradd --system ", SKIP,
        "it adds a system user, writes /etc and needs systemd as the machine's init; programs-command-line "
        "verifies the unit with systemd-analyze"),
    How(r"scripts/two-gateways\.sh$", SKIP,
        "200 sessions through HAProxy, which it installs when missing, take minutes; "
        "programs-end-to-end runs examples/haproxy.cfg in front of two gateways"),
    How(r"COUNTS=.*scripts/hold-sessions\.sh$", SKIP, "it holds 1,000 sessions: minutes and gigabytes"),
]


def blocks_of(text):
    """(line number, text) of each fenced and each indented block of a Markdown text."""
    lines = text.split("\n")
    found, i = [], 0
    while i < len(lines):
        fence = re.match(r"(```+|~~~+)", lines[i])
        if fence:
            start, i = i + 1, i + 1
            while i < len(lines) and not lines[i].startswith(fence.group(1)):
                i += 1
            found.append((start + 1, "\n".join(lines[start:i])))
            i += 1
        elif lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            body = [line[4:] for line in lines[start:i]]
            while not body[-1].strip():
                body.pop()
            found.append((start + 1, "\n".join(body)))
        else:
            i += 1
    return found


def commands_of(text):
    """The commands of a block, a line ending in a backslash joined with the next."""
    return [command for command in re.sub(r"\\\n", " ", text).split("\n")
            if command.strip() and not command.lstrip().startswith("#")]


def listening_ports():
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as listed:
            for row in listed.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A":
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def running(pid):
    return not process_ended(pid)


def gateways():
    """The gateways of the namespace."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.path.basename(os.readlink(f"/proc/{entry}/exe")) == "velmosdksrv":
                found.append(int(entry))
        except (ProcessLookupError, FileNotFoundError):
            pass  # gone meanwhile, or a zombie, which has no program any more
    return found


def gateways_of(group):
    found = []
    for pid in gateways():
        try:
            if os.getpgid(pid) == group:
                found.append(pid)
        except ProcessLookupError:
            pass
    return found


def kill_everything():
    """Every process of the run's process namespace but this one, which is its first."""
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass


class Stuck(Exception):
    """The shell did not come back within a time-out; the document cannot go on."""


class Shell:
    """One bash, fed the blocks on its standard input as if pasted, with job control so that a
    server runs in a process group of its own. Each block's output goes to files of its own."""

    def __init__(self, root, environment):
        self.count = 0
        with open(f"{WORK}/shell.out", "w") as out:
            self.process = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE, cwd=root,
                                            env=environment, stdout=out, stderr=subprocess.STDOUT, text=True)
        self.send("set -m\n")

    def send(self, text):
        try:
            self.process.stdin.write(text)
            self.process.stdin.flush()
        except BrokenPipeError:
            raise Stuck(self.ended())

    def ended(self):
        with open(f"{WORK}/shell.out", errors="replace") as out:
            return f"the shell ended with status {self.process.wait()}:\n{out.read()}"

    def files(self):
        self.count += 1
        return f"{WORK}/{self.count}"

    def await_file(self, path, timeout):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if self.process.poll() is not None:
                raise Stuck(self.ended())
            if time.monotonic() > deadline:
                raise Stuck(f"no answer within {timeout:.0f} s")
            time.sleep(0.05)
        with open(path) as file:
            return file.read()

    @staticmethod
    def result(files):
        def read(suffix):
            try:
                with open(files + suffix, errors="replace") as file:
                    return file.read()
            except FileNotFoundError:
                return ""
        return read(".out"), read(".err"), read(".failed").split()

    def run(self, text, timeout, trap=True):
        """(exit status, stdout, stderr, statuses of the commands that failed)."""
        files = self.files()
        if trap:
            self.send(f"trap 'echo $? >>{files}.failed' ERR\n")
        self.send(f"{{\n{text}\n}} >{files}.out 2>{files}.err </dev/null\n"
                  f"echo $? >{files}.tmp; trap - ERR; mv {files}.tmp {files}.status\n")
        status = int(self.await_file(files + ".status", timeout))
        return (status, *self.result(files))

    def start(self, text):
        """The process group of a block run in the background, and its files."""
        files = self.files()
        self.send(f"set -E; trap 'echo $? >>{files}.failed' ERR\n"
                  f"{{\n{text}\n}} >{files}.out 2>{files}.err </dev/null &\n"
                  f"echo $! >{files}.tmp; set +E; trap - ERR; mv {files}.tmp {files}.pid\n")
        return int(self.await_file(files + ".pid", RUN_TIMEOUT)), files

    def stop(self, group, files, signal_number):
        """Signals a block run in the background: SIGTERM to its gateway as `kill <pid>` does (the
        shell running the block would die of it itself), another signal to its process group, as
        Ctrl-C does; its exit status, out, err and failed commands."""
        receivers = gateways_of(group) if signal_number == signal.SIGTERM else []
        try:
            for pid in receivers or [-group]:
                os.kill(pid, signal_number)
        except ProcessLookupError:
            pass  # it ended by itself: its status tells how
        self.send(f"wait {group}; echo $? >{files}.tmp; mv {files}.tmp {files}.status\n")
        try:
            status = int(self.await_file(files + ".status", SERVER_STOP_TIMEOUT))
        except Stuck:
            raise Stuck(f"it did not end within {SERVER_STOP_TIMEOUT:.0f} s of {signal.Signals(signal_number).name}")
        return (status, *self.result(files))


class Document:
    """One document's blocks, run in order; failures are collected, skipped blocks listed."""

    def __init__(self, root, build, name):
        self.root, self.build, self.name = root, build, name
        self.failures, self.skipped = [], []
        self.server = None  # (where, how, group, files)
        self.last_output = None
        # An operator's shell: the settings of the build scripts that CI or a caller may have set
        # would have run.sh configure the build otherwise, or another folder.
        environment = {key: value for key, value in os.environ.items() if key not in ("CI", "BUILD_DIR", "JOBS")}
        self.shell = Shell(root, environment)

    def say(self, where, text):
        print(f"{where}: {text}", flush=True)

    def fail(self, where, text):
        self.failures.append(f"{where}: {text}")
        self.say(where, "FAILED: " + text)

    def run(self):
        with open(os.path.join(self.root, self.name)) as file:
            found = blocks_of(file.read())
        where = self.name
        try:
            for line, text in found:
                where = f"{self.name}:{line}"
                how = next((how for how in BLOCKS if re.match(how.pattern, text)), None)
                if how is None:
                    self.fail(where, "a block this test does not know; add it to BLOCKS with how to run it:\n" + text)
                    continue
                if how.kind not in SERVED:
                    self.stop_server()
                self.block(where, how, text)
            self.stop_server()
        except Stuck as stuck:
            self.fail(where, f"{stuck}; the rest of {self.name} is not run")
            kill_everything()

    def block(self, where, how, text):
        started = time.monotonic()
        first = text.split("\n", 1)[0]
        if how.kind == SKIP:
            self.skipped.append(f"{where} {first}: {how.detail}")
            self.say(where, f"skipped ({how.detail})")
        elif how.kind == FILE:
            self.check_file(where, text, how.detail)
        elif how.kind == OUTPUT:
            self.check_output(where, text)
        elif how.kind == SERVER:
            self.start_server(where, how, text)
        elif how.kind == ERRORS:
            wrong = []
            for command in commands_of(text):
                status, out, err, _ = self.shell.run(command, RUN_TIMEOUT, trap=False)
                # A block may show the status itself (`; echo "status $?"`) rather than end with it.
                shown = re.findall(r"^status (\d+)$", out, re.MULTILINE)
                status = int(shown[-1]) if shown else status
                lines = err.splitlines()
                errors = [line for line in lines if line.startswith("error: ")]
                warnings = [line for line in lines if line.startswith("warning: ")]
                if status != 1 or len(errors) != 1 or len(errors) + len(warnings) != len(lines):
                    wrong.append(f"{command}: status {status}, standard error:\n{err}")
            if wrong:
                self.fail(where, "a start-up error is not status 1 with one 'error: ' line and no other but "
                                 "warnings:\n" + "\n".join(wrong))
            else:
                self.say(where, f"errors: status 1 and one 'error: ' line each ({time.monotonic() - started:.1f} s)")
        else:
            self.run_block(where, how, text)

    def run_block(self, where, how, text):
        started = time.monotonic()
        detail = how.detail or {}
        commands = commands_of(text)
        if "commands" in detail:
            text = "\n".join(commands[:detail["commands"]])
            self.skipped.append(f"{where} {commands[detail['commands']]} and on: {detail['rest']}")
        if "instead" in detail:
            self.skipped.append(f"{where} {commands[0]} and on: {detail['why']}; '{detail['instead']}' run in their "
                                "place")
            text = detail["instead"]
            commands = [text]
        timeout = CLIENT_TIMEOUT * len(commands) if how.kind in (CLIENTS, REFUSED) else RUN_TIMEOUT
        status, out, err, failed = self.shell.run(text, timeout, trap=how.kind != REFUSED)
        self.last_output = out + err
        shown = f"status {status}, failed commands' statuses {failed}, output:\n{out}{err}"
        if how.kind == REFUSED:
            if status != 1 or "all steps succeeded" in out:
                self.fail(where, shown)
        elif status != 0 or failed:
            self.fail(where, shown)
        elif how.kind == CLIENTS and out.count("all steps succeeded\n") != len(commands):
            self.fail(where, f"{len(commands)} clients, not all reported every step succeeded:\n{out}{err}")
        else:
            self.say(where, f"{how.kind}: ok ({time.monotonic() - started:.1f} s)")
            if "installed" in detail:
                self.check_installed(where, detail["installed"])
            if detail.get("gateways_end"):
                self.check_gateways_end(where)

    def start_server(self, where, how, text):
        detail = how.detail
        why_not = detail.get("unless", lambda root, build: None)(self.root, self.build)
        if why_not:
            self.skipped.append(f"{where} {text}: {why_not}; '{detail['instead']}' served in its place")
            self.say(where, f"not run as written ({why_not}); in its place: {detail['instead']}")
            text = detail["instead"]
        started = time.monotonic()
        group, files = self.shell.start(text)
        deadline = started + detail.get("start_timeout", SERVER_START_TIMEOUT)
        while not set(detail["ports"]) <= listening_ports():
            if not running(group) or time.monotonic() > deadline:
                status, out, err, _ = self.shell.stop(group, files, signal.SIGKILL)
                self.fail(where, f"it did not listen on {detail['ports']} (status {status}):\n{out}{err}")
                return
            time.sleep(0.1)
        self.say(where, f"server: listening on {detail['ports']} after {time.monotonic() - started:.1f} s")
        self.server = (where, how, group, files)

    def stop_server(self):
        if not self.server:
            return
        where, how, group, files = self.server
        self.server = None
        name = signal.Signals(how.detail["signal"]).name
        status, out, err, failed = self.shell.stop(group, files, how.detail["signal"])
        if status != 0 or failed:
            self.fail(where, f"after {name}: status {status}, failed commands' statuses {failed}, output:\n{out}{err}")
            return
        written = how.detail.get("writes")
        if written and not (os.path.isfile(written) and os.path.getsize(written) > 0):
            self.fail(where, f"{written} was not written")
            return
        self.say(where, f"server: {name} ended it with status 0" + (f"; it wrote {written}" if written else ""))

    def check_file(self, where, text, path):
        with open(os.path.join(self.root, path)) as file:
            kept = "\n".join(line.rstrip() for line in file if not re.match(r"\s*(#|//)", line)).strip("\n")
        if "\n".join(line.rstrip() for line in text.split("\n")) != kept:
            self.fail(where, f"the block is not {path} without its comments, which reads:\n{kept}")
        else:
            self.say(where, f"the text of {path}")

    def check_output(self, where, text):
        shown = set(self.last_output.splitlines()) if self.last_output is not None else set()
        missing = [line for line in text.split("\n") if line.strip() and line not in shown]
        if self.last_output is None or missing:
            self.fail(where, "output shown that the command before it does not print:\n" + "\n".join(missing) +
                      "\nit printed:\n" + (self.last_output or ""))
        else:
            self.say(where, "output as the command before it printed")

    def check_gateways_end(self, where):
        """No gateway runs on, within the stop's time-out; ended ones stay as zombies of this process,
        the first of the namespace, which reaps none (its subprocesses reap their own)."""
        deadline = time.monotonic() + SERVER_STOP_TIMEOUT
        while any(running(pid) for pid in gateways()) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = [pid for pid in gateways() if running(pid)]
        if left:
            self.fail(where, f"gateways still run after the block: {left}")
        else:
            self.say(where, "no gateway runs on")

    def check_installed(self, where, prefix):
        """The installed tree on its own: its gateway starts its own model host for its client."""
        gateway = os.path.join(prefix, "bin", "velmosdksrv")
        shown = subprocess.run([gateway, "--help"], capture_output=True, text=True, timeout=RUN_TIMEOUT)
        if shown.returncode != 0:
            self.fail(where, f"{gateway} --help: status {shown.returncode}\n{shown.stderr}")
            return
        server = subprocess.Popen([gateway, "-c", "examples/velmosdksrv.cfg"], cwd=self.root, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + SERVER_START_TIMEOUT
            while 7321 not in listening_ports() and server.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            client = subprocess.run([os.path.join(prefix, "bin", "velmo_client"),
                                     "tcp://127.0.0.1:7321/model"], capture_output=True, text=True,
                                    timeout=CLIENT_TIMEOUT)
            server.terminate()
            out = server.communicate(timeout=SERVER_STOP_TIMEOUT)[0]
        finally:
            server.kill()
        if client.returncode != 0 or "all steps succeeded\n" not in client.stdout or server.returncode != 0:
            self.fail(where, f"the installed gateway (status {server.returncode} after SIGTERM):\n{out}\n"
                             f"its client (status {client.returncode}):\n{client.stdout}{client.stderr}")
        else:
            self.say(where, f"installed: {gateway} served a client, SIGTERM ended it with status 0")


def isolate(root, build):
    """A fresh /tmp and /opt for this namespace, the source and build folders still at their paths
    when they lie under either, the machine's gateway configuration hidden, loopback up."""
    held = {path: os.open(path, os.O_PATH | os.O_DIRECTORY) for path in (root, build)}
    for folder, mode in (("/tmp", "1777"), ("/opt", "0755")):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode={mode}", "tmpfs", folder], check=True)
    for path, descriptor in held.items():
        try:
            same = os.path.samestat(os.stat(path), os.fstat(descriptor))
        except FileNotFoundError:
            same = False
        if not same:
            os.makedirs(path, exist_ok=True)
            # The system call itself: mount(8) would resolve the descriptor's link to the path it
            # names, which is now the empty folder.
            if LIBC.mount(f"/proc/self/fd/{descriptor}".encode(), path.encode(), None, MS_BIND | MS_REC, None):
                raise OSError(ctypes.get_errno(), f"cannot bind {path} again")
        os.close(descriptor)
    os.makedirs(WORK)
    if os.path.exists("/etc/velmosdksrv.cfg"):
        # The documents' gateways without -c would read it; a machine following them has none.
        open(f"{WORK}/empty.cfg", "w").close()
        subprocess.run(["mount", "--bind", f"{WORK}/empty.cfg", "/etc/velmosdksrv.cfg"], check=True)
    subprocess.run([shutil.which("ip") or "/usr/sbin/ip", "link", "set", "lo", "up"], check=True)


def linked_root(root, build):
    """A repository root whose build/ is the build under test: the root itself when it is, else a
    folder of links to the root's entries beside a link build/ to the build under test."""
    if os.path.realpath(os.path.join(root, "build")) == os.path.realpath(build):
        return root
    os.makedirs(LINKED_ROOT)
    for entry in os.listdir(root):
        if entry != "build":
            os.symlink(os.path.join(root, entry), os.path.join(LINKED_ROOT, entry))
    os.symlink(build, os.path.join(LINKED_ROOT, "build"))
    return LINKED_ROOT


def inside(root, build, name):
    """Runs one document in the namespaces made for it (this process is their first)."""
    isolate(root, build)
    started = time.monotonic()
    document = Document(linked_root(root, build), build, name)
    document.run()
    print(f"== {name}: {time.monotonic() - started:.1f} s, {len(document.failures)} failed")
    for skipped in document.skipped:
        print(f"   not run: {skipped}")
    for failure in document.failures:
        print(f"   FAILED {failure}")
    return 1 if document.failures else 0


def namespaces():
    """unshare's options: network, mount and process namespaces; as another user than root, a user
    namespace in which it is root."""
    options = ["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if os.geteuid() != 0:
        options[1:1] = ["--user", "--map-root-user"]
    return options


def main():
    if sys.argv[1] == "--inside":
        sys.exit(inside(*sys.argv[2:5]))
    root, build = (os.path.realpath(arg) for arg in sys.argv[1:3])
    probe = subprocess.run([*namespaces(), "true"], capture_output=True, text=True, timeout=RUN_TIMEOUT)
    if probe.returncode != 0:
        print("cannot make the namespaces the documents' commands run in (network, mount, process; "
              f"root or user namespaces needed): {probe.stderr.strip()}")
        sys.exit(1)
    failed = 0
    for name in DOCUMENTS:
        try:
            failed += subprocess.run([*namespaces(), sys.executable, os.path.abspath(__file__), "--inside", root,
                                      build, name], timeout=DOCUMENT_TIMEOUT).returncode != 0
        except subprocess.TimeoutExpired:
            print(f"== {name}: not done within {DOCUMENT_TIMEOUT:.0f} s")
            failed += 1
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
