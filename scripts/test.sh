#!/usr/bin/env bash
# Installs what is missing, then builds each flavour and runs its tests:
#   asan     the C++ tests under AddressSanitizer/UBSan (the plain-computation
#            suites as one process each, every test's name listed)
#   release  the addon's Node.js tests, the fault run's short form and the
#            benchmarks' smoke runs against the optimised programs
#   fuzz     the fuzz targets' corpus replay and a short run of each
# The sanitizer build comes first; while its tests run, the optimised and
# fuzz builds go on beside them at the lowest CPU priority (the tests mostly
# wait on servers, windows and processes, which leaves cores idle), and each
# flavour's build output and results show in this order as soon as they are
# ready. A flavour that fails to build or to pass does not stop the next one;
# the exit status is non-zero when any failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${QUORVEX_TEST_JOBS:-$(nproc)}

results=()
status=0

# report FLAVOUR PART OUTCOME: one line of the closing summary.
report() {
  results+=("$(printf '%-8s %-28s %s' "$1" "$2" "$3")")
  [[ $3 == passed ]] || status=1
}

# build FLAVOUR: true when it built; a failure is reported.
build() {
  echo "== $1: build"
  local started=$SECONDS
  if bash scripts/build.sh "$1"; then
    report "$1" "build ($((SECONDS - started)) s)" passed
  else
    report "$1" "build ($((SECONDS - started)) s)" failed
    return 1
  fi
}

# build_behind FLAVOUR...: builds the flavours one after another in the
# background, at the lowest CPU priority; `built` waits for each.
later=$(mktemp -d)
trap 'rm -rf "$later"' EXIT
build_behind() {
  (
    for flavour in "$@"; do
      started=$(date +%s)
      nice -n 19 bash scripts/build.sh "$flavour" > "$later/$flavour.log" 2>&1
      echo "$? $(($(date +%s) - started))" > "$later/$flavour.done"
    done
  ) &
}

# built FLAVOUR: waits for its build behind, shows its output, and is true
# when it built; a failure is reported.
built() {
  echo "== $1: build"
  while [[ ! -e $later/$1.done ]]; do sleep 1; done
  cat "$later/$1.log"
  local outcome took
  read -r outcome took < "$later/$1.done"
  if [[ $outcome == 0 ]]; then
    report "$1" "build ($took s)" passed
  else
    report "$1" "build ($took s)" failed
    return 1
  fi
}

# run FLAVOUR PART CTEST-ARGUMENTS...: runs that part of the flavour's tests.
run() {
  local flavour=$1 part=$2
  shift 2
  echo "== $flavour: $part"
  local started=$SECONDS
  if ctest --test-dir "build/$flavour" -j "$jobs" "$@"; then
    report "$flavour" "$part ($((SECONDS - started)) s)" passed
  else
    report "$flavour" "$part ($((SECONDS - started)) s)" failed
  fi
}

if build asan; then
  build_behind release fuzz
  run asan "C++ suites" -L suite -V
  run asan "C++ tests" -LE 'release|suite' --output-on-failure
else
  build_behind release fuzz
fi
if built release; then
  run release "optimised build's tests" -L release --output-on-failure
fi
if built fuzz; then
  run fuzz "fuzz targets" -L fuzz --output-on-failure
fi

echo "== results"
printf '%s\n' "${results[@]}"
exit $status
