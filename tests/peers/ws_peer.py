#!/usr/bin/python3
"""Local stand-in for the gateway's login web socket, on loopback only.

At start it makes a throwaway CA and a server certificate for "localhost" (as https_peer.py does),
serves wss on 127.0.0.1 at a port chosen by the kernel and prints {"wss_port": ..} on one line.

What it does once the client's first message has arrived comes from a script file, read again on
every connection: a JSON object with
  action   "answer" (send "answer" as one text message), "close" (close without answering),
           "binary" (send "answer" as a binary message), "garbage" (send "text" as is)
  answer   the JSON value sent back
  text     the raw text of a "garbage" reply
  ping     send a ping before the reply
Every connection is logged as one JSON line: the request path and the first message received.
"""

import argparse
import asyncio
import json
import os
import shutil
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_peer import drop_secrets, make_pki  # noqa: E402

import websockets  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    make_pki(args.dir)
    script_path = os.path.join(args.dir, "script.json")
    log_path = os.path.join(args.dir, "requests.jsonl")

    async def handler(ws, path=None):
        try:
            first = await ws.recv()
        except websockets.ConnectionClosed:
            first = None
        with open(log_path, "a") as log:
            log.write(json.dumps({"path": ws.path, "message": first}) + "\n")
        try:
            with open(script_path) as f:
                plan = json.load(f)
        except FileNotFoundError:
            plan = {"action": "close"}
        if plan.get("ping"):
            await ws.ping()
        action = plan.get("action", "answer")
        if action == "answer":
            await ws.send(json.dumps(plan.get("answer")))
        elif action == "binary":
            await ws.send(json.dumps(plan.get("answer")).encode())
        elif action == "garbage":
            await ws.send(plan.get("text", "not json {"))
        await ws.close()

    async def serve():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.dir, "server.pem"),
                                os.path.join(args.dir, "server.key"))
        server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context)
        drop_secrets(args.dir)
        port = next(iter(server.sockets)).getsockname()[1]
        print(json.dumps({"wss_port": port}), flush=True)
        # Runs until the test ends it or closes its standard input.
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
        server.close()

    asyncio.run(serve())
    shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
