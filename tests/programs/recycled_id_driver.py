"""The inside of recycled_id_tests.py: runs as the first process of a new pid namespace
(unshare --pid --fork --mount-proc), where it can choose the next process's id through
/proc/sys/kernel/ns_last_pid. Prints what it saw as one JSON line.

recycled_id_driver.py sigchld|killed <gateway> <folder> <handshake as hex>

sigchld: the gateway's parent ignores SIGCHLD; its program ends by itself, and an unrelated process
in a session of its own asks for the program's id at once.
killed: the gateway is killed with SIGKILL while its program runs; once the program's group is
gone, an unrelated process in a session of its own takes the group's id.
Either way the unrelated process must outlive the gateway's grace for a group.
"""
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bounded_wait  # noqa: E402
from proc_stat import stat_fields  # noqa: E402

GRACE = 2.0
TIMEOUT = 20.0


def wait_until(predicate, timeout, interval=0.01):
    return bounded_wait.wait_until(predicate, timeout, interval)


def state_of(pid):
    """The process's state letter, or "" when there is no such process."""
    try:
        return stat_fields(pid)[0]
    except (OSError, IndexError):
        return ""


def members(group, zombies=False):
    """The processes of the group, zombies only when asked (a zombie keeps the group's id taken)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = stat_fields(entry)
            except OSError:
                continue
            if (zombies or fields[0] != "Z") and int(fields[2]) == group:
                found.append(int(entry))
    return found


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"SigIgn:\s+([0-9a-f]+)", status.read()).group(1), 16)


def listening_port(gateway):
    descriptor, text = gateway.stdout.fileno(), ""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if not select.select([descriptor], [], [], max(0.0, deadline - time.monotonic()))[0]:
            break
        chunk = os.read(descriptor, 65536)
        if not chunk:
            break
        text += chunk.decode(errors="replace")
        match = re.search(r"listening on 'tcp://[^:]+:(\d+)/?'", text)
        if match:
            return int(match.group(1))
    raise SystemExit("the gateway never said where it listens:\n" + text)


def recycle(pid):
    """An unrelated process in a session of its own, given pid if nothing holds it: its id."""
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(pid - 1))
    return subprocess.Popen(["setsid", "sleep", "30"], stdin=subprocess.DEVNULL)


def main():
    case, gateway_path, folder, request = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
    seen = {}
    ignore_chld = lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    if case == "killed":
        # As the namespace's first process, this one reaps the orphans: at once, as init does.
        ignore_chld()
    gateway = subprocess.Popen([gateway_path, "-l", "tcp://127.0.0.1:0/", "--logfile", "", "-r", "rules"],
                               cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               preexec_fn=ignore_chld if case == "sigchld" else None)
    other = None
    try:
        port = listening_port(gateway)
        seen["gateway_ignored"] = ignored_signals(gateway.pid)
        connection = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        connection.sendall(request)
        noted = os.path.join(folder, "program.pid")
        if not wait_until(lambda: os.path.exists(noted) and open(noted).read().endswith("\n"), TIMEOUT):
            raise SystemExit("the program never started")
        program = int(open(noted).read())
        seen["program_ignored"] = int(open(os.path.join(folder, "program.ignored")).read().split()[1], 16)
        if case == "sigchld":
            # Ended: unreaped (a zombie holds the id) or gone.
            wait_until(lambda: state_of(program) in ("Z", ""), TIMEOUT)
            seen["program_after_end"] = state_of(program) or "reaped"
        else:
            wait_until(lambda: len(members(program)) == 2, TIMEOUT)
            gateway.kill()
            began = time.monotonic()
            wait_until(lambda: not members(program, zombies=True) and state_of(program) == "", TIMEOUT,
                       interval=0.001)
            seen["group_ended_after_s"] = round(time.monotonic() - began, 3)
        other = recycle(program)
        if case == "killed":
            # The system may free the id a moment after the last of the group is gone from /proc:
            # asked again (a bounded number of times) until the unrelated process gets it.
            for _ in range(100):
                if other.pid == program:
                    break
                other.kill()
                other.wait()
                time.sleep(0.01)
                other = recycle(program)
        seen["took_the_id"] = other.pid == program
        time.sleep(GRACE + 1.5)
        seen["survived"] = state_of(other.pid) not in ("Z", "")
        connection.close()
    finally:
        for process in (other, gateway):
            if process is not None and process.poll() is None:
                process.kill()
    print(json.dumps(seen), flush=True)


if __name__ == "__main__":
    main()
