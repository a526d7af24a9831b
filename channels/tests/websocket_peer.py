#!/usr/bin/python3
"""An independent WebSocket peer for the channel tests (Debian's python3-websockets).

Listens on 127.0.0.1 with a port the system chooses, prints "PORT <n>" and serves until its
standard input ends: every message is echoed, or with --close N each connection is closed with
status N and the reason "close" as soon as it is open. --cert, --key and --password serve
TLS.
"""
import argparse
import asyncio
import ssl
import sys

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--password")
    parser.add_argument("--close", type=int, default=0)
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key, password=args.password)

    async def serve(connection, path=None):
        if args.close:
            await connection.close(code=args.close, reason="close")
            return
        async for message in connection:
            await connection.send(message)

    async with websockets.serve(serve, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        print("PORT", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
