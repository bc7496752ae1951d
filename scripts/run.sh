#!/usr/bin/env bash
# Installs what is missing, builds the optimised flavour and starts the system
# on its embedded defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh release
if [ -x build/release/bin/quorvex-server ]; then
  exec build/release/bin/quorvex-server
fi
echo "Built. No program to start yet."
