#!/usr/bin/env bash
# Installs what is missing, builds the optimised flavour and starts the system
# on its embedded defaults: the desktop program where a display is available
# (it starts the server and the script worker itself), else the server alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh release
bin=build/release/bin
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/quorvex-desktop" ]; then
  exec "$bin/quorvex-desktop"
fi
if [ -x "$bin/quorvex-server" ]; then
  exec "$bin/quorvex-server"
fi
echo "Built. No program to start yet."
