#!/usr/bin/env python3
"""The client side of bench/spool_budget_bench.sh: eight stalled list
clients, an ingest every 50 ms for 20 s, a ninth list read whole, then the
same disk filled up: a list and a watchlist change; then the disk nearly
full (below the spools' reserve): a list client that reads the head and
then nothing while another program writes 64 KiB every 20 ms for 10 s
(SECONDS), the write-ahead log's size meanwhile.

  spool_budget_client.py PORT DISK_FOLDER LABEL [SECONDS]
"""
import json
import os
import socket
import sys
import threading
import time

port, disk, label = int(sys.argv[1]), sys.argv[2], sys.argv[3]
stall_seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0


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

# The disk nearly full: 4 MiB less free than the spools' reserve (an eighth
# of the disk, at least 8 MiB), so the list is made as its client takes it.
s = os.statvfs(disk)
reserve = max(s.f_blocks * s.f_frsize // 8, 8 << 20)
free = s.f_bavail * s.f_frsize
with open(filler, "wb") as f:
    f.write(b"\0" * max(free - (reserve - (4 << 20)), 0))
wal = os.path.join(disk, "live", "history.sqlite-wal")
writer = sqlite3.connect(os.path.join(disk, "live", "history.sqlite"), timeout=30, isolation_level=None)
# Written before the list is asked for, as while writes go on: a read
# transaction begun when the log was copied back whole reads the database
# file alone and keeps nothing.
writer.execute("CREATE TABLE IF NOT EXISTS BenchFiller(data BLOB)")
writer.execute("INSERT INTO BenchFiller VALUES (zeroblob(16))")
stalled = socket.socket()
stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stalled.connect(("127.0.0.1", port))
stalled.sendall(b"GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
received = bytearray()
while b"\r\n\r\n" not in received:
    received += stalled.recv(4096)
peak, writes = 0, 0
stop = time.time() + stall_seconds
# Another program's writer, as the script worker is; it stops early rather
# than fill the disk.
while time.time() < stop and os.statvfs(disk).f_bavail * s.f_frsize > (2 << 20):
    writer.execute("BEGIN")
    writer.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16)"
                   " INSERT INTO BenchFiller SELECT randomblob(4000) FROM n")
    writer.execute("COMMIT")
    writes += 1
    peak = max(peak, os.path.getsize(wal))
    time.sleep(0.02)
end = os.path.getsize(wal)
writer.close()
stalled.settimeout(300)
while True:
    chunk = stalled.recv(1 << 20)
    if not chunk:
        break
    received += chunk
stalled.close()
body = body_of(bytes(received))
whole = body is not None and body.endswith(b"]}")
print(f"figure:\t{label}: write-ahead log while a list client stalls on a nearly full disk, {writes} writes of 64 KiB"
      f" in {stall_seconds:.0f} s, peak / end MiB (list whole)\t{peak / 2**20:.1f} / {end / 2**20:.1f}"
      f" ({'yes' if whole else 'no'})\t-\t<= 20 / whole\t{'met' if peak <= (20 << 20) and whole else 'not met'}")
os.remove(filler)
