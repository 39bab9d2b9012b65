#!/usr/bin/python3
"""Sends a fixed, bounded mix of requests to the example frontend.

Usage: client.py PORT COUNT

Talks to 127.0.0.1:PORT only, over plain sockets so that it can also send
what ordinary clients refuse to (no Host header, raw UTF-8 paths, a broken
request line). The mix is drawn from a seeded generator: every run sends
the same requests in the same order. Prints the number of requests that
got an answer.
"""
import random
import socket
import sys

# (weight, method, target): the everyday traffic.
TRAFFIC = [
    (30, "GET", "/"),
    (20, "GET", "/index.html"),
    (20, "GET", "/static/app.js?v={n}"),
    (10, "GET", "/static/style.css"),
    (10, "GET", "/docs/intro?lang=en&page={n}"),
    (10, "GET", "/search?q=haproxy+log&n={n}"),
    (8, "GET", "/missing-page"),
    (6, "GET", "/cgi-bin/crash?debug=1"),
    (5, "GET", "/checkout?cart={n}"),
    (5, "GET", "/caf%C3%A9?menu=du+jour"),
    (4, "GET", "/%E2%82%AC/price"),
    (40, "GET", "/api/items?id={n}"),
    (10, "POST", "/api/items"),
    (6, "GET", "/api/fail"),
    (4, "GET", "/api/gateway?retry=no"),
    (4, "GET", "/api/busy"),
    (4, "GET", "/api/unknown"),
]

# Requests that stand out in the log, each sent a few times.
HOST = b"Host: example.test\r\nConnection: close\r\n\r\n"
ODD = [
    b"GET /no-host HTTP/1.0\r\n\r\n",                # denied: no Host
    "GET /café/menu HTTP/1.1\r\n".encode() + HOST,   # raw UTF-8 path
    "GET /日本語?q=ü HTTP/1.1\r\n".encode() + HOST,
    b"get /lower-case-method HTTP/1.1\r\n" + HOST,    # server answers 501
    b"GET /broken request line\r\n\r\n",             # malformed: 400
    b"GET /api/slow?wait=1 HTTP/1.1\r\n" + HOST,      # server too slow: 504
    b"GET /api/drop HTTP/1.1\r\n" + HOST,             # no answer: 502
]


def request_bytes(method, target):
    body = b'{"name":"widget"}' if method == "POST" else b""
    head = ("%s %s HTTP/1.1\r\nHost: example.test\r\n"
            "User-Agent: example-client\r\nConnection: close\r\n"
            "Content-Length: %d\r\n\r\n" % (method, target, len(body)))
    return head.encode() + body


def send(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(data)
        while sock.recv(65536):
            pass


def plan(count):
    rng = random.Random(20261216)
    weights = [w for w, _, _ in TRAFFIC]
    reqs = []
    for n in range(count - 3 * len(ODD)):
        _, method, target = rng.choices(TRAFFIC, weights)[0]
        reqs.append(request_bytes(method, target.format(n=n)))
    for odd in ODD * 3:
        reqs.insert(rng.randrange(len(reqs) + 1), odd)
    return reqs


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    sent = 0
    for data in plan(count):
        try:
            send(port, data)
            sent += 1
        except OSError as e:
            print("request failed: %s" % e, file=sys.stderr)
    print(sent)


if __name__ == "__main__":
    main()
