#!/usr/bin/python3
"""Local stand-in for the API server and the artifact host, on loopback only.

At start it makes a throwaway CA and a server certificate for "localhost" with the openssl command
(plus a second CA that signs nothing, for "untrusted root" tests), then serves HTTPS and plain HTTP
on 127.0.0.1 ports chosen by the kernel and prints {"https_port": .., "http_port": ..} on one line.

Answers come from a script file, read again on every request: a JSON object mapping "METHOD /path"
(or "/path", or "*") to one answer:
  status       the status code (default 200)
  reason       the reason phrase (default: the standard one)
  headers      [[name, value], ...] or {name: value}, sent as they are
  body         text body (UTF-8), or body_hex for raw bytes; body_repeat repeats it
  length       "auto" (default: Content-Length of the body), "none" (end at close) or a literal
               Content-Length value
  chunked      send the body in chunks of chunk_size bytes, then trailers [[name, value], ...]
  hang         read the request and never answer
  interim      [[status, [[name, value], ...]], ...]: informational answers sent before this one
  stall_after  send the head and that many body bytes, then go silent
  cut_after    send the head and that many body bytes, then close the connection
  hold_until_file  the first hold_after body bytes (default 0) go as planned, then nothing until
               the file exists (the test's go-ahead), then the rest as planned
  trickle_ms   pause between chunks
  close        close the connection after the answer
  sequence     [answer, ...]: the n-th request to this key gets the n-th answer, the last one
               repeating (retry tests: 401 five times, 500 then 201)
Every request is appended to the log file as one JSON line: method, path, headers, body, port.
"""

import argparse
import http.server
import json
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import threading
import time

HANG_SECONDS = 3600


def make_pki(directory):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    for ca in ("ca", "other_ca"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN=zelk test {ca}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
                  "basicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


def drop_secrets(directory):
    """Keys and signing leftovers are not needed once the servers hold them; only the CA
    certificates stay, for SSL_CERT_FILE."""
    for name in ("ca.key", "other_ca.key", "server.key", "server.csr", "server.ext", "ca.srl"):
        try:
            os.remove(os.path.join(directory, name))
        except FileNotFoundError:
            pass


def pairs(fields):
    """Header fields given as [[name, value], ...] or as an object."""
    if not fields:
        return []
    return list(fields.items()) if isinstance(fields, dict) else fields


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelk-test-peer"

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "port": self.client_address[1],
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a") as log:
                log.write(json.dumps(record) + "\n")
        self.answer(self.lookup())

    def lookup(self):
        try:
            with open(self.server.script_path) as f:
                version = os.fstat(f.fileno()).st_mtime_ns
                script = json.load(f)
        except (OSError, ValueError):
            script, version = {}, 0
        path = self.path.split("?", 1)[0]
        for key in (f"{self.command} {path}", path, "*"):
            if key in script:
                plan = script[key]
                if "sequence" in plan:
                    with self.server.log_lock:
                        # A new script starts every sequence again.
                        seen = self.server.counters.get((version, key), 0)
                        self.server.counters[(version, key)] = seen + 1
                    steps = plan["sequence"]
                    return steps[min(seen, len(steps) - 1)]
                return plan
        return {"status": 404, "body": "{\"code\":\"NOT_FOUND\"}"}

    def answer(self, plan):
        if plan.get("hang"):
            time.sleep(HANG_SECONDS)
            return
        for status, fields in plan.get("interim", []):
            head = f"HTTP/1.1 {status} Informational\r\n"
            head += "".join(f"{k}: {v}\r\n" for k, v in pairs(fields))
            self.wfile.write(head.encode() + b"\r\n")
            self.wfile.flush()
        if "body_hex" in plan:
            body = bytes.fromhex(plan["body_hex"])
        else:
            body = plan.get("body", "").encode("utf-8")
        body *= plan.get("body_repeat", 1)
        status = plan.get("status", 200)
        if "reason" in plan:
            self.send_response(status, plan["reason"])
        else:
            self.send_response(status)
        for name, value in pairs(plan.get("headers")):
            self.send_header(name, value)
        chunked = plan.get("chunked", False)
        length = plan.get("length", "auto")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length == "auto":
            self.send_header("Content-Length", str(len(body)))
        elif length != "none":
            self.send_header("Content-Length", str(length))
        if plan.get("close") or (length == "none" and not chunked):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()

        stall_after = plan.get("stall_after")
        if stall_after is not None:
            self.wfile.write(body[:stall_after])
            self.wfile.flush()
            time.sleep(HANG_SECONDS)
            return
        cut_after = plan.get("cut_after")
        if cut_after is not None:
            self.wfile.write(body[:cut_after])
            self.wfile.flush()
            self.close_connection = True
            return
        trickle = plan.get("trickle_ms", 0) / 1000.0
        size = plan.get("chunk_size", 0) or len(body) or 1

        def send(part):
            for i in range(0, len(part), size):
                piece = part[i:i + size]
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
                if trickle:
                    time.sleep(trickle)

        hold = plan.get("hold_until_file")
        held = len(body) if hold is None else min(plan.get("hold_after", 0), len(body))
        send(body[:held])
        if hold is not None:
            while not os.path.exists(hold):
                time.sleep(0.01)
        send(body[held:])
        if chunked:
            trailers = "".join(f"{k}: {v}\r\n" for k, v in pairs(plan.get("trailers")))
            self.wfile.write(b"0\r\n" + trailers.encode() + b"\r\n")
            self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    make_pki(args.dir)

    log_lock = threading.Lock()
    counters = {}
    servers = []
    for tls in (True, False):
        server = Server(("127.0.0.1", 0), Handler)
        server.script_path = os.path.join(args.dir, "script.json")
        server.log_path = os.path.join(args.dir, "requests.jsonl")
        server.log_lock = log_lock
        server.counters = counters
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(args.dir, "server.pem"),
                                    os.path.join(args.dir, "server.key"))
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        servers.append(server)
        serve(server)
    drop_secrets(args.dir)
    print(json.dumps({"https_port": servers[0].server_address[1],
                      "http_port": servers[1].server_address[1]}), flush=True)
    # Runs until the test that started it ends it, or closes its standard input: also when the test
    # program died without cleaning up, so the directory is removed here too.
    sys.stdin.read()
    shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
