#!/usr/bin/env bash
# Clients that shut their sending side after their request (a half-close:
# `nc -N`, scripts, some relays): on the real server, 30 trials per route
# (catalog ingest, mobile sync, an external ad, the sales status), one
# request per connection, then 10 of three pipelined requests; how many were
# answered and how many writes applied (bench/half_close_client.py).
# Target: every request answered, every write applied once.
#
#   bench/half_close_bench.sh [--smoke] [--rounds N] [build folder] [other build folder]
#
# With a second build folder (an older build, say) both are measured, each
# round starting both afresh, the side that goes first alternating.
set -euo pipefail
# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh" "$@"
trials=30
[[ "$duration" == 1s ]] && trials=6
servers_to_compare "$@"

for round in $(seq 1 "$rounds"); do
  order=("${servers[@]}")
  (( round % 2 == 0 && ${#servers[@]} == 2 )) && order=("${servers[1]}" "${servers[0]}")
  for bin in "${order[@]}"; do
    label=$( [[ "$bin" == "$server_bin" ]] && echo "this build" || echo "other build")
    port=$(free_port)
    folder="$work/round$round-$RANDOM"
    mkdir -p "$folder/data"
    (cd "$folder" && PORT=$port NODE_WORKER_PORT=$(free_port) PLENK_DATA_DIR="$folder/data" PLENK_NATIVE_ROUTES=all \
      PLENK_WORKER_SUPERVISOR=external QUORVEX_LOG=off exec setsid "$bin" >"$folder/server.log" 2>&1) &
    pids+=($!)
    wait_for "http://127.0.0.1:$port/api/health"
    echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 "$root/bench/half_close_client.py" "$port" "$folder/data/live/history.sqlite" "$trials" \
      "$label, round $round"
    stop_all
  done
done
