#!/usr/bin/env bash
# Installs what is missing, builds the three flavours and runs every test:
# the C++ tests under AddressSanitizer/UBSan, the addon's Node.js tests,
# the end-to-end tests against the optimised programs, and the fuzz targets'
# corpus replay with a short run of each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
bash scripts/build.sh asan
bash scripts/build.sh release
bash scripts/build.sh fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${QUORVEX_TEST_JOBS:-$(nproc)}

status=0
if ctest --test-dir build/release -N -L release | grep -q 'Total Tests: [1-9]'; then
  echo "== tests against the optimised build (addon in Node.js, benchmarks' smoke runs)"
  ctest --test-dir build/release --output-on-failure -j "$jobs" -L release || status=1
fi
echo "== C++ tests (AddressSanitizer + UBSan)"
ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE release || status=1
echo "== fuzz targets: seed corpus replayed, then a short run of each"
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz || status=1
exit $status
