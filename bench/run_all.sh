#!/usr/bin/env bash
# Every benchmark in one run: builds the release flavour, runs each benchmark
# (each one warms both of its sides alike, rotates their order between
# rounds and reports the median of its rounds with the spread), and prints
# one table: the figure, its anchor from the same run, the target, and
# whether it is met. A benchmark whose program was not built shows as such.
#
#   bash bench/run_all.sh [--smoke] [--rounds N] [--no-build]
#
# --smoke runs every benchmark's short version (small inputs, one round):
# it checks that they all work; its figures mean little. Full logs go to
# build/release/bench-logs/. The machine's load before and after is printed:
# other work on the machine skews the figures.
#
# A benchmark reports its table rows as lines
#   figure:<TAB>row<TAB>figure<TAB>anchor<TAB>target<TAB>met|not met|-
# and for one that prints none the table shows its last line.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
smoke=()
rounds=()
build_first=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) smoke=(--smoke); shift ;;
    --rounds) rounds=(--rounds "$2"); shift 2 ;;
    --no-build) build_first=0; shift ;;
    *) echo "usage: $0 [--smoke] [--rounds N] [--no-build]" >&2; exit 2 ;;
  esac
done

build="$root/build/release"
if (( build_first )); then
  QUORVEX_JOBS=${QUORVEX_JOBS:-2} bash "$root/scripts/build.sh" release || exit 1
fi
bin="$build/bin"
logs="$build/bench-logs"
mkdir -p "$logs"

rows=()  # "row<TAB>figure<TAB>anchor<TAB>target<TAB>met"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# run NAME COMMAND...: runs one benchmark, keeps its log and its rows.
run() {
  local name=$1
  shift
  echo "== $name" >&2
  local log="$logs/$name.log"
  if ! "$@" >"$log" 2>&1; then
    rows+=("$name"$'\t'"failed (see $log)"$'\t-\t-\t-')
    return
  fi
  local found
  found=$(grep -a $'^figure:\t' "$log" | cut -f2-)
  if [[ -z "$found" ]]; then
    # No rows of its own: its summary lines (those naming a ratio), else its last line.
    found=$(grep -aiE 'faster|ratio' "$log" | tr -s ' ' | cut -c1-90)
    [[ -z "$found" ]] && found=$(grep -av '^\s*$' "$log" | tail -n 1 | cut -c1-90)
    while IFS= read -r line; do rows+=("$name"$'\t'"$line"$'\t-\t-\t-'); done <<<"$found"
    return
  fi
  while IFS= read -r line; do rows+=("$line"); done <<<"$found"
}

# program NAME [ARGS...]: a compiled benchmark, or a "not built" row.
program() {
  local name=$1
  shift
  if [[ -x "$bin/$name" ]]; then
    run "$name" "$bin/$name" "${smoke[@]}" "$@"
  else
    rows+=("$name"$'\t'"not built"$'\t-\t-\t-')
  fi
}

run health_bench bash "$root/bench/health_bench.sh" "${smoke[@]}" "${rounds[@]}" "$build"
run proxy_bench bash "$root/bench/proxy_bench.sh" "${smoke[@]}" "${rounds[@]}" "$build"
run half_close_bench bash "$root/bench/half_close_bench.sh" "${smoke[@]}" "${rounds[@]}" "$build"
run spool_budget_bench bash "$root/bench/spool_budget_bench.sh" "${smoke[@]}" "${rounds[@]}" "$build"
program sales_status_bench
program mobile_dashboard_bench
program momentum_list_bench "${rounds[@]}"
program royalty_groups_bench "${rounds[@]}"
program royalty_report_bench "${rounds[@]}"
# The large seller's routes at scale 1 and 3 and on the long watched history,
# on fixtures kept in the build folder (written by the first run of each day:
# minutes at scale 3 and for the long watched history).
if (( ${#smoke[@]} )); then
  program large_seller_bench "${rounds[@]}"
elif [[ -x "$bin/large_seller_bench" ]]; then
  for scale in 1 3; do
    run "large_seller_bench_${scale}x" "$bin/large_seller_bench" --scale=$scale \
      --fixture-dir="$build/bench-fixtures" "${rounds[@]}"
  done
  # The long watched history: the first start after an upgrade, the
  # momentum list alone and at once, and royalty groups after bursts of it.
  run "large_seller_bench_long_watch" "$bin/large_seller_bench" --long-watch \
    --only=first-start,/api/bsr/momentum,momentum-at-once,royalty-after-momentum \
    --fixture-dir="$build/bench-fixtures" "${rounds[@]}"
else
  rows+=("large_seller_bench"$'\t'"not built"$'\t-\t-\t-')
fi
program csv_import_bench
program bulk_price_bench
program json_reader_bench "${rounds[@]}"
program csv_parser_bench "${rounds[@]}"
program bsr_momentum_bench "${rounds[@]}"
addon="$build/lib/libquorvex_core.node"
if [[ -f "$addon" ]] && command -v node >/dev/null; then
  run addon_vs_js node "$root/bench/addon_vs_js.js" "$addon" "${smoke[@]}"
else
  rows+=("addon_vs_js"$'\t'"not built"$'\t-\t-\t-')
fi

echo
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
{
  printf 'benchmark\tfigure\tanchor (same run)\ttarget\tmet\n'
  printf '%s\n' "${rows[@]}"
} | column -t -s $'\t'
