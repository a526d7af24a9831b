#!/usr/bin/python3
"""An independent WebSocket client for the channel tests (Debian's python3-websockets).

Connects to the URI, sends a text message first with --text, then one binary message of --send
pattern bytes, reads binary messages until --expect bytes have arrived and closes with status
1000. Prints "SIZES <payload sizes>", "INTACT yes|no" and "CLOSED <code>", or "ERROR <text>"
and exits 1. --cafile verifies a "wss" server against that root.
"""
import argparse
import asyncio
import ssl
import sys

import websockets


def pattern(size):
    return bytes((i * 31 + i // 256) & 0xFF for i in range(size))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("uri")
    parser.add_argument("--send", type=int, default=0)
    parser.add_argument("--expect", type=int, default=0)
    parser.add_argument("--text", action="store_true")
    parser.add_argument("--cafile")
    args = parser.parse_args()
    context = None
    if args.cafile:
        context = ssl.create_default_context(cafile=args.cafile)
    connection = await asyncio.wait_for(
        websockets.connect(args.uri, ssl=context, max_size=None, compression=None), 10)
    if args.text:
        await connection.send("this text is dropped")
    if args.send:
        await connection.send(pattern(args.send))
    received = bytearray()
    sizes = []
    while len(received) < args.expect:
        message = await asyncio.wait_for(connection.recv(), 10)
        if isinstance(message, str):
            continue
        sizes.append(len(message))
        received += message
    print("SIZES", ",".join(str(size) for size in sizes))
    print("INTACT", "yes" if bytes(received) == pattern(args.expect) else "no")
    await asyncio.wait_for(connection.close(), 10)
    print("CLOSED", connection.close_code, flush=True)


try:
    asyncio.run(main())
except Exception as error:  # the test reads the reason
    print("ERROR", repr(error), flush=True)
    sys.exit(1)
