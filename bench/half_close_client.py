#!/usr/bin/env python3
"""Clients that send one request (or three pipelined) and then shut their
sending side (a half-close), against a running server: how many were
answered 200, and how many of their writes the database holds.

  half_close_client.py PORT DATABASE TRIALS LABEL

Prints one `figure:` row per route (see bench/run_all.sh) with answered /
applied counts, and the pipelined trials' count of full answer sets.
"""
import socket
import sqlite3
import sys
import time
import uuid

port, database, trials, label = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
run = uuid.uuid4().hex[:6].upper()


def request(method, target, body=""):
    text = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if body:
        text += f"Content-Type: application/json\r\nContent-Length: {len(body.encode())}\r\n"
    return (text + "\r\n" + body).encode()


def half_closed(payload):
    """Sends `payload`, half-closes, reads to the end: what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            received += chunk
        return received


def asin(i):
    return f"B{run}{i:03d}"


def db_count(sql, *args):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=30) as db:
        return db.execute(sql, args).fetchone()[0]


routes = {
    "ingest": lambda i: request("POST", "/api/catalog/ingest", f'[{{"asin":"{asin(i)}"}}]'),
    "external ads": lambda i: request("POST", "/api/royalty-groups/external-ads",
                                      f'{{"channel":"tiktok","date":"2026-01-15","spend":{10000 + i}}}'),
    "mobile sync": lambda i: request("POST", "/api/mobile/sync", f'{{"salesData":{{"run":"{run}","round":{i}}}}}'),
    "sales status": lambda i: request("GET", "/api/desktop/sales-status?date=2026-01-15"),
}
answered = {name: [] for name in routes}
for i in range(trials):
    for name, make in routes.items():
        got = half_closed(make(i))
        answered[name].append(got.startswith(b"HTTP/1.1 20"))
        if name == "mobile sync":
            time.sleep(0.05)  # let a late write land before the next replaces it
            with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=30) as db:
                row = db.execute("SELECT value FROM WorkspacePreference WHERE name = "
                                 "'quorvex_mobile_synced_sales_snapshot'").fetchone()
            answered[name][-1] = (answered[name][-1], bool(row) and f'"round":{i},' in row[0]
                                  and run in row[0])
time.sleep(1)  # writes begun for a client given up land meanwhile

rows = []
for name in routes:
    if name == "sales status":
        rows.append((name, sum(answered[name]), None, None))
        continue
    if name == "mobile sync":
        pairs = answered[name]
    elif name == "ingest":
        pairs = [(a, db_count("SELECT COUNT(*) FROM PlenkProductMetadata WHERE asin = ?", asin(i)) == 1)
                 for i, a in enumerate(answered[name])]
    else:
        pairs = [(a, db_count("SELECT COUNT(*) FROM ExternalAdRecords WHERE spend = ?", 10000 + i) == 1)
                 for i, a in enumerate(answered[name])]
    both = sum(1 for a, w in pairs if a and w)
    silent = sum(1 for a, w in pairs if w and not a)
    neither = sum(1 for a, w in pairs if not a and not w)
    rows.append((name, both, silent, neither))

full = 0
for i in range(trials // 3 or 1):
    k = 500 + 2 * i
    got = half_closed(routes["sales status"](0) + routes["ingest"](k) + routes["ingest"](k + 1))
    if got.count(b"HTTP/1.1 200") == 3:
        full += 1
pipelined = trials // 3 or 1

for name, both, silent, neither in rows:
    if both is not None and silent is None:
        print(f"figure:\t{label}: half-closed {name}, answered 2xx of {trials}\t{both}\t-\t{trials}\t"
              f"{'met' if both == trials else 'not met'}")
    else:
        print(f"figure:\t{label}: half-closed {name}, answered+applied / applied unanswered / neither of "
              f"{trials}\t{both} / {silent} / {neither}\t-\t{trials} / 0 / 0\t"
              f"{'met' if both == trials else 'not met'}")
print(f"figure:\t{label}: three pipelined then half-close, all three answered of {pipelined}\t{full}\t-\t"
      f"{pipelined}\t{'met' if full == pipelined else 'not met'}")
