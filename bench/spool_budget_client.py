#!/usr/bin/env python3
"""The client side of bench/spool_budget_bench.sh: eight stalled list
clients, an ingest every 50 ms for 20 s, a ninth list read whole, then the
same disk filled up: a list and a watchlist change.

  spool_budget_client.py PORT DISK_FOLDER LABEL
"""
import json
import os
import socket
import sys
import threading
import time

port, disk, label = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def used():
    s = os.statvfs(disk)
    return (s.f_blocks - s.f_bfree) * s.f_frsize


def call(method, target, body=None, timeout=300):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        if body is not None:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        s.sendall((head + "\r\n" + (body or "")).encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, data


def body_of(data):
    """The body of a chunked or plain answer."""
    head, _, rest = data.partition(b"\r\n\r\n")
    if b"chunked" not in head.lower():
        return rest
    out, at = b"", 0
    while True:
        end = rest.find(b"\r\n", at)
        if end < 0:
            return None
        size = int(rest[at:end], 16)
        if size == 0:
            return out
        out += rest[end + 2:end + 2 + size]
        at = end + 2 + size + 2


base = used()
stalled = []
for _ in range(8):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    stalled.append(s)

written, failed, peak = 0, 0, 0
stop = time.time() + 20
i = 0
while time.time() < stop:
    status, _ = call("POST", "/api/catalog/ingest", json.dumps([{"asin": f"B0I{i:07d}"}]), timeout=60)
    if status == 200:
        written += 1
    else:
        failed += 1
    peak = max(peak, used() - base)
    i += 1
    time.sleep(0.05)
status, data = call("GET", "/api/bsr/momentum")
body = body_of(data)
whole = body is not None and body.endswith(b"]}")
for s in stalled:
    s.close()

print(f"figure:\t{label}: ingests failed with 8 stalled list clients (of {written + failed} in 20 s)\t{failed}\t-\t0\t"
      f"{'met' if failed == 0 else 'not met'}")
print(f"figure:\t{label}: most the spools held beside the database, MiB\t{peak / 2**20:.0f}\t-\t-\t-")
print(f"figure:\t{label}: a ninth list meanwhile, status / MB / whole\t{status} / {len(body or b'') / 1e6:.1f} / "
      f"{'yes' if whole else 'no'}\t-\t200 / whole\t{'met' if status == 200 and whole else 'not met'}")

time.sleep(3)  # the stalled clients' files go
filler = os.path.join(disk, "filler")
with open(filler, "wb") as f:
    try:
        while True:
            f.write(b"\0" * (1 << 20))
            f.flush()
    except OSError:
        pass
status, data = call("GET", "/api/bsr/momentum")
body = body_of(data)
whole = body is not None and body.endswith(b"]}")
print(f"figure:\t{label}: the list on a full disk, status / whole\t{status} / {'yes' if whole else 'no'}\t-\t"
      f"200 / whole\t{'met' if status == 200 and whole else 'not met'}")
answers = []
for n in range(3):
    st, _ = call("PATCH", f"/api/bsr/watchlist/US/B0{n + 1:08d}", '{"watched": true}')
    answers.append(st)
import sqlite3
with sqlite3.connect(f"file:{os.path.join(disk, 'live', 'history.sqlite')}?mode=ro", uri=True, timeout=30) as db:
    stored = db.execute("SELECT COUNT(*) FROM BsrWatchlist WHERE isWatched = 1").fetchone()[0]
print(f"figure:\t{label}: three watchlist changes on a full disk, statuses (stored)\t"
      f"{' '.join(map(str, answers))} ({stored} stored)\t-\t200 when stored\t"
      f"{'met' if answers.count(200) == stored else 'not met'}")
os.remove(filler)
