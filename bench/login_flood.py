#!/usr/bin/env python3
"""A flood of logins: login_flood.py PORT COUNT SECONDS PASSWORD.

Opens COUNT connections to 127.0.0.1:PORT, each sending POST /login for the user
"admin" with PASSWORD again and again on its keep-alive connection (a new one when
the server closes it) until SECONDS have passed, so that password hashing is
asked for all the time. Prints one line:

  logins=N statuses=303:N,503:N,... failed=N seconds=S
"""

import asyncio
import collections
import sys
import time
import urllib.parse

from loads import raise_open_file_limit, statuses_text


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    closing = False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"connection" and b"close" in value.lower():
            closing = True
    await reader.readexactly(length)
    return status, closing


async def flood(port, request, statuses, ending):
    writer = None
    while time.monotonic() < ending:
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request)
            await writer.drain()
            status, closing = await asyncio.wait_for(read_reply(reader), 30)
            statuses[status] += 1
            if closing:
                writer.close()
                writer = None
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError):
            statuses["failed"] += 1
            if writer is not None:
                writer.close()
            writer = None
            await asyncio.sleep(0.05)
    if writer is not None:
        writer.close()


async def main(argv):
    port, count, seconds, password = int(argv[1]), int(argv[2]), float(argv[3]), argv[4]
    body = urllib.parse.urlencode({"username": "admin", "password": password}).encode()
    request = (
        b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        + f"Content-Length: {len(body)}\r\n\r\n".encode()
        + body
    )
    statuses = collections.Counter()
    began = time.monotonic()
    ending = began + seconds
    await asyncio.gather(*(flood(port, request, statuses, ending) for _ in range(count)))
    failed = statuses.pop("failed", 0)
    print(
        f"logins={sum(statuses.values())} statuses={statuses_text(statuses)} failed={failed} "
        f"seconds={time.monotonic() - began:.1f}",
        flush=True,
    )


if __name__ == "__main__":
    raise_open_file_limit()
    asyncio.run(main(sys.argv))
