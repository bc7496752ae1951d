#!/usr/bin/env python3
"""Fault run: the real quorvex-server under the faults a seller's machine
sees, checked from outside as a client would.

  proxy    load through the fallback proxy while the script worker is killed
           with SIGKILL; only requests in flight at the kill may fail
  kills    the server killed with SIGKILL while it creates its database and
           again and again during mobile sync writes; the database must stay
           whole and keep every write it acknowledged
  bodies   parallel 95 MiB bodies through the proxy; the server's peak RSS
  idle     thousands of idle connections plus slow-header and slow-body
           clients while /api/health is timed

Run through fault_run.sh (it raises the descriptor limit first). Exit status
0 when no fault was found, 1 when one was, 2 when the run could not start.
Speed and memory figures are printed against their targets, never failed on.
Python 3 standard library only.
"""

import argparse
import hashlib
import json
import os
import random
import resource
import select
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STAND_IN_NODE = os.path.join(ROOT, "tests", "support", "stand_in_worker", "node")
SNAPSHOT_PREFERENCE = "quorvex_mobile_synced_sales_snapshot"
MIB = 1024 * 1024
RSS_TARGET_MB = 300
# The soft descriptor limit desktop sessions usually start programs with.
SESSION_SOFT_LIMIT = 1024

# Settings of the two modes: the long one is run by hand, the short one in CI.
MODES = {
    "long": dict(proxy_clients=32, proxy_kills=5, proxy_before_kill=4.0, proxy_after_kill=8.0,
                 server_kills=20, startup_kills=5, writers=8, bodies=8, body_mib=95, idle=10000, slow=200, idle_hold=30.0),
    "short": dict(proxy_clients=8, proxy_kills=1, proxy_before_kill=1.5, proxy_after_kill=3.0,
                  server_kills=3, startup_kills=2, writers=4, bodies=3, body_mib=95, idle=1000, slow=20, idle_hold=5.0),
}

# A request still unanswered after this long counts as a hang.
ANSWER_LIMIT = 30.0


def log(text):
    print(text, flush=True)


class Faults:
    """The real faults found; any of them makes the run fail."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def add(self, part, text):
        with self.lock:
            self.items.append((part, text))
        log(f"   FAULT [{part}] {text}")


class Table:
    """The figures, printed together at the end."""

    def __init__(self):
        self.rows = []

    def add(self, part, figure, value, target=""):
        self.rows.append((part, figure, str(value), target))

    def print(self):
        heads = ("part", "figure", "value", "target / verdict")
        widths = [max(len(heads[i]), *(len(row[i]) for row in self.rows)) for i in range(4)]
        line = "  ".join("{:<%d}" % w for w in widths)
        log("")
        log(line.format(*heads))
        log(line.format(*("-" * w for w in widths)))
        for row in self.rows:
            log(line.format(*row))


# ---------------------------------------------------------------- HTTP client

class ProtocolError(Exception):
    pass


def _read_until(sock, buffer, marker):
    while marker not in buffer:
        piece = sock.recv(65536)
        if not piece:
            raise ProtocolError("connection closed before the answer ended")
        buffer += piece
    return buffer


def read_response(sock, head_only=False):
    """Reads one HTTP/1.1 answer: (status, headers with lower-case names, body)."""
    buffer = _read_until(sock, b"", b"\r\n\r\n")
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise ProtocolError(f"bad status line {lines[0]!r}")
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if head_only or status in (204, 304) or 100 <= status < 200:
        return status, headers, b""
    if "chunked" in headers.get("transfer-encoding", "").lower():
        body = b""
        while True:
            rest = _read_until(sock, rest, b"\r\n")
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                piece = sock.recv(65536)
                if not piece:
                    raise ProtocolError("connection closed inside a chunk")
                rest += piece
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                return status, headers, body
    if "content-length" in headers:
        length = int(headers["content-length"])
        while len(rest) < length:
            piece = sock.recv(65536)
            if not piece:
                raise ProtocolError("connection closed inside the body")
            rest += piece
        return status, headers, rest[:length]
    while True:
        piece = sock.recv(65536)
        if not piece:
            return status, headers, rest
        rest += piece


def http_exchange(port, method, target, body=b"", content_type=None, timeout=ANSWER_LIMIT):
    """One request on a fresh connection (closed afterwards)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
        if body or method in ("POST", "PUT", "PATCH"):
            head += f"Content-Length: {len(body)}\r\n"
        if content_type:
            head += f"Content-Type: {content_type}\r\n"
        sock.sendall(head.encode("latin-1") + b"\r\n" + body)
        return read_response(sock, head_only=method == "HEAD")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


