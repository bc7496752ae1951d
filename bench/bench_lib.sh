# Shared by the wrk benchmark scripts (sourced, not run): their command line,
# a scratch folder, processes started in their own process groups and ended
# on exit, free loopback ports, waiting for an address to answer, one
# measured wrk run, and the median and spread of several rounds.
#
# Sourced with the script's arguments, `[--smoke] [--rounds N] [build folder]`
# (default build/release), it sets `rounds` (3; --smoke: 1), `duration` of
# each measured run (5s; --smoke: 1s), `warm` (the warm-up run before each,
# 1s), `root`, `build` and `server_bin`.

duration=5s
warm=1s
rounds=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) duration=1s; rounds=1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    *) break ;;
  esac
done
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
server_bin="$build/bin/quorvex-server"

[[ -x "$server_bin" ]] || { echo "no server at $server_bin (scripts/build.sh release)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {  # url
  for _ in $(seq 1 300); do
    if curl -fs -o /dev/null -H 'Host: localhost' "$1"; then return 0; fi
    sleep 0.05
  done
  echo "no answer from $1" >&2
  exit 1
}

# Ends the processes started so far (each in its own process group).
stop_all() {
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

# nginx_bin: the nginx program, or exit 2 when it is missing.
find_nginx() {
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [[ -x "$nginx_bin" ]] || { echo "nginx is not installed (scripts/setup.sh)" >&2; exit 2; }
}

# Starts nginx with the given `http { server { ... } }` body (plus upstream
# blocks) in folder $1 and waits for $2 to answer.
start_nginx() {  # folder url workers http_body
  local folder=$1 url=$2 workers=$3 body=$4
  mkdir -p "$folder"
  # nginx's workers drop to an unprivileged user when started as root.
  chmod 755 "$work" "$folder"
  cat >"$folder/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $folder/nginx.pid;
error_log $folder/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $folder/body;
  proxy_temp_path $folder/proxy;
  fastcgi_temp_path $folder/fastcgi;
  uwsgi_temp_path $folder/uwsgi;
  scgi_temp_path $folder/scgi;
  keepalive_requests 1000000;
$body
}
CONF
  (exec setsid "$nginx_bin" -p "$folder" -c "$folder/nginx.conf" >"$folder/out.log" 2>&1) &
  pids+=($!)
  wait_for "$url"
}

# One wrk run: prints "requests_per_second p50_ms". Errors and non-2xx
# answers go to standard error with the label.
measure() {  # label url connections duration [threads]
  local threads=${5:-$(( $3 < 2 ? 1 : 2 ))}
  wrk -t"$threads" -c"$3" -d"$4" --latency -H 'Host: localhost' "$2" | awk -v label="$1" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    $0 ~ /Non-2xx|Socket errors/ { print label ": " $0 > "/dev/stderr" }
    END { printf "%.1f %.4f\n", rps, p50 }'
}

# "median min max" of the numbers given.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}

# servers: this build's server, and a second build's when the command line
# names two build folders (`[--smoke] [--rounds N] [build folder] [other]`),
# for benchmarks that set one build beside another.
servers_to_compare() {
  servers=("$server_bin")
  local folders=()
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --smoke) shift ;;
      --rounds) shift 2 ;;
      *) folders+=("$1"); shift ;;
    esac
  done
  (( ${#folders[@]} == 2 )) && servers+=("$(realpath "${folders[1]}")/bin/quorvex-server")
  return 0
}
