#!/usr/bin/env python3
"""Dry-run deliveries one after the other: keepalive_requests.py PORT COUNT TOKEN BODY.

Sends COUNT POST /in/webhook/bench-alarm requests with the JSON in the file BODY and
the token on one kept-alive connection to 127.0.0.1:PORT, reading each reply before
the next request; fails when a reply is not 200.
"""

import socket
import sys


def main(argv):
    port, count, token = int(argv[1]), int(argv[2]), argv[3]
    with open(argv[4], "rb") as file:
        body = file.read()
    request = (
        b"POST /in/webhook/bench-alarm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        + f"Authorization: Bearer {token}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
        + body
    )
    sock = socket.create_connection(("127.0.0.1", port))
    pending = b""
    for _ in range(count):
        sock.sendall(request)
        while b"\r\n\r\n" not in pending:
            pending += sock.recv(65536)
        head, _, pending = pending.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 "):
            sys.exit("keepalive_requests: " + head.split(b"\r\n")[0].decode(errors="replace"))
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
        while len(pending) < length:
            pending += sock.recv(65536)
        pending = pending[length:]


if __name__ == "__main__":
    main(sys.argv)
