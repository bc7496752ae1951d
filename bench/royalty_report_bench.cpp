// The royalty-group report over a large fact list, next to the cost of only
// reading the same facts with the JSON reader. Target: the whole report
// (reading included) costs at most twice the reading alone.
//
//   royalty_report_bench [--smoke] [--facts=N] [benchmark flags]
// --smoke uses 10,000 facts and one round, to check that the program works.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_rounds.h"
#include "bench/royalty_facts_fixture.h"
#include "core/royalty_engine.h"

namespace {

using quorvex::core::build_royalty_group_intelligence_json;
using quorvex::core::read_fact_inputs;

// main sets this before facts_text is first called; facts_text caches its text, so later changes
// have no effect.
std::size_t fact_count = 1'000'000;

// The text is built once, on the first call, from fact_count at that moment. Both benchmarks and
// the timed rounds in main share it, so fixture generation is never timed.
const std::string& facts_text() {
  static const std::string text =
      quorvex::bench::royalty_facts_json(quorvex::bench::make_royalty_facts(fact_count));
  return text;
}

// These are the fixture's three-tier rules, with a 30-day qualifying period in place of 1500.
const std::string kSettings =
    R"({"qualifyingPeriodDays":30,"includeUnknownInNonOrganic":false,"rules":[)"
    R"({"name":"Tier 1","minimumTotalUnits":100},)"
    R"({"name":"Tier 2","minimumTotalUnits":1000,"minimumNonOrganicShare":0.3},)"
    R"({"name":"Tier 3","minimumTotalUnits":10000,"minimumNonOrganicUnits":3000}]})";

// Times only read_fact_inputs over the cached text. The facts/s counter is fact_count times
// iterations as a rate over the run's time, and the bytes processed are the text size per
// iteration.
void BM_ReadFacts(benchmark::State& state) {
  const std::string& text = facts_text();
  for (auto _ : state) {
    auto facts = read_fact_inputs(text);
    // A failed read marks the run as failed with the reader's message, so no timing is reported as
    // if it succeeded.
    if (!facts.ok()) state.SkipWithError(facts.error().message.c_str());
    benchmark::DoNotOptimize(facts);
  }
  state.counters["facts/s"] = benchmark::Counter(static_cast<double>(fact_count) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

// Times the whole report, reading included, with a fixed as-of time so that the result does not
// depend on the clock.
void BM_RoyaltyGroupReport(benchmark::State& state) {
  const std::string& text = facts_text();
  for (auto _ : state) {
    // The same settings and instant are used as in main's timed rounds, so the two measures
    // compare like with like.
    auto report = build_royalty_group_intelligence_json(text, kSettings, "2024-05-31T12:00:00Z");
    if (!report.ok()) state.SkipWithError(report.error().reason.c_str());
    benchmark::DoNotOptimize(report);
  }
  state.counters["facts/s"] = benchmark::Counter(static_cast<double>(fact_count) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

// Both benchmarks report in milliseconds, since one pass over a million facts is far above
// microseconds.
BENCHMARK(BM_ReadFacts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoyaltyGroupReport)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::size_t> facts_flag;
  const quorvex::bench::BenchArgs args =
      quorvex::bench::read_bench_args(argc, argv, quorvex::bench::count_flag("--facts", facts_flag));
  // --facts wins; otherwise a smoke run uses 10,000 facts, and a full run keeps the 1,000,000
  // default.
  fact_count = facts_flag.value_or(args.smoke ? 10'000 : fact_count);
  const int rounds = args.smoke ? 1 : args.rounds;
  // Runs the registered benchmarks first; the first to run builds the cached facts text.
  quorvex::bench::run_benchmarks(args);

  // Reuses the same cached text, so the rounds below time exactly the input the benchmarks saw.
  const std::string& text = facts_text();
  auto read_once = [&] {
    return quorvex::bench::seconds_of([&] { benchmark::DoNotOptimize(read_fact_inputs(text)); });
  };
  auto report_once = [&] {
    return quorvex::bench::seconds_of([&] {
      benchmark::DoNotOptimize(build_royalty_group_intelligence_json(text, kSettings, "2024-05-31T12:00:00Z"));
    });
  };
  // The report lambda is passed first, so figures.a holds report times and figures.b reading
  // times.
  const quorvex::bench::RoundFigures figures = quorvex::bench::alternate_rounds(rounds, report_once, read_once);
  const std::vector<double> ratios = quorvex::bench::ratios_by_round(figures);
  const auto report = quorvex::bench::spread_of(figures.a);
  const auto read = quorvex::bench::spread_of(figures.b);
  const auto ratio = quorvex::bench::spread_of(ratios);
  std::printf("facts: %zu (%.1f MB of JSON); median of %d rounds [lowest-highest]\n", fact_count,
              text.size() / 1e6, rounds);
  // Facts per second are taken from the median time, not from the mean.
  std::printf("read only: %.3f s [%.3f-%.3f] (%.0f facts/s)\n", read.median, read.low, read.high,
              fact_count / read.median);
  std::printf("report:    %.3f s [%.3f-%.3f] (%.0f facts/s)\n", report.median, report.low, report.high,
              fact_count / report.median);
  std::printf("report / read, round by round: %.2f [%.2f-%.2f] (target: at most 2.00)\n", ratio.median,
              ratio.low, ratio.high);
  // Prints a tab-separated summary line; the target counts as met when the median report-to-read
  // ratio is at most 2.
  std::printf("figure:\troyalty report, %zu facts\t%.3f s, %.2fx reading [%.2f-%.2f]\treading the facts %.3f s\t"
              "<= 2.0x reading\t%s\n",
              fact_count, report.median, ratio.median, ratio.low, ratio.high, read.median,
              ratio.median <= 2 ? "met" : "not met");
  // Exits 0 whether or not the target is met; only the printed line tells.
  return 0;
}
