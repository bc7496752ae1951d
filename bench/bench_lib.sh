# Shared by the wrk benchmark scripts (sourced, not run): a scratch folder,
# processes started in their own process groups and ended on exit, free
# loopback ports, and waiting for an address to answer.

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
