#!/usr/bin/env bash
# Throughput of GET /api/health on the real server against nginx serving a
# static JSON file of the same size on loopback, in one run, with wrk at 50
# keep-alive connections (three alternating rounds of 5 s, the best of each
# side). Prints both and the ratio. Target: the server at
# 0.8x nginx or better.
#
#   bench/health_bench.sh [--smoke] [build folder]     (default build/release)
#
# --smoke runs each side for one second (CI checks that the bench works; the
# figures are read by hand). Every process it starts runs in its own process
# group and is ended on exit.
set -euo pipefail

duration=5s
rounds=3
if [[ "${1:-}" == "--smoke" ]]; then
  duration=1s
  rounds=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
server_bin="$build/bin/quorvex-server"
connections=50
threads=4

# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is not installed (scripts/setup.sh)" >&2; exit 2; }

server_port=$(free_port)
nginx_port=$(free_port)
worker_port=$(free_port)  # nothing listens there; the health route never asks

(cd "$work" && PORT=$server_port NODE_WORKER_PORT=$worker_port PLENK_DATA_DIR="$work/data" \
  PLENK_WORKER_SUPERVISOR=external QUORVEX_LOG=off exec setsid "$server_bin" >"$work/server.log" 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$server_port/api/health"

# The same number of bytes as the server's answer, served by nginx.
mkdir -p "$work/www" "$work/nginx"
# nginx's workers drop to an unprivileged user when started as root.
chmod 755 "$work" "$work/www"
curl -fs "http://127.0.0.1:$server_port/api/health" >"$work/www/health.json"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health { default_type application/json; alias $work/www/health.json; }
  }
}
CONF
(exec setsid "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/api/health"

requests_per_second() {  # url
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'
}

# The two sides take turns, and each keeps its best round, so that a burst
# of load from elsewhere on the machine does not decide the ratio.
server_rps=0
nginx_rps=0
for _ in $(seq 1 "$rounds"); do
  s=$(requests_per_second "http://127.0.0.1:$server_port/api/health")
  n=$(requests_per_second "http://127.0.0.1:$nginx_port/api/health")
  server_rps=$(awk -v a="$server_rps" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
  nginx_rps=$(awk -v a="$nginx_rps" -v b="$n" 'BEGIN { print (b > a ? b : a) }')
done
echo "quorvex-server GET /api/health: $server_rps requests/s"
echo "nginx, same-sized static file:  $nginx_rps requests/s"
awk -v s="$server_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio server/nginx: %.2f (target 0.80 or better)\n", s / n }'
