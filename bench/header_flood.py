#!/usr/bin/env python3
"""Large unfinished request heads: header_flood.py PID PORT COUNT BYTES.

Opens COUNT connections to 127.0.0.1:PORT, each sending a request head of header
lines (8 KiB each) up to BYTES without ever ending it, while sampling the resident
memory of process PID; then closes them all and waits for the memory to settle.
Prints one line:

  refused=N held=N rss_before_kib=N rss_peak_kib=N rss_after_kib=N

refused counts connections the server answered (431) or closed before they had sent
everything; held, those it kept reading.
"""

import os
import resource
import selectors
import socket
import sys
import time

LINE = b"X-Filler: " + b"x" * (8192 - 12) + b"\r\n"
SETTLE_SECONDS = float(os.environ.get("SETTLE_SECONDS", "3"))


def rss(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main(argv):
    pid, port, count, size = int(argv[1]), int(argv[2]), int(argv[3]), int(argv[4])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = rss(pid)
    selector = selectors.DefaultSelector()
    pending = {}  # socket -> bytes still to send
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setblocking(False)
        head = b"GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        pending[sock] = head + LINE * ((size - len(head)) // len(LINE))
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    peak, refused = before, 0
    kept = []  # connections that sent their whole head, held open until the end
    while pending:
        for key, events in selector.select(timeout=1):
            sock = key.fileobj
            if events & selectors.EVENT_READ:
                # Any reply, or the end, means the server refused the head.
                try:
                    sock.recv(65536)
                except OSError:
                    pass
                refused += 1
                selector.unregister(sock)
                del pending[sock]
                continue
            try:
                sent = sock.send(pending[sock][:65536])
                pending[sock] = pending[sock][sent:]
            except BlockingIOError:
                continue
            except OSError:
                refused += 1
                selector.unregister(sock)
                del pending[sock]
                continue
            if not pending[sock]:
                kept.append(sock)
                selector.unregister(sock)
                del pending[sock]
        peak = max(peak, rss(pid))
    for _ in range(10):  # the server reads what is on the way
        time.sleep(0.1)
        peak = max(peak, rss(pid))
    selector.close()
    for sock in kept:
        sock.close()
    time.sleep(SETTLE_SECONDS)
    print(
        f"refused={refused} held={len(kept)} rss_before_kib={before} rss_peak_kib={peak} "
        f"rss_after_kib={rss(pid)}",
        flush=True,
    )


if __name__ == "__main__":
    main(sys.argv)
