#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz for a set time each.
#   scripts/fuzz.sh [--build DIR] [--parallel P] [--scratch] SECONDS [target...]
# SECONDS per target; without targets, every target. DIR is the fuzz build
# (default build/fuzz, made by scripts/build.sh fuzz). P targets run at once
# (default 1). Each target starts from its seed corpus in
# tests/fuzz/corpus/<target>/; afterwards the inputs that reach new code are
# merged into that folder (not with --scratch, as the CTest short run does).
# A crash, leak, hang (over 10 s) or violated property leaves its input in
# DIR/crashes/<target>/ and makes the script end with status 1. For each
# target one line gives executions, executions per second, coverage (cov,
# ft) and corpus size.
set -uo pipefail

# The whole script is one function, read before it runs: editing this file
# during a long run then cannot change what the run does.
main() {
  root=$(cd "$(dirname "$0")/.." && pwd)
  build="$root/build/fuzz"
  parallel=1
  merge=1
  seconds=
  targets=()
  while (($#)); do
    case "$1" in
      --build) build=$2; shift 2 ;;
      --parallel) parallel=$2; shift 2 ;;
      --scratch) merge=0; shift ;;
      -h|--help) sed -n 2,12p "$0"; exit 0 ;;
      *) if [ -z "$seconds" ]; then seconds=$1; else targets+=("$1"); fi; shift ;;
    esac
  done
  if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
    echo "usage: scripts/fuzz.sh [--build DIR] [--parallel P] [--scratch] SECONDS [target...]" >&2
    exit 2
  fi
  if ((${#targets[@]} == 0)); then
    for source in "$root"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
  fi

  # Sanitizer reports name functions and lines only through a symbolizer, which
  # clang-16's runtime does not find on its own.
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
    for symbolizer in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer)"; do
      if [ -x "$symbolizer" ]; then
        export ASAN_SYMBOLIZER_PATH=$(readlink -f "$symbolizer")
        break
      fi
    done
  fi

  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT

  # Runs one target; its summary goes to $scratch/<target>.summary.
  run_target() {
    local target=$1 binary="$build/bin/$1" seeds="$root/tests/fuzz/corpus/$1"
    local work="$scratch/$target.corpus" log="$scratch/$target.log" crashes="$build/crashes/$target"
    local summary="$scratch/$target.summary" result=ok
    if [ ! -x "$binary" ]; then
      echo "fuzz: $target FAILED: $binary is missing (run scripts/build.sh fuzz)" >"$summary"
      return 1
    fi
    mkdir -p "$work" "$crashes" "$seeds"
    "$binary" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || result=FAILED
    local runs rate last
    runs=$(awk '/^stat::number_of_executed_units/ {print $2}' "$log")
    rate=$(awk '/^stat::average_exec_per_sec/ {print $2}' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9A-Za-z]+')
    if [ "$result" = ok ] && ((merge)); then
      "$binary" -merge=1 "$seeds" "$work" >"$scratch/$target.merge.log" 2>&1 || result=FAILED
    fi
    {
      echo "fuzz: $target $result after ${seconds}s: ${runs:-0} executions, ${rate:-0}/s, ${last:-no status}," \
           "$(find "$seeds" -type f | wc -l) inputs in the seed corpus"
      if [ "$result" = FAILED ]; then
        grep -E 'ERROR|SUMMARY|property violated|Test unit written|^  *#[0-9]+ .* in ' "$log" | head -30
        echo "fuzz: full log of $target follows"
        tail -60 "$log"
      fi
    } >"$summary"
    [ "$result" = ok ]
  }

  status=0
  running=0
  for target in "${targets[@]}"; do
    run_target "$target" &
    running=$((running + 1))
    if ((running >= parallel)); then
      wait -n || status=1
      running=$((running - 1))
    fi
  done
  while ((running > 0)); do
    wait -n || status=1
    running=$((running - 1))
  done
  for target in "${targets[@]}"; do cat "$scratch/$target.summary"; done
  return $status
}

main "$@"
exit
