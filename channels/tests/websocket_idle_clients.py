#!/usr/bin/python3
"""Idle WebSocket clients for the channel tests (Debian's python3-websockets).

Opens COUNT connections to the URI one after another, completing each opening handshake, prints
"OPEN <count>" and then sends nothing (no pings either) until its standard input ends; then it
drops the connections. Prints "ERROR <text>" and exits 1 when a connection fails. --cafile
verifies a "wss" server against that root.
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("uri")
    parser.add_argument("count", type=int)
    parser.add_argument("--cafile")
    args = parser.parse_args()
    context = None
    if args.cafile:
        context = ssl.create_default_context(cafile=args.cafile)
    connections = []
    try:
        for _ in range(args.count):
            connections.append(await websockets.connect(args.uri, ssl=context, ping_interval=None,
                                                        close_timeout=1))
    except Exception as error:  # the test reads what went wrong
        print("ERROR %s" % error, flush=True)
        return 1
    print("OPEN %d" % len(connections), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for connection in connections:
        connection.transport.abort()
    return 0


sys.exit(asyncio.run(main()))
