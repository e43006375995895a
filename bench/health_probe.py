#!/usr/bin/env python3
"""How long GET /healthz takes while other work loads the service: health_probe.py PORT.

Asks GET /healthz on a fresh connection every 20 ms, in a process of its own so that
the load's own client does not delay the probes, until it gets SIGTERM or SIGINT or
PROBE_SECONDS (default 120) have passed. Then prints one line:

  healthz=N healthz_p50_ms=X healthz_p99_ms=X healthz_max_ms=X slower_than_10ms=N

A probe that takes longer than 10 s, or fails, counts as 10 s.
"""

import os
import signal
import socket
import sys
import time

from loads import percentile_ms

EVERY = 0.02
LIMIT = 10.0
REQUEST = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def probe(port):
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as sock:
            sock.sendall(REQUEST)
            reply = b""
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                reply += chunk
            if not reply.startswith(b"HTTP/1.1 200"):
                return LIMIT
    except OSError:
        return LIMIT
    return min(time.monotonic() - started, LIMIT)


def main(argv):
    port = int(argv[1])
    ending = time.monotonic() + float(os.environ.get("PROBE_SECONDS", "120"))
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopped.append(1))
    latencies = []
    while not stopped and time.monotonic() < ending:
        latencies.append(probe(port))
        time.sleep(EVERY)
    print(
        f"healthz={len(latencies)} healthz_p50_ms={percentile_ms(latencies, 0.5):.2f} "
        f"healthz_p99_ms={percentile_ms(latencies, 0.99):.2f} "
        f"healthz_max_ms={max(latencies, default=float('nan')) * 1000:.2f} "
        f"slower_than_10ms={sum(1 for v in latencies if v > 0.010)}",
        flush=True,
    )


if __name__ == "__main__":
    main(sys.argv)
