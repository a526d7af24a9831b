#!/usr/bin/env python3
"""Splits the session starts a gateway answered in a time window into the started program's own
start and the gateway's rest, from the gateway's log.

    start-parts.py <gateway log> <since> <until>      (seconds since the epoch, as date +%s.%N)

For each access line in the window that says "accepted" for a started program ("process <pid> on
port <port>"), the program's own start is the time from the gateway's "About to spawn" line until
its "initiating connection" to that port on the same thread (the program listened then, found by the
gateway's probes); the rest is the access line's own time less that: the request's turn, the match,
the probes' last pause, the hand-over and the answer. Meant for starts one after another, as a
benchmark's probes make them. Prints one line: the count and the medians of the three."""
import datetime
import re
import statistics
import sys

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(\d{3}) (\S+) ")
CONNECT = re.compile(r"initiating connection to '[a-z]+://[^']*:(\d+)'")
# The gateway's own end of an access line: a resource a client chose, earlier on it, may read alike.
ACCESS = re.compile(r"on port (\d+)\): accepted '[^']*' in (\d+) ms$")


def seconds(match):
    moment = datetime.datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S")
    return moment.timestamp() + int(match.group(2)) / 1000


def main():
    log, since, until = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    spawned = {}  # thread -> the time of its latest spawn
    program_start = {}  # port -> the start in ms of the program that took a connection on it
    answered, own, rest = [], [], []
    with open(log, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            head = LINE.match(line)
            if not head:
                continue
            at, thread = seconds(head), head.group(3)
            if "About to spawn" in line:
                spawned[thread] = at
            elif (connect := CONNECT.search(line)) and thread in spawned:
                program_start[connect.group(1)] = (at - spawned.pop(thread)) * 1000
            elif (access := ACCESS.search(line)) and since <= at <= until:
                took = int(access.group(2))
                start = program_start.pop(access.group(1), None)
                if start is not None:
                    answered.append(took)
                    own.append(start)
                    rest.append(took - start)
    if not answered:
        print("no started program answered")
        return
    print(
        f"{len(answered)} answered in p50 {statistics.median(answered):.1f} ms: the program's own start "
        f"p50 {statistics.median(own):.1f} ms, the gateway's rest p50 {statistics.median(rest):.1f} ms"
    )


if __name__ == "__main__":
    main()
