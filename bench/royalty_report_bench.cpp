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
  const int rounds = args.smoke ? 1 : 3;
  quorvex::bench::run_benchmarks(args);

  const std::string& text = facts_text();
  const double read = best_seconds([&] { benchmark::DoNotOptimize(read_fact_inputs(text)); }, rounds);
  const double report = best_seconds(
      [&] {
        benchmark::DoNotOptimize(
            build_royalty_group_intelligence_json(text, kSettings, "2024-05-31T12:00:00Z"));
      },
      rounds);
  std::printf("facts: %zu (%.1f MB of JSON)\n", fact_count, text.size() / 1e6);
  std::printf("read only: %.3f s (%.0f facts/s)\n", read, fact_count / read);
  std::printf("report:    %.3f s (%.0f facts/s)\n", report, fact_count / report);
  std::printf("report / read: %.2f (target: at most 2.00)\n", report / read);
  return 0;
}