# ------------------------------------------------------------------ processes

def proc_status(pid, key):
    """A line of /proc/<pid>/status ("VmHWM", "State"), or None when gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        return None
    return None


def kb_to_mb(text):
    return int(text.split()[0]) / 1024 if text else float("nan")


def is_dead(pid):
    """True once every thread of `pid` has exited. A process's descriptors
    (its sockets) are closed only when its last thread exits, and the first
    thread shows as a zombie as soon as it alone has gone."""
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return True
    for tid in threads:
        state = proc_status(f"{pid}/task/{tid}", "State")
        if state is not None and not state.startswith(("Z", "X")):
            return False
    return True


def kill_and_wait_dead(pid):
    """SIGKILL; returns (time sent, time the process was seen dead)."""
    sent = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    while not is_dead(pid):
        time.sleep(0.0005)
    return sent, time.monotonic()


class Server:
    """One quorvex-server process on free loopback ports."""

    def __init__(self, binary, folder, data_root, worker_port, environment, soft_descriptor_limit=None):
        self.binary = binary
        self.soft_descriptor_limit = soft_descriptor_limit
        self.folder = folder
        self.work = os.path.join(folder, "work")
        os.makedirs(self.work, exist_ok=True)
        self.data_root = data_root
        self.worker_port = worker_port
        self.environment = environment
        self.process = None
        self.port = None
        self.starts = 0

    def start(self, wait=True):
        """Starts the server; with `wait`, returns once it listens."""
        self.starts += 1
        for _ in range(5):
            self.port = free_port()
            env = {k: v for k, v in os.environ.items() if not k.startswith(("PLENK_", "QUORVEX_STAND_IN_"))}
            env.update(PORT=str(self.port), NODE_WORKER_PORT=str(self.worker_port),
                       PLENK_DATA_DIR=self.data_root, NO_COLOR="1", HOME=self.folder,
                       QUORVEX_LOG="quorvex_server=warn")
            env.update(self.environment)
            out = open(os.path.join(self.folder, f"server-{self.starts}.log"), "ab")
            self.process = subprocess.Popen([self.binary], cwd=self.work, env=env, stdout=out,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            preexec_fn=self._limit_descriptors)
            out.close()
            if not wait:
                return
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    break
                if accepts(self.port):
                    return
                time.sleep(0.01)
            if self.process.poll() is None:
                self.kill()
                raise RuntimeError("the server did not listen within 30 s")
            if b"Address already in use" not in self.log_tail():
                raise RuntimeError("the server exited at start: " + self.log_tail().decode(errors="replace"))
        raise RuntimeError("no free port for the server")

    def _limit_descriptors(self):
        """In the child: the soft descriptor limit it starts with."""
        if self.soft_descriptor_limit is not None:
            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(self.soft_descriptor_limit, hard), hard))

    def log_tail(self):
        try:
            with open(os.path.join(self.folder, f"server-{self.starts}.log"), "rb") as f:
                return f.read()[-4000:]
        except OSError:
            return b""

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        """SIGKILL; returns when the process is reaped."""
        if self.process and self.process.poll() is None:
            self.process.kill()
        if self.process:
            self.process.wait()

    def stop(self):
        """SIGTERM, then SIGKILL after 10 s; the exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Workers:
    """Stand-in script workers: the ones the server starts (they append their
    process ids to a record file) and the ones this run starts itself. All
    are ended at the end, and only those."""

    def __init__(self, folder):
        self.record = os.path.join(folder, "workers.jsonl")
        self.own = []

    def environment(self):
        return {"QUORVEX_NODE_PATH": STAND_IN_NODE, "QUORVEX_STAND_IN_RECORD": self.record,
                "QUORVEX_STAND_IN_KEEP_REQUESTS": "0"}

    def recorded(self):
        try:
            with open(self.record) as f:
                return [json.loads(line)["pid"] for line in f if line.strip()]
        except OSError:
            return []

    def start(self, port, folder):
        env = dict(os.environ, PORT=str(port), **self.environment())
        out = open(os.path.join(folder, "worker.log"), "ab")
        process = subprocess.Popen([STAND_IN_NODE, "src/main.ts"], cwd=folder, env=env, stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.own.append(process)
        deadline = time.monotonic() + 30
        while not accepts(port):
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the stand-in worker did not listen")
            time.sleep(0.02)
        return process

    def end_all(self):
        for process in self.own:
            if process.poll() is None:
                process.kill()
            process.wait()
        for pid in self.recorded():
            # Only a process that still carries this run's record file in its
            # environment is one of ours (process ids are reused).
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    ours = ("QUORVEX_STAND_IN_RECORD=" + self.record).encode() in f.read().split(b"\0")
            except OSError:
                continue
            if ours and not is_dead(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


# ------------------------------------------------ step 1: worker killed mid-load

def part_proxy(settings, binary, base, workers, faults, table):
    log("== proxy: load through the fallback proxy, script worker killed with SIGKILL")
    folder = os.path.join(base, "proxy")
    server = Server(binary, folder, os.path.join(folder, "data"), free_port(), workers.environment())
    # The server supervises the worker: it finds the app folder (src/main.ts)
    # from its working folder and the runtime through QUORVEX_NODE_PATH.
    os.makedirs(os.path.join(server.work, "src"), exist_ok=True)
    open(os.path.join(server.work, "src", "main.ts"), "w").close()
    server.start()
    server_pid = server.pid
    try:
        status, _, _ = http_exchange(server.port, "GET", "/fault/warm-up", timeout=60)
        if status != 200 or not workers.recorded():
            faults.add("proxy", f"the first forwarded request got {status}; the worker did not start")
            return
        results = []  # (start, end, ok, method, what) of every request
        stop = threading.Event()
        lock = threading.Lock()

        def client(index):
            n = 0
            while not stop.is_set():
                n += 1
                post = n % 2 == 0
                target = f"/__stand-in/delay?ms={10 + (n * 7 + index) % 40}&c={index}&n={n}"
                body = json.dumps({"client": index, "n": n}).encode() if post else b""
                start = time.monotonic()
                try:
                    status, _, answer = http_exchange(server.port, "POST" if post else "GET", target, body,
                                                      "application/json" if post else None)
                    ok = status == 200 and json.loads(answer).get("bodyLength") == len(body)
                    what = f"{status}"
                except (OSError, ProtocolError, ValueError) as e:
                    ok, what = False, type(e).__name__
                with lock:
                    results.append((start, time.monotonic(), ok, "POST" if post else "GET", what))

        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(settings["proxy_clients"])]
        for t in threads:
            t.start()
        kills = []
        time.sleep(settings["proxy_before_kill"])
        for _ in range(settings["proxy_kills"]):
            pid = workers.recorded()[-1]
            if is_dead(pid):
                faults.add("proxy", f"the worker {pid} was not running before the kill")
                break
            sent, dead = kill_and_wait_dead(pid)
            kills.append((sent, dead, pid))
            time.sleep(settings["proxy_after_kill"])
        stop.set()
        for t in threads:
            t.join(ANSWER_LIMIT + 5)
        if any(t.is_alive() for t in threads):
            faults.add("proxy", "a client is still waiting for an answer")

        if not server.alive() or server.pid != server_pid:
            faults.add("proxy", "the server did not survive the worker's death")
        recorded = workers.recorded()
        if len(recorded) < len(kills) + 1 or is_dead(recorded[-1]):
            faults.add("proxy", "the supervisor did not start a new worker after the kill")

        failed_in_flight = {"GET": 0, "POST": 0}
        failed_later = 0
        for start, end, ok, method, what in results:
            if ok:
                continue
            in_flight = any(start <= dead and end >= sent for sent, dead, _ in kills)
            if in_flight:
                failed_in_flight[method] += 1
            else:
                failed_later += 1
                if failed_later <= 5:
                    faults.add("proxy", f"a {method} sent outside any kill failed ({what})")
        if failed_later > 5:
            faults.add("proxy", f"... {failed_later} requests sent outside any kill failed in all")
        recoveries = []
        for sent, dead, pid in kills:
            ends = [end for start, end, ok, _, _ in results if ok and start >= dead]
            if ends:
                recoveries.append(min(ends) - dead)
            else:
                faults.add("proxy", f"no request succeeded after the kill of worker {pid}")
        succeeded = sum(1 for r in results if r[2])
        table.add("proxy", "requests sent", len(results))
        table.add("proxy", "succeeded", succeeded)
        table.add("proxy", "failed, in flight at a kill", sum(failed_in_flight.values()),
                  "allowed ({GET} GET, {POST} POST)".format(**failed_in_flight))
        table.add("proxy", "failed, sent outside a kill", failed_later, "0 (fault otherwise)")
        table.add("proxy", "worker kills / restarts", f"{len(kills)} / {len(recorded) - 1}")
        if recoveries:
            table.add("proxy", "kill to first success (max)", f"{max(recoveries) * 1000:.0f} ms",
                      "reported")
    finally:
        server.stop()


# ------------------------------------- step 2: server killed during sync writes

class SyncLedger:
    """Every mobile sync write sent: when it was sent, when its attempt
    ended (answered, or failed because the server died), and whether it was
    acknowledged."""

    def __init__(self):
        self.lock = threading.Lock()
        self.next = 0
        self.sent = {}    # seq -> send time
        self.ended = {}   # seq -> time the answer or the failure came
        self.acked = set()
        self.lost = set()

    def take(self):
        with self.lock:
            self.next += 1
            self.sent[self.next] = time.monotonic()
            return self.next

    def end(self, seq, acknowledged):
        with self.lock:
            self.ended[seq] = time.monotonic()
            if acknowledged:
                self.acked.add(seq)


def read_snapshot(db_path):
    """The stored snapshot's sequence number (None when absent) and the
    integrity check's answer, read from a copy so the server recovers the
    original itself on its next start."""
    scratch = tempfile.mkdtemp(prefix="fault-check-")
    try:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db_path + suffix):
                shutil.copyfile(db_path + suffix, os.path.join(scratch, "copy.sqlite" + suffix))
        return read_snapshot_in_place(os.path.join(scratch, "copy.sqlite"))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def read_snapshot_in_place(db_path):
    connection = sqlite3.connect(db_path, timeout=30)
    try:
        integrity = "; ".join(row[0] for row in connection.execute("PRAGMA integrity_check"))
        row = connection.execute("SELECT value FROM WorkspacePreference WHERE name = ?",
                                 (SNAPSHOT_PREFERENCE,)).fetchone()
    finally:
        connection.close()
    if row is None:
        return None, integrity
    return json.loads(row[0])["salesData"]["seq"], integrity


