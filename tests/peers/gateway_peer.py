#!/usr/bin/python3
"""Local stand-in for the gateway's message service, on loopback only, speaking RFC 6455 by hand
so that it can also misbehave.

At start it makes a throwaway CA and a server certificate for "localhost" (as https_peer.py does),
listens on 127.0.0.1 for wss and for plain ws on ports chosen by the kernel and prints
{"wss_port": .., "ws_port": ..} on one line.

What a connection gets comes from a script file, read again on every connection: a JSON object
mapping the request path (or "*") to a plan:
  upgrade   "ok" (default), "hang" (never answer), "close" (close at once), or a status number
  connection  the Connection field of the answer (default "Upgrade")
  after_token_on  the steps begin only once a connection on this path is open and has sent its
            token (the publish path: the daemon then has somewhere to put its answers)
  send      list of steps run once the first frame (the access token) has arrived:
              {"opcode": n, "payload_hex": "..", "fin": true, "repeat": n}
                                                                 one unmasked frame (n times, each
                                                                 written once the last has left;
                                                                 logs {"event": "sent"} after them)
              {"raw_hex": ".."}                                  bytes as they are
              {"close": code, "reason": ".."}                    a close frame
              {"wait_ms": n}                                     a pause
              {"wait_for_file": path}                            a pause until the file exists
                                                                 (the test's go-ahead)
              {"read_frames": n}                                 read and discard the next n
                                                                 frames, however long they take
              {"answer_pings": n}                                read frames (logging each) until
                                                                 n pings have come, answering each
                                                                 with a pong of its payload
              {"drop": true}                                     close the TCP connection
              {"flood": {"frames": n, "size": bytes}}            n binary frames of zeros, each
                                                                 written as soon as the last has
                                                                 left; logs {"event": "flooded"}
              {"fragments": {"count": n, "size": bytes}}         one binary message of n fragments
                                                                 of zeros that never ends (FIN
                                                                 clear on each), written at once
              {"pause_reading_ms": n}                            read nothing off the socket for
                                                                 n ms (the client's writes stall
                                                                 once the socket buffers are full)
              {"pause_reading_until_file": path}                 read nothing off the socket
                                                                 until the file exists (the test's
                                                                 go-ahead)
  count     only count the frames received after the first (logged every 0.2 s as "count", with
            the connection's number "conn")
  count_containing_hex  with count: count only the frames whose payload holds these bytes
  read_bytes_per_s  the frames after the steps are read no faster than this many bytes a second
            (their payloads counted), as a gateway on a slow path would: the client's writes go on,
            paced by the socket, and never stall for long; 0 reads nothing
  read_slowly_from_file  with read_bytes_per_s: read at once until this file exists (the test's
            go-ahead), at that pace from then on (looked at as each frame has been read)
  read_slowly_ms  with read_bytes_per_s: the pace lasts this long, then frames are read at once
  log_payloads_under  a frame whose payload has at least this many bytes is read at once all the
            same but logged without it ("payload_hex" empty): large frames in quick succession
            would take the log's writing, not the client, as their pace
Every request and every frame received is appended to the log as one JSON line:
  {"event": "request", "path", "headers"} and {"event": "frame", "path", "opcode", "fin",
  "payload_hex", "size"}; {"event": "closed", "path"} when the client's side ended. Frames and
  "sent" lines carry "time": the peer's monotonic clock in seconds as the frame was read or the
  last of the step's frames had been written.
"""

import argparse
import asyncio
import json
import os
import shutil
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_peer import drop_secrets, make_pki  # noqa: E402

