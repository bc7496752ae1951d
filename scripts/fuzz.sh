#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz for a set time each.
#   scripts/fuzz.sh [--build DIR] [--seconds N] [--jobs J] [target...]
# DIR is the fuzz build (default build/fuzz, made by scripts/build.sh fuzz);
# N the seconds per target (default 600); J parallel fuzzing processes per
# target (default 1). Without targets every target runs, one after another.
# New inputs go to a scratch folder, never into the tree; a crash leaves its
# input as crash-* in the current folder and the script ends with status 1
# after the remaining targets. Each target's last status line is printed:
# executions, coverage and corpus size.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=600
jobs=1
targets=()
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n 2,10p "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for source in "$root"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  binary="$build/bin/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz: $binary is missing (run scripts/build.sh fuzz)" >&2
    status=1
    continue
  fi
  mkdir -p "$scratch/$target"
  log="$scratch/$target.log"
  # -timeout: an input that takes longer than 10 s counts as a hang.
  if "$binary" "$scratch/$target" "$root/tests/fuzz/corpus/$target" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -jobs="$jobs" -workers="$jobs" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  stats=$(grep -E '^#[0-9]+' "$log" | tail -1)
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{s+=$2} END {print s+0}')
  echo "fuzz: $target $result after ${seconds}s: $runs executions; last status: ${stats:-none}"
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|property violated|Test unit written' "$log" | head -20
  fi
done
exit $status
