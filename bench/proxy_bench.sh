#!/usr/bin/env bash
# Latency and throughput of a small GET through the server's fallback proxy
# against the same GET sent straight to the stand-in script worker, in one
# run, with wrk at 10 concurrent keep-alive connections. Prints both and the
# ratios. Target: the proxy adds at most 15% to latency. For reference it
# also measures the server's own /api/health, which no worker serves: the
# server's cost per request without the proxy.
#
#   bench/proxy_bench.sh [--smoke] [build folder]     (default build/release)
#
# --smoke runs each side for one second (CI checks that the bench works; the
# figures are read by hand). Every process it starts runs in its own process
# group and is ended on exit.
set -euo pipefail

duration=10s
if [[ "${1:-}" == "--smoke" ]]; then
  duration=1s
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
server_bin="$build/bin/quorvex-server"
stand_in="$root/tests/support/stand_in_worker/node"
connections=10
threads=2
target=/bench/small?item=1

# shellcheck source=bench/bench_lib.sh
source "$root/bench/bench_lib.sh"

worker_port=$(free_port)
server_port=$(free_port)

# The worker first, then the server told that someone else supervises it.
(cd "$work" && PORT=$worker_port exec setsid "$stand_in" --env-file-if-exists=.env --experimental-strip-types src/main.ts \
  >"$work/worker.log" 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$worker_port/api/health"

mkdir -p "$work/server" "$work/data"
(cd "$work/server" && PORT=$server_port NODE_WORKER_PORT=$worker_port PLENK_WORKER_SUPERVISOR=external \
  PLENK_DATA_DIR="$work/data" QUORVEX_LOG=quorvex_server=warn NO_COLOR=1 exec setsid "$server_bin" \
  >"$work/server.log" 2>&1) &
pids+=($!)
wait_for "http://127.0.0.1:$server_port$target"

run() {  # label port [target] -> "label latency_avg_ms p50_ms p99_ms requests_per_s"
  local out
  out=$(wrk -t$threads -c$connections -d$duration --latency -H 'Host: localhost' "http://127.0.0.1:$2${3:-$target}")
  echo "$out" | awk -v label="$1" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "Latency" && NF >= 4 && avg == "" { avg = ms($2) }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    $0 ~ /Non-2xx|Socket errors/ { print label ": " $0 > "/dev/stderr" }
    END { printf "%s %.3f %.3f %.3f %.1f\n", label, avg, p50, p99, rps }'
}

# Warm both paths (connection pools, JIT), then measure.
wrk -t1 -c$connections -d1s -H 'Host: localhost' "http://127.0.0.1:$worker_port$target" >/dev/null
wrk -t1 -c$connections -d1s -H 'Host: localhost' "http://127.0.0.1:$server_port$target" >/dev/null
direct=$(run direct "$worker_port")
proxied=$(run proxied "$server_port")
native=$(run native "$server_port" /api/health)

echo "GET $target, $connections keep-alive connections, $threads wrk threads, $duration each"
printf '%-8s %12s %10s %10s %12s\n' path "avg ms" "p50 ms" "p99 ms" "requests/s"
printf '%-8s %12s %10s %10s %12s\n' $direct
printf '%-8s %12s %10s %10s %12s\n' $proxied
printf '%-8s %12s %10s %10s %12s   (the server alone: GET /api/health)\n' $native
read -r _ d_avg d_p50 _ d_rps <<<"$direct"
read -r _ p_avg p_p50 _ p_rps <<<"$proxied"
awk -v da="$d_avg" -v pa="$p_avg" -v d50="$d_p50" -v p50="$p_p50" -v dr="$d_rps" -v pr="$p_rps" 'BEGIN {
  printf "latency ratio proxied/direct: avg %.3f, p50 %.3f (target: at most 1.150)\n", pa / da, p50 / d50
  printf "throughput ratio proxied/direct: %.3f\n", pr / dr
}'
