#!/usr/bin/env bash
# The momentum list's spools on a small disk shared with the database: a
# tmpfs of 420 MB holding a world of 60,000 products with 10 rank snapshots
# each (a list of about 66 MB); eight clients ask for the list and read
# nothing while a catalog ingest is written every 50 ms for 20 s; then a
# ninth client reads the list. Prints the ingests that failed, the most the
# spools held (the disk's use above the database), and the ninth list's
# status and size; then, on the same disk filled up, a list and a watchlist
# change; then, on the disk nearly full (below the spools' reserve), the
# write-ahead log's peak while a list client reads only the head and
# another program writes 64 KiB every 20 ms for 10 s. Target: no write
# fails, the ninth list 200 and whole, the log within its bound (16 MiB)
# and what is written until it is cut.
#
#   bench/spool_budget_bench.sh [--smoke] [--rounds N] [build folder] [other build folder]
#
# Needs root (it mounts the tmpfs; without, it says so and is skipped); with a second build folder both are
# measured, the side that goes first alternating between rounds.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh" "$@"
products=60000
disk_mb=420
[[ "$duration" == 1s ]] && products=6000 && disk_mb=48
servers_to_compare "$@"
mounts=()
unmount_all() { for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done; }
trap 'stop_all; unmount_all; rm -rf "$work"' EXIT

for round in $(seq 1 "$rounds"); do
  order=("${servers[@]}")
  (( round % 2 == 0 && ${#servers[@]} == 2 )) && order=("${servers[1]}" "${servers[0]}")
  for bin in "${order[@]}"; do
    label=$( [[ "$bin" == "$server_bin" ]] && echo "this build" || echo "other build")
    disk="$work/disk-$round-$RANDOM"
    mkdir -p "$disk"
    if ! mount -t tmpfs -o size=${disk_mb}m tmpfs "$disk" 2>/dev/null; then
      echo "skipped: cannot mount a tmpfs for the small disk (needs root)"
      exit 0
    fi
    mounts+=("$disk")
    mkdir -p "$disk/live"
    port=$(free_port)
    (cd "$disk" && PORT=$port NODE_WORKER_PORT=$(free_port) PLENK_DATA_DIR="$disk" PLENK_NATIVE_ROUTES=all \
      PLENK_WORKER_SUPERVISOR=external QUORVEX_LOG=off exec setsid "$bin" >"$work/server-$round.log" 2>&1) &
    pids+=($!)
    wait_for "http://127.0.0.1:$port/api/health"
    sqlite3 "$disk/live/history.sqlite" "PRAGMA busy_timeout=30000;
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $products)
      INSERT INTO ImportFact(id, importType, payload, recordedAt)
        SELECT 'f' || i, 'products', '{\"asin\":\"B0' || printf('%08d', i) || '\"}', '2024-01-01' FROM n;
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $((products * 10 - 1)))
      INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
        SELECT 'f' || (1 + i % $products), 'US', 'B0' || printf('%08d', 1 + i % $products),
               printf('2024-%06d', i), 1000 + i, 's', 'p' FROM n;
      PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
    echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 "$root/bench/spool_budget_client.py" "$port" "$disk" "$label, round $round" \
      "$([[ "$duration" == 1s ]] && echo 2 || echo 10)"
    stop_all
    umount -l "$disk"
  done
done
