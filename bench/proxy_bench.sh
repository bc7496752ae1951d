#!/usr/bin/env bash
# A small GET through the server's fallback proxy against nginx as a
# keep-alive reverse proxy in front of the same stand-in script worker, and
# against the worker alone, with wrk at 1 and at 10 keep-alive connections.
# Target: the server's proxy at least as fast as nginx's (requests per
# second at least 1.0x, p50 latency at most 1.0x), at both counts.
#
# Fair to every side: each round starts a fresh worker (keeping no log of
# requests), server and nginx; every side is warmed the same way right before
# it is measured; the order of the sides rotates from round to round. Prints
# the median of the rounds and their spread (lowest-highest).
#
#   bench/proxy_bench.sh [--smoke] [--rounds N] [build folder]   (default build/release)
#
# --smoke: one round of one second per side (CI checks that the bench works).
# Every process it starts runs in its own process group and is ended on exit.
set -euo pipefail

# shellcheck source=bench/bench_lib.sh
source "$(dirname "$0")/bench_lib.sh" "$@"
find_nginx
stand_in="$root/tests/support/stand_in_worker/node"
target=/bench/small?item=1
sides=(proxied nginx direct)
counts=(1 10)

declare -A rps p50
for round in $(seq 1 "$rounds"); do
  worker_port=$(free_port)
  server_port=$(free_port)
  nginx_port=$(free_port)
  folder="$work/round$round"
  mkdir -p "$folder/server" "$folder/data"
  (cd "$folder" && PORT=$worker_port QUORVEX_STAND_IN_KEEP_REQUESTS=0 exec setsid "$stand_in" \
    --env-file-if-exists=.env --experimental-strip-types src/main.ts >"$folder/worker.log" 2>&1) &
  pids+=($!)
  wait_for "http://127.0.0.1:$worker_port/api/health"
  (cd "$folder/server" && PORT=$server_port NODE_WORKER_PORT=$worker_port PLENK_WORKER_SUPERVISOR=external \
    PLENK_DATA_DIR="$folder/data" QUORVEX_LOG=quorvex_server=warn NO_COLOR=1 exec setsid "$server_bin" \
    >"$folder/server.log" 2>&1) &
  pids+=($!)
  start_nginx "$folder/nginx" "http://127.0.0.1:$nginx_port$target" auto "
  upstream worker { server 127.0.0.1:$worker_port; keepalive 64; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://worker;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$http_host;
    }
  }"
  wait_for "http://127.0.0.1:$server_port$target"

  declare -A port_of=([proxied]=$server_port [nginx]=$nginx_port [direct]=$worker_port)
  # Rotate the order of the sides: round r starts with side r.
  order=("${sides[@]:$(( (round - 1) % ${#sides[@]} ))}" "${sides[@]:0:$(( (round - 1) % ${#sides[@]} ))}")
  for c in "${counts[@]}"; do
    for side in "${order[@]}"; do
      url="http://127.0.0.1:${port_of[$side]}$target"
      measure "$side" "$url" "$c" "$warm" >/dev/null
      read -r r p < <(measure "$side" "$url" "$c" "$duration")
      rps[$side,$c]+="$r "
      p50[$side,$c]+="$p "
    done
  done
  stop_all
done

echo "GET $target; $rounds round(s) of $duration per side after $warm of warming; median [lowest-highest]"
printf '%-8s %5s %28s %30s\n' side conns "requests/s" "p50 ms"
for c in "${counts[@]}"; do
  for side in "${sides[@]}"; do
    read -r rm rl rh < <(spread ${rps[$side,$c]})
    read -r pm pl ph < <(spread ${p50[$side,$c]})
    printf '%-8s %5s %10.0f [%6.0f-%6.0f] %10.3f [%6.3f-%6.3f]\n' "$side" "$c" "$rm" "$rl" "$rh" "$pm" "$pl" "$ph"
  done
done
for c in "${counts[@]}"; do
  read -r prm _ _ < <(spread ${rps[proxied,$c]})
  read -r nrm _ _ < <(spread ${rps[nginx,$c]})
  read -r ppm _ _ < <(spread ${p50[proxied,$c]})
  read -r npm _ _ < <(spread ${p50[nginx,$c]})
  awk -v c="$c" -v pr="$prm" -v nr="$nrm" -v pp="$ppm" -v np="$npm" 'BEGIN {
    rr = pr / nr; pr50 = pp / np
    printf "proxy/nginx at %s connection(s): requests/s %.2fx, p50 %.2fx (target >= 1.00x and <= 1.00x)\n", c, rr, pr50
    printf "figure:\tproxy, %s conn\t%.0f req/s, p50 %.3f ms\tnginx %.0f req/s, p50 %.3f ms\t>= 1.0x req/s, <= 1.0x p50\t%s\n",
      c, pr, pp, nr, np, (rr >= 1.0 && pr50 <= 1.0) ? "met" : "not met"
  }'
done
