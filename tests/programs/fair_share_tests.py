"""The gateway's waiting places shared by client address: a few addresses that keep many requests open
cannot lock another address out; what one client address is (an IPv6 network of a prefix length)."""
import json
import os
import selectors
import threading

from programs_support import BIN, STEP_TIMEOUT, wait_until, answer_of, connect, handshake, run, Folder, GATEWAY


def refusal(text):
    return json.dumps({"error": {"code": 400, "message": text}, "zerb": "1.5"}, separators=(",", ":"))


FROM_ONE_ADDRESS = refusal("too many requests from one address")
ALL_WAITING = refusal("too many requests waiting for a start")
# What the delayed listener's start answers: it listens and closes what it accepts, so the hand-off
# fails; only a start gives this answer.
STARTED = refusal("Unable to connect to process")


class Flood:
    """A client address that keeps count requests for resource open in loops (ask, read the answer,
    leave), on a thread of its own, until stopped; it counts the answers it reads by their text."""

    def __init__(self, source, port, resource, count):
        self.source, self.port, self.resource, self.count = source, port, resource, count
        self.answers = {}
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def seen(self, answer):
        with self._lock:
            return self.answers.get(answer, 0)

    def stop(self):
        self._stopping.set()
        self._thread.join(STEP_TIMEOUT)

    def _ask(self, selector):
        connection = connect(self.port, self.source)
        connection.sendall(handshake(self.resource))
        connection.setblocking(False)
        selector.register(connection, selectors.EVENT_READ, bytearray())

    def _run(self):
        with selectors.DefaultSelector() as selector:
            try:
                for _ in range(self.count):
                    self._ask(selector)
                while not self._stopping.is_set():
                    for key, _ in selector.select(timeout=0.1):
                        connection, received = key.fileobj, key.data
                        try:
                            chunk = connection.recv(4096)
                        except OSError:
                            chunk = b""
                        received += chunk
                        if chunk and not received.endswith(b"}"):
                            continue
                        selector.unregister(connection)
                        connection.close()
                        with self._lock:
                            answer = received.decode(errors="replace")
                            self.answers[answer] = self.answers.get(answer, 0) + 1
                        if not self._stopping.is_set():
                            self._ask(selector)
            finally:
                for key in list(selector.get_map().values()):
                    key.fileobj.close()


class FairShareTest(Folder):
    def delayed_listener_rule(self, name):
        listener = os.environ.get("VELMO_DELAYED_LISTENER") or os.path.join(
            os.path.dirname(BIN), "tests", "helpers", "velmo_delayed_listener")
        self.write(f"rules/{name}.rule", json.dumps({
            "Name": name, "Match": {"Resource": f"/?{name}"},
            "Action": {"Type": "CreateProcess", "Options": {"Arguments": [listener, "-", "0", "${ListenPort}"]}}}))

    def test_three_addresses_that_keep_more_requests_than_the_waiting_places_leave_a_fourth_served(self):
        """Two starts at once, so that 127.0.0.2, .3 and .4, each keeping 120 requests open in loops
        (fewer than the 128 an address may hold), keep every one of the 256 waiting places taken, about
        a third each: a request of theirs that finds them all taken takes a place only from an address
        holding two more than its own, and is otherwise told "too many requests waiting for a start".
        A client of 127.0.0.5 asking one request after another holds none, so it takes the place of the
        newest waiting request of an address holding the most whenever they are all taken: every one
        of its requests gets a start (a start's answer), none is refused."""
        self.delayed_listener_rule("flood")
        self.delayed_listener_rule("single")
        gateway = self.gateway("-r", self.path("rules"), "--max-starts", "2")
        port = gateway.port()
        gateway.drain()
        floods = [Flood(f"127.0.0.{host}", port, "flood", 120) for host in (2, 3, 4)]
        self.addCleanup(lambda: [flood.stop() for flood in floods])
        self.assertTrue(wait_until(lambda: sum(flood.seen(ALL_WAITING) for flood in floods) >= 3, 60),
                        [flood.answers for flood in floods])

        answers = []
        for _ in range(5):
            with connect(port, "127.0.0.5") as connection:
                connection.sendall(handshake("single"))
                answers.append(answer_of(connection))
        self.assertEqual([STARTED] * 5, answers, [flood.answers for flood in floods])
        for flood in floods:
            flood.stop()
            self.assertLessEqual(set(flood.answers), {STARTED, FROM_ONE_ADDRESS, ALL_WAITING}, flood.answers)
        self.assertEqual(0, gateway.interrupt()[0])

    def test_ipv6_prefix_length_is_set_and_named_when_out_of_range(self):
        """What one client address is for the shares: an IPv6 network of 64 bits unless the option or
        the key says otherwise; a value outside 1 to 128 ends the start naming the option."""
        config = self.write("gw.cfg", "ipv6-prefix-length=128\n")
        for args, bits in (([], 64), (["--ipv6-prefix-length", "48"], 48), (["-c", config], 128)):
            with self.subTest(args=args):
                gateway = self.gateway(*args)
                line = gateway.read_until("clients counted by address: .*")
                self.assertIsNotNone(line, "\n".join(gateway.lines))
                self.assertEqual(f"clients counted by address: each IPv4 address one, each IPv6 network of /{bits} one",
                                 line.group(0))
                self.assertEqual(0, gateway.interrupt()[0])
        wrong = self.write("wrong.cfg", "ipv6-prefix-length=200\n")
        for args, value in ((["--ipv6-prefix-length=0"], "0"), (["--ipv6-prefix-length", "129"], "129"),
                            (["--ipv6-prefix-length", "/64"], "/64"), (["-c", wrong], "200")):
            with self.subTest(args=args):
                result = run([GATEWAY, "--logfile", "", *args], cwd=self.folder)
                self.assertEqual((1, f"error: the option '--ipv6-prefix-length' must be a number from 1 to 128, "
                                     f"not '{value}'\n"), (result.returncode, result.stderr))
