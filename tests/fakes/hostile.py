#!/usr/bin/env python3
# A hostile HTTP server for tests: every request gets the answer of --mode,
# whatever its path. Echo modes quote the request's Authorization and
# x-amz-security-token headers back, as a careless proxy or server would.
# Prints its port first; --log appends one JSON line per request.
#
#   hang             read the request, answer nothing (until --hold seconds)
#   trickle          200 with a large Content-Length, then one byte a second
#   reason-echo      --status with a reason phrase of --size bytes quoting
#                    the request's credentials
#   s3-error-echo    --status with an S3 XML error whose Message quotes them
#                    and is --size bytes long
#   cred-code-echo   200 with a credential document whose Code quotes them
#   next             a NetBox page with one entry whose "next" is --next
#                    ({port}: ours); an empty --next ends the list
#   redirect         302 to --next
#   unused-member    a NetBox page with an unused member of --size bytes
#   big-body         200 with a JSON page padded to --size bytes, sent in
#                    pieces (reading it all takes memory on the client)
import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from netbox import serve

ARGS = None
LOCK = threading.Lock()
ENTRY = {"name": "h1", "device_type": {"model": "M"}, "platform": {"name": "M"}, "site": {"name": "S"},
         "primary_ip": {"address": "192.0.2.1/24"}, "custom_fields": {"Alerts": True}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def echo(self):
        return "auth=%s token=%s" % (self.headers.get("Authorization", ""),
                                     self.headers.get("x-amz-security-token", ""))

    def record(self):
        if ARGS.log:
            with LOCK, open(ARGS.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "auth": self.headers.get("Authorization") is not None}) + "\n")

    def answer(self, status, body, reason=None, ctype="application/json"):
        self.send_response(status, reason)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        self.record()
        m = ARGS.mode
        if m == "hang":
            time.sleep(ARGS.hold)
            self.close_connection = True
            return
        if m == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            for _ in range(int(ARGS.hold)):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(1)
            self.close_connection = True
            return
        if m == "reason-echo":
            reason = (self.echo() + " ") * (ARGS.size // 40 + 1)
            return self.answer(ARGS.status, b"{}", reason[:ARGS.size])
        if m == "s3-error-echo":
            msg = (self.echo() + " ") * (ARGS.size // 40 + 1)
            body = ("<Error><Code>InvalidRequest</Code><Message>%s</Message><RequestId>R1</RequestId></Error>"
                    % msg[:ARGS.size]).encode()
            return self.answer(ARGS.status, body, ctype="application/xml")
        if m == "cred-code-echo":
            code = (self.echo() + " ") * (ARGS.size // 40 + 1)
            return self.answer(200, json.dumps({"Code": code[:ARGS.size]}).encode())
        nxt = ARGS.next.replace("{port}", str(self.server.server_address[1]))
        if m == "next":
            return self.answer(200, json.dumps({"next": nxt or None, "results": [ENTRY]}).encode())
        if m == "redirect":
            self.send_response(302)
            self.send_header("Location", nxt)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if m in ("unused-member", "big-body"):
            head = b'{"results":[' + json.dumps(ENTRY).encode() + b'],"unused":"'
            tail = b'"}'
            pad = ARGS.size - len(head) - len(tail)
            self.send_response(200)
            self.send_header("Content-Length", str(len(head) + pad + len(tail)))
            self.end_headers()
            try:
                self.wfile.write(head)
                block = b"x" * (1 << 20)
                left = pad
                while left > 0:
                    self.wfile.write(block[:min(left, len(block))])
                    left -= len(block)
                self.wfile.write(tail)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return
        self.answer(404, b"{}")

    do_GET = do_POST = do_PUT = handle_any


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True)
    p.add_argument("--status", type=int, default=400)
    p.add_argument("--size", type=int, default=90000)
    p.add_argument("--hold", type=float, default=60)
    p.add_argument("--next", default="")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--log")
    ARGS = p.parse_args()

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    serve(server, ARGS.tls)

if __name__ == "__main__":
    main()
