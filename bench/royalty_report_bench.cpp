// The royalty-group report over a large fact list, next to the cost of only
// reading the same facts with the JSON reader. Target: the whole report
// (reading included) costs at most twice the reading alone.
//
//   royalty_report_bench [--smoke] [--facts=N] [benchmark flags]
// --smoke uses 10,000 facts and one round, to check that the program works.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_main.h"
#include "bench/royalty_facts_fixture.h"
#include "core/royalty_engine.h"

namespace {

using quorvex::core::build_royalty_group_intelligence_json;
using quorvex::core::read_fact_inputs;

std::size_t fact_count = 1'000'000;

const std::string& facts_text() {
  static const std::string text =
      quorvex::bench::royalty_facts_json(quorvex::bench::make_royalty_facts(fact_count));
  return text;
}

const std::string kSettings =
    R"({"qualifyingPeriodDays":30,"includeUnknownInNonOrganic":false,"rules":[)"
    R"({"name":"Tier 1","minimumTotalUnits":100},)"
    R"({"name":"Tier 2","minimumTotalUnits":1000,"minimumNonOrganicShare":0.3},)"
    R"({"name":"Tier 3","minimumTotalUnits":10000,"minimumNonOrganicUnits":3000}]})";

void BM_ReadFacts(benchmark::State& state) {
  const std::string& text = facts_text();
  for (auto _ : state) {
    auto facts = read_fact_inputs(text);
    if (!facts.ok()) state.SkipWithError(facts.error().message.c_str());
    benchmark::DoNotOptimize(facts);
  }
  state.counters["facts/s"] = benchmark::Counter(static_cast<double>(fact_count) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

void BM_RoyaltyGroupReport(benchmark::State& state) {
  const std::string& text = facts_text();
  for (auto _ : state) {
    auto report = build_royalty_group_intelligence_json(text, kSettings, "2024-05-31T12:00:00Z");
    if (!report.ok()) state.SkipWithError(report.error().reason.c_str());
    benchmark::DoNotOptimize(report);
  }
  state.counters["facts/s"] = benchmark::Counter(static_cast<double>(fact_count) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}

BENCHMARK(BM_ReadFacts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoyaltyGroupReport)->Unit(benchmark::kMillisecond);

// Best of a few runs, in seconds.
template <class F>
double best_seconds(F&& run, int rounds) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const quorvex::bench::BenchArgs args = quorvex::bench::read_bench_args(argc, argv, [](const char* arg) {
    if (std::strncmp(arg, "--facts=", 8) != 0) return false;
    fact_count = std::strtoull(arg + 8, nullptr, 10);
    return true;
  });
  if (args.smoke) fact_count = 10'000;
  const int rounds = args.smoke ? 1 : args.rounds;
  quorvex::bench::run_benchmarks(args);

  const std::string& text = facts_text();
  // Both sides once to warm them alike, then rounds in turn, the side that
  // goes first alternating.
  auto read_once = [&] { benchmark::DoNotOptimize(read_fact_inputs(text)); };
  auto report_once = [&] {
    benchmark::DoNotOptimize(build_royalty_group_intelligence_json(text, kSettings, "2024-05-31T12:00:00Z"));
  };
  read_once();
  report_once();
  std::vector<double> reads, reports;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      reads.push_back(best_seconds(read_once, 1));
      reports.push_back(best_seconds(report_once, 1));
    } else {
      reports.push_back(best_seconds(report_once, 1));
      reads.push_back(best_seconds(read_once, 1));
    }
  }
  std::sort(reads.begin(), reads.end());
  std::sort(reports.begin(), reports.end());
  const double read = reads[reads.size() / 2];
  const double report = reports[reports.size() / 2];
  std::printf("facts: %zu (%.1f MB of JSON); median of %d rounds [lowest-highest]\n", fact_count,
              text.size() / 1e6, rounds);
  std::printf("read only: %.3f s [%.3f-%.3f] (%.0f facts/s)\n", read, reads.front(), reads.back(),
              fact_count / read);
  std::printf("report:    %.3f s [%.3f-%.3f] (%.0f facts/s)\n", report, reports.front(), reports.back(),
              fact_count / report);
  std::printf("report / read: %.2f (target: at most 2.00)\n", report / read);
  std::printf("figure:\troyalty report, %zu facts\t%.3f s\treading the facts %.3f s\t<= 2.0x reading\t%s\n",
              fact_count, report, read, report <= 2 * read ? "met" : "not met");
  return 0;
}
