#!/usr/bin/env python3
"""A burst of concurrent deliveries: burst.py PID PORT COUNT TOKEN.

Opens COUNT connections to 127.0.0.1:PORT at once, each sending one webhook delivery
(POST /in/webhook/bench-alarm with the token), and reads every reply; meanwhile it
asks GET /healthz every few milliseconds on a fresh connection and samples the
threads and resident memory of process PID. Prints one line of figures:

  answered=N statuses=200:N,503:N unanswered=N seconds=S threads_peak=N
  rss_peak_kib=N healthz=N healthz_p50_ms=X healthz_p99_ms=X healthz_max_ms=X

A connection that closes or stays silent for REPLY_SECONDS (default 60) is unanswered.
"""

import asyncio
import collections
import os
import resource
import sys
import time

REPLY_SECONDS = float(os.environ.get("REPLY_SECONDS", "60"))
HEALTH_EVERY = 0.02  # seconds between health probes
HEALTH_LIMIT = 10.0  # a probe slower than this counts as this


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else ""
    return int(fields["Threads"]), int(fields["VmRSS"])


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    await reader.readexactly(length)
    return status


async def deliver(port, request, statuses, start):
    await start.wait()
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request)
        await writer.drain()
        statuses[await asyncio.wait_for(read_reply(reader), REPLY_SECONDS)] += 1
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError):
        statuses["none"] += 1
    finally:
        if writer is not None:
            writer.close()


async def probe_health(port, latencies, done):
    request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    while not done.is_set():
        started = time.monotonic()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            await asyncio.wait_for(read_reply(reader), HEALTH_LIMIT)
            writer.close()
            latencies.append(time.monotonic() - started)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            latencies.append(HEALTH_LIMIT)
        await asyncio.sleep(HEALTH_EVERY)


async def sample(pid, peaks, done):
    while not done.is_set():
        threads, rss = proc_status(pid)
        peaks["threads"] = max(peaks["threads"], threads)
        peaks["rss"] = max(peaks["rss"], rss)
        await asyncio.sleep(0.05)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] * 1000 if ordered else float("nan")


async def main(argv):
    pid, port, count, token = int(argv[1]), int(argv[2]), int(argv[3]), argv[4]
    body = b'{"title":"Brand","message":"Halle 1 brennt","priority":4}'
    request = (
        b"POST /in/webhook/bench-alarm HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        + f"Authorization: Bearer {token}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
        + body
    )
    statuses = collections.Counter()
    latencies = []
    peaks = {"threads": 0, "rss": 0}
    done = asyncio.Event()
    start = asyncio.Event()
    watchers = [asyncio.create_task(sample(pid, peaks, done)), asyncio.create_task(probe_health(port, latencies, done))]
    senders = [asyncio.create_task(deliver(port, request, statuses, start)) for _ in range(count)]
    began = time.monotonic()
    start.set()
    await asyncio.gather(*senders)
    took = time.monotonic() - began
    done.set()
    await asyncio.gather(*watchers)
    unanswered = statuses.pop("none", 0)
    print(
        f"answered={sum(statuses.values())} "
        f"statuses={','.join(f'{s}:{n}' for s, n in sorted(statuses.items())) or '-'} "
        f"unanswered={unanswered} seconds={took:.1f} threads_peak={peaks['threads']} "
        f"rss_peak_kib={peaks['rss']} healthz={len(latencies)} "
        f"healthz_p50_ms={percentile(latencies, 0.5):.2f} healthz_p99_ms={percentile(latencies, 0.99):.2f} "
        f"healthz_max_ms={max(latencies, default=float('nan')) * 1000:.2f}",
        flush=True,
    )


if __name__ == "__main__":
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(sys.argv))
