#!/usr/bin/env bash
# Throughput of GET /api/health on the real server against nginx (8 worker
# processes) serving a static JSON file of the same size on loopback, with
# wrk at 50 and at 200 keep-alive connections. Target: the server at 1.0x
# nginx or better at both counts.
#
# Fair to both sides: each round starts both afresh, warms each the same way
# right before it is measured, and the side that goes first alternates from
# round to round. Prints the median of the rounds and their spread.
#
#   bench/health_bench.sh [--smoke] [--rounds N] [build folder]   (default build/release)
#
# --smoke: one round of one second per side (CI checks that the bench works).
# Every process it starts runs in its own process group and is ended on exit.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh" "$@"
find_nginx
sides=(server nginx)
counts=(50 200)
threads=4

declare -A rps
for round in $(seq 1 "$rounds"); do
  server_port=$(free_port)
  nginx_port=$(free_port)
  worker_port=$(free_port)  # nothing listens there; the health route never asks
  folder="$work/round$round"
  mkdir -p "$folder/data" "$folder/www"
  (cd "$folder" && PORT=$server_port NODE_WORKER_PORT=$worker_port PLENK_DATA_DIR="$folder/data" \
    PLENK_WORKER_SUPERVISOR=external QUORVEX_LOG=off exec setsid "$server_bin" >"$folder/server.log" 2>&1) &
  pids+=($!)
  wait_for "http://127.0.0.1:$server_port/api/health"
  # The same number of bytes as the server's answer, served by nginx.
  chmod 755 "$work" "$folder" "$folder/www"
  curl -fs "http://127.0.0.1:$server_port/api/health" >"$folder/www/health.json"
  start_nginx "$folder/nginx" "http://127.0.0.1:$nginx_port/api/health" 8 "
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health { default_type application/json; alias $folder/www/health.json; }
  }"

  declare -A port_of=([server]=$server_port [nginx]=$nginx_port)
  order=("${sides[@]}")
  (( round % 2 == 0 )) && order=("${sides[1]}" "${sides[0]}")
  for c in "${counts[@]}"; do
    for side in "${order[@]}"; do
      url="http://127.0.0.1:${port_of[$side]}/api/health"
      measure "$side" "$url" "$c" "$warm" "$threads" >/dev/null
      read -r r _ < <(measure "$side" "$url" "$c" "$duration" "$threads")
      rps[$side,$c]+="$r "
    done
  done
  stop_all
done

echo "GET /api/health; $rounds round(s) of $duration per side after $warm of warming; median [lowest-highest]"
for c in "${counts[@]}"; do
  read -r sm sl sh < <(spread ${rps[server,$c]})
  read -r nm nl nh < <(spread ${rps[nginx,$c]})
  printf 'quorvex-server at %3s connections: %9.0f [%.0f-%.0f] requests/s\n' "$c" "$sm" "$sl" "$sh"
  printf 'nginx, same-sized static file:      %9.0f [%.0f-%.0f] requests/s\n' "$nm" "$nl" "$nh"
  awk -v c="$c" -v s="$sm" -v n="$nm" 'BEGIN {
    printf "ratio server/nginx at %s connections: %.2f (target 1.00 or better)\n", c, s / n
    printf "figure:\thealth, %s conn\t%.0f req/s\tnginx %.0f req/s\t>= 1.0x\t%s\n", c, s, n, (s >= n) ? "met" : "not met"
  }'
done
