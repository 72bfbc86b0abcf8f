#!/usr/bin/python3
"""A loopback HTTP(S) server for the FLV reader's tests.

Serves the files of --root. Prints "PORT <n>" once it listens.
  --auth USER:PASSWORD   answer 401 (Basic) unless the request carries these
  --cert FILE --key FILE speak TLS with this certificate
  --stall-after N        send the first N bytes of a file, then nothing more (the connection stays open)
  --status CODE          answer every request with CODE and a small HTML body
  --redirect PATH=TARGET answer a request for PATH with 302 and Location TARGET (may be repeated)
  --hold MODE            misbehave from the first request on: "trickle" sends the answer (head and
                         file) one byte a second, "endless-head" sends header lines for ever, "silent"
                         reads the request and says nothing
"""
import argparse
import base64
import http.server
import os
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--auth")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--stall-after", type=int)
parser.add_argument("--status", type=int)
parser.add_argument("--redirect", action="append", default=[])
parser.add_argument("--hold", choices=["trickle", "endless-head", "silent"])
args = parser.parse_args()
redirects = dict(r.split("=", 1) for r in args.redirect)


def hold_for_ever():
    while True:
        time.sleep(3600)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *unused):
        pass

    def send_body(self, code, body, content_type):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if code == 401:
            self.send_header("WWW-Authenticate", 'Basic realm="castdeck test"')
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if args.hold == "silent":
            hold_for_ever()
        if args.hold == "endless-head":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            for n in range(1000000):
                self.wfile.write(b"X-Pad-%d: more\r\n" % n)
                self.wfile.flush()
                time.sleep(1)
        if self.path in redirects:
            self.send_response(302)
            self.send_header("Location", redirects[self.path])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        agent = self.headers.get("User-Agent", "")
        if agent != "Norvane Castdeck":
            self.send_body(400, b"unexpected agent " + agent.encode(), "text/plain")
            return
        if args.status:
            self.send_body(args.status, b"<html><body>not here</body></html>", "text/html")
            return
        if args.auth:
            expected = "Basic " + base64.b64encode(args.auth.encode()).decode()
            if self.headers.get("Authorization") != expected:
                self.send_body(401, b"<html><body>who are you?</body></html>", "text/html")
                return
        path = os.path.join(args.root, os.path.basename(self.path))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_body(404, b"missing", "text/plain")
            return
        if args.hold == "trickle":
            answer = b"HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: %d\r\n\r\n" % len(data)
            for byte in answer + data:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(1)
            return
        self.send_response(200)
        self.send_header("Content-Type", "video/x-flv")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if args.stall_after is not None:
            self.wfile.write(data[: args.stall_after])
            self.wfile.flush()
            hold_for_ever()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
