#!/usr/bin/env python3
"""Holds idle keep-alive connections: idle_connections.py PORT COUNT.

Opens COUNT connections to 127.0.0.1:PORT, sends one GET /healthz on each and reads
its reply, so that every connection is kept alive and waiting for its next request.
Prints "ready COUNT" once all are open, then holds them until it is terminated or
HOLD_SECONDS (default 30) have passed.
"""

import os
import resource
import socket
import sys
import time

REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed inside the reply")
        body += chunk
    if b"connection: close" in head.lower():
        raise ConnectionError("the server closed a connection that should stay open")


def main(argv):
    port, count = int(argv[1]), int(argv[2])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    held = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        sock.sendall(REQUEST)
        read_reply(sock)
        held.append(sock)
    print(f"ready {len(held)}", flush=True)
    time.sleep(float(os.environ.get("HOLD_SECONDS", "30")))


if __name__ == "__main__":
    main(sys.argv)