def check_register(ledger, stored, part, faults, when):
    """The snapshot is one value replaced whole by each write. The stored
    write must be one that was sent, and no acknowledged write may have been
    sent after the stored one's attempt ended: the stored write committed
    before that end (before its answer, or before the server died), the
    acknowledged one after it, so that one (or a still later one) must be
    what is stored. Acknowledged writes found lost are added to
    ledger.lost."""
    if stored is None:
        if ledger.acked:
            faults.add(part, f"{when}: no snapshot stored although {len(ledger.acked)} writes were acknowledged")
            ledger.lost |= ledger.acked
        return
    if stored not in ledger.sent:
        faults.add(part, f"{when}: the stored snapshot {stored} was never sent")
        return
    if stored not in ledger.ended:
        return  # its attempt never ended: it may be the newest
    lost = {seq for seq in ledger.acked if ledger.sent[seq] > ledger.ended[stored]}
    if lost - ledger.lost:
        faults.add(part, f"{when}: acknowledged writes {sorted(lost)[:5]} lost (stored {stored})")
    ledger.lost |= lost


def sync_body(seq, writer, rng):
    sales = {"seq": seq, "writer": writer, "today": {"units": seq % 97},
             "items": ["x" * 64] * rng.choice((1, 16, 256, 2048))}
    return json.dumps({"salesData": sales, "source": f"fault-run-{writer}",
                       "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}).encode()


def part_kills(settings, binary, base, faults, table, seed):
    log("== kills: server killed with SIGKILL during mobile sync writes")
    folder = os.path.join(base, "kills")
    data_root = os.path.join(folder, "data")
    db_path = os.path.join(data_root, "live", "history.sqlite")
    server = Server(binary, folder, data_root, free_port(),
                    {"PLENK_NATIVE_ROUTES": "all", "PLENK_WORKER_SUPERVISOR": "external"})
    rng = random.Random(seed)
    ledger = SyncLedger()
    refused = in_flight = 0
    damaged = False
    restart_times = []
    try:
        # Killed within its first quarter second, while it creates the
        # database (journal, WAL, tables): the next start must come up.
        for _ in range(settings["startup_kills"]):
            server.start(wait=False)
            time.sleep(rng.uniform(0.01, 0.25))
            server.kill()
        for round_number in range(1, settings["server_kills"] + 1):
            began = time.monotonic()
            try:
                server.start()
            except RuntimeError as e:
                faults.add("kills", f"restart {round_number} failed: {e}")
                return
            restart_times.append(time.monotonic() - began)
            stop = threading.Event()
            counts = {"refused": 0, "failed": 0}
            lock = threading.Lock()

            def writer(index):
                local = random.Random(seed * 1000 + round_number * 100 + index)
                paths = ("/api/mobile/sync", "/api/platforms/mobile/sync")
                while not stop.is_set():
                    seq = ledger.take()
                    try:
                        status, _, _ = http_exchange(server.port, "POST", paths[seq % 2],
                                                     sync_body(seq, index, local), "application/json")
                    except (OSError, ProtocolError):
                        ledger.end(seq, False)
                        with lock:
                            counts["failed"] += 1
                        continue
                    ledger.end(seq, 200 <= status < 300)
                    if not 200 <= status < 300:
                        with lock:
                            counts["refused"] += 1
                        if not stop.is_set():
                            faults.add("kills", f"write {seq} answered {status} while the server ran")

            threads = [threading.Thread(target=writer, args=(i,), daemon=True) for i in range(settings["writers"])]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.3, 1.5))
            # Writers start nothing new from here: what fails is what was in flight.
            stop.set()
            server.kill()
            for t in threads:
                t.join(ANSWER_LIMIT + 5)
            if any(t.is_alive() for t in threads):
                faults.add("kills", f"a writer is still waiting after kill {round_number}")
            refused += counts["refused"]
            in_flight += counts["failed"]
            stored, integrity = read_snapshot(db_path)
            if integrity != "ok":
                damaged = True
                faults.add("kills", f"after kill {round_number}: integrity_check says {integrity[:200]}")
            check_register(ledger, stored, "kills", faults, f"after kill {round_number}")

        # One more start: the server must come up on what the kills left, take
        # a write, and stop cleanly; then the whole file is checked in place.
        server.start()
        seq = ledger.take()
        status, _, _ = http_exchange(server.port, "POST", "/api/mobile/sync", sync_body(seq, 0, rng),
                                     "application/json")
        ledger.end(seq, 200 <= status < 300)
        if not 200 <= status < 300:
            faults.add("kills", f"the write after the last restart was answered {status}")
        health, _, _ = http_exchange(server.port, "GET", "/api/health")
        if health != 200:
            faults.add("kills", f"/api/health answered {health} after the last restart")
        exit_status = server.stop()
        if exit_status not in (0, -signal.SIGTERM):
            faults.add("kills", f"the server exited {exit_status} on SIGTERM")
        stored, integrity = read_snapshot_in_place(db_path)
        if integrity != "ok":
            damaged = True
            faults.add("kills", f"final integrity_check says {integrity[:200]}")
        check_register(ledger, stored, "kills", faults, "at the end")
    finally:
        server.kill()
    table.add("kills", "kills at start-up / during writes",
              f"{settings['startup_kills']} / {settings['server_kills']}")
    table.add("kills", "starts after a kill", server.starts - 1)
    table.add("kills", "writes sent", len(ledger.sent))
    table.add("kills", "acknowledged (2xx)", len(ledger.acked))
    table.add("kills", "unanswered, in flight at a kill", in_flight, "allowed")
    table.add("kills", "refused while running", refused, "0 (fault otherwise)")
    table.add("kills", "acknowledged writes lost", len(ledger.lost), "0 (fault otherwise)")
    table.add("kills", "integrity_check (each kill, end)", "FAILED" if damaged else "ok", "ok (fault otherwise)")
    table.add("kills", "restart to listening (max)", f"{max(restart_times) * 1000:.0f} ms", "reported")


