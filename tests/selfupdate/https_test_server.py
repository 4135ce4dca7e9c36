#!/usr/bin/env python3
"""Loopback test server for the self-update transport.

Usage: https_test_server.py ROOT [CERT KEY]
Serves HTTPS with CERT/KEY (plain HTTP without them) on 127.0.0.1, prints the
port on the first line of stdout and serves until killed.
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse

ROOT = sys.argv[1]


def pattern(n):
    block = bytes(i % 251 for i in range(65536))
    while n > 0:
        piece = block[: min(n, len(block))]
        n -= len(piece)
        yield piece


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def body(self, status, data, length=True, extra=()):
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        head = parts[0] if parts else ""
        try:
            if head == "file":
                path = os.path.join(ROOT, *parts[1:])
                with open(path, "rb") as f:
                    data = f.read()
                self.body(200, data)
            elif head == "bytes":
                n = int(q.get("n", "0"))
                self.send_response(200)
                if q.get("nolen") is None:
                    self.send_header("Content-Length", str(n))
                self.end_headers()
                for piece in pattern(n):
                    self.wfile.write(piece)
            elif head == "trickle":
                # 20 bytes every 0.5 s for `secs` seconds.
                steps = int(float(q.get("secs", "1")) * 2)
                self.send_response(200)
                self.send_header("Content-Length", str(20 * steps))
                self.end_headers()
                for _ in range(steps):
                    self.wfile.write(b"t" * 20)
                    self.wfile.flush()
                    time.sleep(0.5)
            elif head == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "200")
                self.end_headers()
                self.wfile.write(b"s" * 100)
                self.wfile.flush()
                time.sleep(float(q.get("secs", "3")))
                self.wfile.write(b"s" * 100)
            elif head == "redirect":
                n = int(parts[1])
                if n > 0 and "abs" in q:
                    # An absolute https Location on the same server.
                    target = "https://%s/redirect/%d?abs=1" % (self.headers["Host"], n - 1)
                    self.body(302, b"redirect body", extra=[("Location", target)])
                elif n > 0:
                    self.body(302, b"redirect body", extra=[("Location", "/redirect/%d" % (n - 1))])
                else:
                    self.body(200, b"arrived")
            elif head == "tohttp":
                self.body(302, b"", extra=[("Location", "http://127.0.0.1:%s/bytes?n=10" % q["port"])])
            elif head == "status":
                self.body(int(parts[1]), b"error page body")
            elif head in ("echo", ""):
                lines = ["path=" + self.path] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
                self.body(200, ("\n".join(lines) + "\n").encode())
            else:
                self.body(404, b"no such route")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) >= 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