REASONS = {101: "Switching Protocols", 200: "OK", 400: "Bad Request", 403: "Forbidden"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    make_pki(args.dir)
    script_path = os.path.join(args.dir, "script.json")
    log_path = os.path.join(args.dir, "requests.jsonl")

    def log(entry):
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def plan_for(path):
        try:
            with open(script_path) as f:
                script = json.load(f)
        except FileNotFoundError:
            script = {}
        return script.get(path) or script.get("*") or {}

    def frame(opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        return head + payload

    async def read_frame(reader, unmask_under=None):
        b0, b1 = await reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", await reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await reader.readexactly(8))[0]
        mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
        data = await reader.readexactly(n)
        if unmask_under is not None and n >= unmask_under:
            return bool(b0 & 0x80), b0 & 0x0F, bool(b1 & 0x80), b"", n
        if n and mask != b"\0\0\0\0":
            # One XOR over the whole payload as a number: a byte at a time is far too slow for
            # floods of large frames.
            keys = (mask * (n // 4 + 1))[:n]
            data = (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big")
        return bool(b0 & 0x80), b0 & 0x0F, bool(b1 & 0x80), bytes(data), n

    connections = 0  # upgraded connections so far, numbering each
    authenticated = {}  # by path: the open connections whose token has arrived

    async def handler(reader, writer):
        nonlocal connections
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
        path = target
        if "://" in target:
            rest = target.split("://", 1)[1]
            path = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        path = path.split("?", 1)[0]
        headers = [line.split(":", 1) for line in lines[1:] if ":" in line]
        headers = [[k.strip(), v.strip()] for k, v in headers]
        log({"event": "request", "path": path, "target": target, "headers": headers})
        plan = plan_for(path)
        upgrade = plan.get("upgrade", "ok")
        if upgrade == "hang":
            await asyncio.sleep(3600)
            return
        if upgrade == "close":
            writer.close()
            return
        status = 101 if upgrade == "ok" else int(upgrade)
        answer = f"HTTP/1.1 {status} {REASONS.get(status, 'Other')}\r\n"
        if status == 101:
            answer += f"Upgrade: websocket\r\nConnection: {plan.get('connection', 'Upgrade')}\r\n"
            answer += "Sec-WebSocket-Accept: not-checked\r\n"
        else:
            answer += "Content-Length: 0\r\n"
        writer.write((answer + "\r\n").encode())
        await writer.drain()
        if status != 101:
            writer.close()
            return
        count = 0
        counting = plan.get("count", False)
        needle = bytes.fromhex(plan.get("count_containing_hex", ""))
        connections += 1
        conn = connections

        async def report():
            while True:
                await asyncio.sleep(0.2)
                log({"event": "count", "path": path, "conn": conn, "count": count})

        reporter = None
        token = False
        try:
            fin, opcode, masked, data, size = await read_frame(reader)
            log({"event": "frame", "path": path, "opcode": opcode, "fin": fin, "masked": masked,
                 "payload_hex": data.hex(), "size": size, "time": time.monotonic()})
            token = True
            authenticated[path] = authenticated.get(path, 0) + 1
            while plan.get("after_token_on") and not authenticated.get(plan["after_token_on"]):
                await asyncio.sleep(0.01)
            for step in plan.get("send", []):
                if "wait_ms" in step:
                    await asyncio.sleep(step["wait_ms"] / 1000)
                elif "wait_for_file" in step:
                    while not os.path.exists(step["wait_for_file"]):
                        await asyncio.sleep(0.01)
                elif "read_frames" in step:
                    for _ in range(step["read_frames"]):
                        await read_frame(reader, 0)
                elif "answer_pings" in step:
                    answered = 0
                    while answered < step["answer_pings"]:
                        fin, opcode, masked, data, size = await read_frame(reader)
                        log({"event": "frame", "path": path, "opcode": opcode, "fin": fin,
                             "masked": masked, "payload_hex": data.hex(), "size": size,
                             "time": time.monotonic()})
                        if opcode == 9:
                            writer.write(frame(10, data))
                            answered += 1
                elif "raw_hex" in step:
                    writer.write(bytes.fromhex(step["raw_hex"]))
                elif "close" in step:
                    body = struct.pack(">H", step["close"]) + step.get("reason", "").encode()
                    writer.write(frame(8, body))
                elif step.get("drop"):
                    writer.close()
                    return
                elif "pause_reading_ms" in step:
                    writer.transport.pause_reading()
                    await asyncio.sleep(step["pause_reading_ms"] / 1000)
                    writer.transport.resume_reading()
                elif "pause_reading_until_file" in step:
                    writer.transport.pause_reading()
                    while not os.path.exists(step["pause_reading_until_file"]):
                        await asyncio.sleep(0.01)
                    writer.transport.resume_reading()
                elif "fragments" in step:
                    count = step["fragments"]["count"]
                    size = step["fragments"]["size"]
                    if count > 0:
                        writer.write(frame(2, bytes(size), False) +
                                     frame(0, bytes(size), False) * (count - 1))
                elif "flood" in step:
                    one = frame(2, bytes(step["flood"]["size"]))
                    for _ in range(step["flood"]["frames"]):
                        writer.write(one)
                        await writer.drain()
                    log({"event": "flooded", "path": path})
                else:
                    one = frame(step.get("opcode", 2), bytes.fromhex(step.get("payload_hex", "")),
                                step.get("fin", True))
                    repeat = step.get("repeat")
                    for _ in range(repeat or 1):
                        writer.write(one)
                        await writer.drain()
                    if repeat is not None:
                        log({"event": "sent", "path": path, "frames": repeat,
                             "time": time.monotonic()})
                await writer.drain()
            if counting:
                reporter = asyncio.ensure_future(report())
            unmask_under = None if counting else plan.get("log_payloads_under")
            rate = plan.get("read_bytes_per_s")
            slow_from = plan.get("read_slowly_from_file")
            slow_ms = plan.get("read_slowly_ms")
            paced_from = None  # when the pace began, and the bytes read since
            paced_bytes = 0
            paced = rate is not None
            while True:
                fin, opcode, masked, data, size = await read_frame(reader, unmask_under)
                if paced and paced_from is None and (not slow_from or os.path.exists(slow_from)):
                    paced_from = time.monotonic()
                if paced_from is not None and paced:
                    until = paced_from + slow_ms / 1000 if slow_ms is not None else None
                    if rate == 0:
                        writer.transport.pause_reading()
                        await asyncio.sleep(until - time.monotonic() if until else 3600)
                        writer.transport.resume_reading()
                        paced = False
                    else:
                        paced_bytes += size
                        ahead = paced_from + paced_bytes / rate - time.monotonic()
                        if until is not None:
                            ahead = min(ahead, until - time.monotonic())
                            paced = time.monotonic() < until
                        if ahead > 0:
                            await asyncio.sleep(ahead)
                if counting:
                    count += needle in data
                    continue
                log({"event": "frame", "path": path, "opcode": opcode, "fin": fin, "masked": masked,
                     "payload_hex": data.hex(), "size": size, "time": time.monotonic()})
                if opcode == 8:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            if token:
                authenticated[path] -= 1
            if reporter:
                reporter.cancel()
                log({"event": "count", "path": path, "conn": conn, "count": count})
            log({"event": "closed", "path": path})
            writer.close()

    async def serve():
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.dir, "server.pem"),
                                os.path.join(args.dir, "server.key"))
        tls = await asyncio.start_server(handler, "127.0.0.1", 0, ssl=context, limit=1 << 20)
        plain = await asyncio.start_server(handler, "127.0.0.1", 0, limit=1 << 20)
        drop_secrets(args.dir)
        print(json.dumps({"wss_port": tls.sockets[0].getsockname()[1],
                          "ws_port": plain.sockets[0].getsockname()[1]}), flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)
        tls.close()
        plain.close()

    asyncio.run(serve())
    shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