# ----------------------------------------- step 3: large bodies and peak memory

def send_body(port, size, block, result):
    """POSTs `size` bytes made of `block` repeated; stops sending as soon as
    the server answers early (a refusal before the body is read)."""
    result["start"] = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=300) as sock:
            head = (f"POST /fault/upload HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
                    f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\n")
            sock.sendall(head.encode())
            poller = select.poll()
            poller.register(sock, select.POLLIN)
            left = size
            while left > 0 and not poller.poll(0):
                piece = block[:min(left, len(block))]
                try:
                    sock.sendall(piece)
                except OSError:
                    break  # refused early: the answer may still be readable
                left -= len(piece)
            result["sent"] = size - left
            status, headers, body = read_response(sock)
            result["status"] = status
            result["retry_after"] = headers.get("retry-after")
            if status == 200:
                echo = json.loads(body)
                result["length"] = echo.get("bodyLength")
                result["sha256"] = echo.get("bodySha256")
    except (OSError, ProtocolError, ValueError) as e:
        result["error"] = f"{type(e).__name__}: {e}"
    result["end"] = time.monotonic()


def part_bodies(settings, binary, base, workers, faults, table):
    count, size = settings["bodies"], settings["body_mib"] * MIB
    log(f"== bodies: {count} parallel {settings['body_mib']} MiB POSTs through the proxy")
    folder = os.path.join(base, "bodies")
    worker_port = free_port()
    os.makedirs(folder, exist_ok=True)
    workers.start(worker_port, folder)
    server = Server(binary, folder, os.path.join(folder, "data"), worker_port,
                    {"PLENK_WORKER_SUPERVISOR": "external"})
    server.start()
    block = bytes(range(256)) * (4 * 1024)  # 1 MiB
    digest = hashlib.sha256()
    for _ in range(size // len(block)):
        digest.update(block)
    digest.update(block[:size % len(block)])
    expected = digest.hexdigest()
    try:
        idle_hwm = kb_to_mb(proc_status(server.pid, "VmHWM"))
        results = [{} for _ in range(count)]
        threads = [threading.Thread(target=send_body, args=(server.port, size, block, r), daemon=True)
                   for r in results]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        if not server.alive():
            faults.add("bodies", "the server died under the bodies")
            return
        peak = kb_to_mb(proc_status(server.pid, "VmHWM"))
        answered = {}
        for index, r in enumerate(results, 1):
            status = r.get("status")
            if status == 200 and (r.get("length") != size or r.get("sha256") != expected):
                faults.add("bodies", f"body {index}: the worker got {r.get('length')} bytes, not the body sent")
                how = "200 (body altered)"
            elif status == 200:
                how = "200"
            elif status == 503 and r.get("retry_after"):
                how = f"503 Retry-After {r['retry_after']}"
            elif status is not None:
                how = f"{status}"
                faults.add("bodies", f"body {index} answered {status}")
            else:
                how = "no answer"
                faults.add("bodies", f"body {index} got no answer ({r.get('error')})")
            answered[how] = answered.get(how, 0) + 1
            log(f"   body {index}: {how} after {r['end'] - r['start']:.1f} s")
        health, _, _ = http_exchange(server.port, "GET", "/api/health")
        if health != 200:
            faults.add("bodies", f"/api/health answered {health} after the bodies")
        table.add("bodies", "bodies sent", f"{count} x {settings['body_mib']} MiB")
        for how, n in sorted(answered.items()):
            table.add("bodies", f"answered {how}", n, "200, or 503 with Retry-After")
        table.add("bodies", "server RSS idle (VmHWM)", f"{idle_hwm:.0f} MB")
        table.add("bodies", "server peak RSS (VmHWM)", f"{peak:.0f} MB",
                  f"< {RSS_TARGET_MB} MB: {'met' if peak < RSS_TARGET_MB else 'not met'}")
    finally:
        server.stop()


# --------------------------------- step 4: idle and slow clients, health timed

def part_idle(settings, binary, base, faults, table):
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Room for the slow clients, the health probes and the program itself.
    wanted = settings["idle"]
    idle_target = max(0, min(wanted, soft - 2 * settings["slow"] - 200))
    log(f"== idle: {idle_target} idle connections, {settings['slow']} slow-header and "
        f"{settings['slow']} slow-body clients; /api/health timed meanwhile")
    folder = os.path.join(base, "idle")
    # Started as desktop sessions start programs: a soft limit of 1024
    # descriptors under a higher hard one.
    server = Server(binary, folder, os.path.join(folder, "data"), free_port(),
                    {"PLENK_WORKER_SUPERVISOR": "external"}, soft_descriptor_limit=SESSION_SOFT_LIMIT)
    server.start()
    sockets = []
    try:
        server_limit = None
        with open(f"/proc/{server.pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    server_limit = int(line.split()[3])
        opened = 0
        for _ in range(idle_target):
            try:
                sockets.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
                opened += 1
            except OSError as e:
                log(f"   idle connection {opened + 1} could not be opened: {e}")
                break
        slow_header, slow_body = [], []
        for i in range(settings["slow"]):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.sendall(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nX-Slow: ".encode())
            slow_header.append(s)
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.sendall((f"POST /fault/slow-body HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                       f"Content-Type: text/plain\r\nContent-Length: 100000\r\n\r\n").encode())
            slow_body.append(s)
        sockets += slow_header + slow_body
        # The kernel completes connections before the server accepts them:
        # wait until the server holds them all (one descriptor each), so that
        # the health requests below meet idle connections, not a queue of
        # connections still to be accepted.
        connected = time.monotonic()
        holding = 0
        while time.monotonic() - connected < 30:
            try:
                holding = len(os.listdir(f"/proc/{server.pid}/fd"))
            except OSError:
                break
            if holding >= len(sockets):
                break
            time.sleep(0.01)
        accepted_after = time.monotonic() - connected
        stop = threading.Event()

        def trickle():
            while not stop.wait(1.0):
                for s in slow_header + slow_body:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass

        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        latencies, failures = [], 0
        end = time.monotonic() + settings["idle_hold"]
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                status, _, _ = http_exchange(server.port, "GET", "/api/health", timeout=10)
                if status != 200:
                    failures += 1
                    faults.add("idle", f"/api/health answered {status}")
            except (OSError, ProtocolError) as e:
                failures += 1
                faults.add("idle", f"/api/health unanswered within 10 s ({type(e).__name__})")
                if not server.alive():
                    faults.add("idle", "the server died")
                    break
            latencies.append(time.monotonic() - start)
            if latencies[-1] > 0.5:
                log(f"   slow health answer: {latencies[-1] * 1000:.0f} ms, "
                    f"{start - (end - settings['idle_hold']):.1f} s into the hold")
            time.sleep(0.05)
        stop.set()
        trickler.join()
        still_open = 0
        poller = select.poll()
        for s in sockets[:opened]:
            poller.register(s, select.POLLIN)
        closed = {fd for fd, _ in poller.poll(0)}
        still_open = opened - len(closed)
        if not server.alive():
            faults.add("idle", "the server died")
        table.add("idle", "descriptor limit: run / server", f"{soft} / {server_limit}",
                  f"server started with {min(SESSION_SOFT_LIMIT, soft)}")
        note = "" if opened >= wanted else f"limited from {wanted}"
        table.add("idle", "idle connections opened", opened, note)
        table.add("idle", "idle still open at the end", still_open)
        table.add("idle", "slow-header / slow-body clients", f"{len(slow_header)} / {len(slow_body)}")
        table.add("idle", "all accepted after the last connect", f"{accepted_after * 1000:.0f} ms", "reported")
        table.add("idle", "health requests / failed", f"{len(latencies)} / {failures}", "0 failed (fault otherwise)")
        table.add("idle", "health latency p50", f"{percentile(latencies, 0.5) * 1000:.1f} ms", "reported")
        table.add("idle", "health latency max", f"{max(latencies) * 1000:.1f} ms" if latencies else "-",
                  "prompt: < 1 s " + ("met" if latencies and max(latencies) < 1 else "not met"))
    finally:
        for s in sockets:
            s.close()
        server.stop()


# ------------------------------------------------------------------------ main

PARTS = ("proxy", "kills", "bodies", "idle")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--short", action="store_true", help="the CI run: smaller counts, well under 2 minutes")
    parser.add_argument("--server", default=os.environ.get("QUORVEX_SERVER_BINARY",
                                                          os.path.join(ROOT, "build/release/bin/quorvex-server")),
                        help="the quorvex-server binary (default: build/release/bin/quorvex-server)")
    parser.add_argument("--only", choices=PARTS, action="append", help="run only this part (repeatable)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the kill timings")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, databases)")
    args = parser.parse_args()
    if not os.access(args.server, os.X_OK):
        log(f"no server binary at {args.server}: build it with scripts/build.sh release")
        return 2
    if shutil.which("node") is None:
        log("node is needed for the stand-in script worker")
        return 2
    mode = "short" if args.short else "long"
    settings = MODES[mode]
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 30)
    parts = args.only or PARTS
    base = tempfile.mkdtemp(prefix="quorvex-fault-")
    log(f"fault run ({mode}), server {args.server}, seed {seed}, folder {base}")
    faults, table = Faults(), Table()
    workers = Workers(base)
    started = time.monotonic()
    try:
        for part in parts:
            try:
                if part == "proxy":
                    part_proxy(settings, args.server, base, workers, faults, table)
                elif part == "kills":
                    part_kills(settings, args.server, base, faults, table, seed)
                elif part == "bodies":
                    part_bodies(settings, args.server, base, workers, faults, table)
                else:
                    part_idle(settings, args.server, base, faults, table)
            except RuntimeError as e:
                faults.add(part, str(e))
    finally:
        workers.end_all()
    table.add("run", "duration", f"{time.monotonic() - started:.1f} s")
    table.print()
    log("")
    if faults.items:
        log(f"FAULTS ({len(faults.items)}):")
        for part, text in faults.items:
            log(f"  [{part}] {text}")
        log(f"logs and databases kept in {base}")
        return 1
    log("no fault found")
    if args.keep:
        log(f"kept {base}")
    else:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
