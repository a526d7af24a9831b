"""What the programs' black-box tests share: the programs' paths, the gateway as a test starts it,
the test's own folder, what /proc tells of the processes, and a client's first bytes, WebSocket
frames and TLS.

Every run happens in a temporary folder of its own, listens on loopback with ports the system
picks, is bounded in time, and stops what it started.
"""
import functools
import json
import os
import re
import resource
import secrets
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bounded_wait import wait_until  # noqa: E402,F401
from proc_stat import process_ended, stat_fields  # noqa: E402

# The programs' paths, as the runner names them (use_programs); None until it has.
BIN = CLIENT = EXAMPLES = GATEWAY = HOST = None
STEP_TIMEOUT = 20.0
# A logger configuration that writes every INFO line to one file, {log}, never rolled (a flood or a
# benchmark writes more than the default rolling keeps); format it with log=<path>.
ONE_FILE_LOG_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="file" class="org.apache.log4j.FileAppender">
    <param name="File" value="{log}"/>
    <param name="Append" value="false"/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="%d{{yyyy-MM-dd HH:mm:ss,SSS}} %t [%p] {{%c}} %m%n"/>
    </layout>
  </appender>
  <root>
    <level value="info"/>
    <appender-ref ref="file"/>
  </root>
</log4j:configuration>
"""

# A shell command that notes the shell's blocked and ignored signals in "signals.<its pid>" of its
# working folder, as a started program began with them. It reads its own status with builtins: a
# command it forks (grep) could read it while the shell holds every signal blocked around that fork.
NOTE_SIGNALS = ('while IFS= read -r line; do case "$line" in SigIgn:*|SigBlk:*) echo "$line";; esac; '
                'done < /proc/$$/status > signals.$$; ')


def processor_set(text):
    """The processors a list such as "0,2-3" names, for os.sched_setaffinity."""
    chosen = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        chosen.update(range(int(first), int(last or first) + 1))
    return chosen


def use_programs(bin_folder, client, examples):
    """Names the programs under test: the folder of the gateway and the model host, the client, and
    the examples folder. The runner calls it before it imports the topics' modules, which take the
    paths as they import them (from programs_support import GATEWAY)."""
    global BIN, CLIENT, EXAMPLES, GATEWAY, HOST
    BIN, CLIENT, EXAMPLES = (os.path.realpath(path) for path in (bin_folder, client, examples))
    GATEWAY = os.path.join(BIN, "velmosdksrv")
    HOST = os.path.join(BIN, "q7rapihost")


def run(args, timeout=STEP_TIMEOUT, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def read(path):
    try:
        with open(path) as file:
            return file.read()
    except FileNotFoundError:
        return ""


def logged_port(log, scheme="tcp"):
    """The port of scheme that a gateway logging to the file log says it listens on, once it says so."""
    listening = re.compile(rf"listening on '{scheme}://[^:]+:(\d+)/?'")
    if not wait_until(lambda: listening.search(read(log)), STEP_TIMEOUT):
        raise AssertionError("the gateway never logged where it listens:\n" + read(log))
    return int(listening.search(read(log)).group(1))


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

    def __init__(self, folder, *args, descriptor_limit=None, program=None, prefix=(), preexec=None):
        """program: another path of the gateway's program file (GATEWAY by default); prefix: a command
        that runs the gateway in its place (nohup, taskset), as an operator's would; preexec: what
        the gateway's process does before it runs the program."""
        self.lines = []
        def limit():
            # One number limits both; a pair is (soft, hard).
            if isinstance(descriptor_limit, tuple):
                resource.setrlimit(resource.RLIMIT_NOFILE, descriptor_limit)
            elif descriptor_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
            if preexec:
                preexec()
        self.process = subprocess.Popen([*prefix, program or GATEWAY, *args], cwd=folder, stdout=subprocess.PIPE,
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

    def gateway(self, *args, program=None):
        """A gateway on a free loopback port, logging to the console, with a pid file of the test's."""
        gateway = Gateway(self.folder, "-l", "tcp://127.0.0.1:0/", "--logfile", "", "-p", self.path("gw.pid"), *args,
                          program=program)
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


def client(uri, encoding, options="", timeout=STEP_TIMEOUT):
    return run([CLIENT, uri, "--encoding", encoding, "--options", options], timeout=timeout)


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


def listen_options(certificate, key, phrase):
    return f"CertificateFile={certificate};PrivateKeyFile={key};PrivatePassword={phrase}"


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


def connect(port, source=None):
    """A connection to the gateway on loopback port, from the address source when given (any of
    127.0.0.0/8 is local)."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT,
                                          source_address=(source, 0) if source else None)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\0" * 8)
    return connection


def upgrade_to_websocket(connection, resource, read_ahead=False):
    """Sends the WebSocket upgrade for resource on connection and reads the server's response head;
    returns it (empty or cut when the connection ended first). With read_ahead it reads in large
    pieces, which may take what follows the head too: for a client that sends before it reads again,
    and for which a read a byte at a time costs too much (a flood's, whose pace changes what the
    gateway does)."""
    connection.sendall(f"GET /{resource} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        # Unless reading ahead, one byte at a time: what follows the head is the first frame, for the
        # caller.
        chunk = connection.recv(4096 if read_ahead else 1)
        if not chunk:
            break
        head += chunk
    return head


def websocket_frame(payload, opcode=0x2):
    """payload as one masked frame (binary unless opcode says otherwise: 0x8 a close), as a client
    sends it (shorter than 126 bytes)."""
    mask = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


# A client's close frame, status 1000.
WEBSOCKET_CLOSE = websocket_frame(b"\x03\xe8", opcode=0x8)


def websocket_answer(connection, timeout=STEP_TIMEOUT):
    """The payload of the first frame the gateway sends after the upgrade, or what came before the end."""
    connection.settimeout(timeout)
    received = b""
    try:
        while True:
            if len(received) >= 2 and len(received) >= 2 + (received[1] & 0x7F):
                return received[2:2 + (received[1] & 0x7F)].decode(errors="replace")
            chunk = connection.recv(4096)
            if not chunk:
                return received.decode(errors="replace")
            received += chunk
    except OSError:
        return received.decode(errors="replace")


def websocket_frames(data):
    """The (opcode, payload) of each whole frame the gateway sent in data (unmasked, shorter than
    126 bytes each), in order."""
    frames = []
    while len(data) >= 2 and len(data) >= 2 + (data[1] & 0x7F):
        length = data[1] & 0x7F
        frames.append((data[0] & 0x0F, data[2:2 + length]))
        data = data[2 + length:]
    return frames


@functools.lru_cache(maxsize=None)
def client_context(certificate, version=None):
    """A TLS client context that trusts certificate alone, of that version only when one is given.
    Made once for each pair, as a client that connects again and again does: not to be changed."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(certificate)
    if version:
        context.minimum_version = context.maximum_version = version
    return context


class HalfClosingClient:
    """A client of the gateway on port that can end its sending and go on reading: over plain TCP
    with the end of its stream; over TLS (given the certificate it trusts alone, and the version)
    also with a close notification alone. Python's own TLS socket can do neither (unwrap waits for
    the peer's notification, shutdown drops TLS), so the TLS runs over memory and the socket is
    driven here. It connects from source when given; with nodelay each send is its own write at
    once (Nagle's rule off), as a client that sends at once does. Every read waits STEP_TIMEOUT at
    most."""

    def __init__(self, port, certificate=None, version=None, *, source=None, nodelay=False):
        self.connection = connect(port, source)
        if nodelay:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tls = None
        if certificate:
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = client_context(certificate, version).wrap_bio(self.incoming, self.outgoing,
                                                                     server_hostname="127.0.0.1")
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
        if self.tls:
            self._step(lambda: self.tls.write(data))
        else:
            self.connection.sendall(data)

    # A socket's calls, so that what speaks over a socket speaks over this client too.
    sendall = send

    def settimeout(self, timeout):
        self.connection.settimeout(timeout)

    def recv(self, size):
        """Up to size bytes the gateway sent; b"" at its end (over TLS, its close notification)."""
        try:
            return self._step(lambda: self.tls.read(size)) if self.tls else self.connection.recv(size)
        except ssl.SSLZeroReturnError:
            return b""

    def end_sending(self, notify=False):
        """Ends the sending with a close notification alone (notify, over TLS), or with the end of
        the stream alone."""
        if notify:
            try:
                self.tls.unwrap()  # sends the notification, then would wait for the gateway's
            except ssl.SSLWantReadError:
                pass
            self._flush()
        else:
            self.connection.shutdown(socket.SHUT_WR)

    def send_and_end(self, data, notify=False):
        """Sends data and ends the sending right behind it (as end_sending does), so that the gateway
        has both as it reads data: the socket is corked meanwhile, so both go in one segment."""
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        if self.tls:
            self.tls.write(data)  # kept in memory; a close notification goes in the same write
            if not notify:
                self._flush()
        else:
            self.connection.sendall(data)
        self.end_sending(notify)
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)

    def read_to_end(self):
        """What the gateway sends until its end (bytes), and whether that end was an orderly one: over
        TLS its close notification, over TCP the end of the stream."""
        self.connection.settimeout(STEP_TIMEOUT)
        received = b""
        while True:
            try:
                chunk = self._step(lambda: self.tls.read(65536)) if self.tls else self.connection.recv(65536)
            except ssl.SSLZeroReturnError:
                return received, True
            except (ssl.SSLError, OSError):
                return received, False
            if not chunk:
                return received, True
            received += chunk


# What the benchmark scripts share of a gateway they start themselves.

def free_port():
    """A port of 127.0.0.1 free now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def model_hosts(gateway):
    """The model hosts the gateway's process started that still run (as scripts/lib/sessions.sh)."""
    listed = subprocess.run(["ps", "--ppid", str(gateway), "-o", "pid=", "-o", "comm="],
                            capture_output=True, text=True).stdout.split("\n")
    return [line.split()[0] for line in listed if line.split()[1:] == ["q7rapihost"]]


def hosts_left_after(gateway, grace):
    """The model hosts of the gateway's process still running once they have had grace seconds to end."""
    until = time.monotonic() + grace
    left = model_hosts(gateway)
    while left and time.monotonic() < until:
        time.sleep(0.2)
        left = model_hosts(gateway)
    return left


def stop_gateway(process):
    """Stops a gateway started in a process group of its own: SIGTERM, then its whole group killed
    should it not have ended within 30 s."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(30)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
