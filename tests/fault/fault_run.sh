#!/usr/bin/env bash
# Fault run against the optimised server: the script worker killed under
# load, the server killed during mobile sync writes, parallel 95 MiB bodies
# and thousands of idle and slow connections. Prints a table of figures;
# exits non-zero only on a real fault (lost acknowledged write, damaged
# database, crash, hang, proxy not recovering), never on a speed or memory
# figure.
#
#   bash tests/fault/fault_run.sh            long run, by hand (a few minutes)
#   bash tests/fault/fault_run.sh --short    the CI run (well under 2 minutes)
#
# Other options: --server PATH, --only proxy|kills|bodies|idle, --seed N,
# --keep (see fault_run.py). Needs build/release (scripts/build.sh release),
# python3 and node.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Ten thousand idle connections need as many descriptors in this run and in
# the server, which inherits the limit: raise the soft limit to the hard one.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

exec python3 "$here/fault_run.py" "$@"
