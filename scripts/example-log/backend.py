#!/usr/bin/python3
"""Tiny HTTP backend for the example log: answers on 127.0.0.1 only.

Usage: backend.py PORT NAME

The answer depends on the path alone, so the mix of statuses in the log
is decided by the requests the client sends, not by chance here.
"""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

# Paths whose status is fixed; everything under /api/items, /static/ and a
# few pages answers 200, anything else 404. /api/slow answers too late for
# Haproxy and /api/drop not at all, so those become Haproxy's 504 and 502.
FIXED = {
    "/api/fail": 500,
    "/api/gateway": 502,
    "/api/busy": 503,
    "/cgi-bin/crash": 500,
}
# Paths that fail only now and then: (query key, divisor, status). The
# answer is the status when the key's number is a multiple of the divisor.
FLAKY = {
    "/checkout": ("cart", 4, 503),
    "/search": ("n", 5, 500),
}
OK_PREFIXES = ("/api/items", "/static/", "/index.html", "/caf",
               "/%E2%82%AC", "/docs/", "/api/slow")
SLOW_SECONDS = 1.0


def flaky_status(path, query):
    key, divisor, status = FLAKY[path]
    number = parse_qs(query).get(key, ["1"])[0]
    return status if number.isdigit() and int(number) % divisor == 0 else 200


def status_for(target):
    path, _, query = target.partition("?")
    if path in FIXED:
        return FIXED[path]
    if path in FLAKY:
        return flaky_status(path, query)
    if path == "/" or path.startswith(OK_PREFIXES):
        return 200
    return 404


class Handler(BaseHTTPRequestHandler):
    server_version = "example-backend"

    def do_GET(self):
        if self.path.startswith("/api/slow"):
            time.sleep(SLOW_SECONDS)  # longer than Haproxy waits
        if self.path.startswith("/api/drop"):
            self.close_connection = True  # hang up without an answer
            return
        status = status_for(self.path)
        body = ("%s %d %s\n" % (self.server.name, status, self.path)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.do_GET()

    do_HEAD = do_GET

    def log_message(self, *args):
        pass  # haproxy's log is the one that matters


def main():
    port, name = int(sys.argv[1]), sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.name = name
    server.serve_forever()


if __name__ == "__main__":
    main()
