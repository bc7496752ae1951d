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
#include "core/royalty_engine.h"

namespace {

using quorvex::core::build_royalty_group_intelligence_json;
using quorvex::core::read_fact_inputs;

std::size_t fact_count = 1'000'000;

// Facts of 90 days over 2,000 products, in the mix a seller's imports give:
// sales and royalty rows, campaign and search-term rows, some returns, a few
// other marketplaces and a few undone facts.
std::string make_facts(std::size_t count) {
  static const char* kSources[] = {"Organic", "Sponsored Products", "External", "", "off-amazon"};
  static const char* kGroups[] = {"", "Tier 1", "Tier 2", ""};
  std::string text = "[";
  text.reserve(count * 190);
  char buffer[512];
  unsigned seed = 12345;
  auto next = [&]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned day = next() % 90;
    const unsigned month = 3 + day / 30;
    const unsigned dom = 1 + day % 30;
    const unsigned product = next() % 2000;
    const unsigned kind = next() % 10;
    const char* marketplace = (next() % 20 == 0) ? "UK" : "US";
    const char* undone = (next() % 50 == 0) ? ",\"undone\":true" : "";
    int n = 0;
    if (kind < 4) {
      n = std::snprintf(buffer, sizeof buffer,
                        R"({"importType":"sales","payload":{"marketplace":"%s","orderDate":"2024-%02u-%02uT10:00:00Z","asin":"B0%08u","units":%u,"royalty":%u.%02u,"source":"%s","group":"%s"},"provenance":"import","recordedAt":"2024-06-01T00:00:00Z"%s})",
                        marketplace, month, dom, product, 1 + next() % 5, next() % 20, next() % 100,
                        kSources[next() % 5], kGroups[next() % 4], undone);
    } else if (kind < 6) {
      n = std::snprintf(buffer, sizeof buffer,
                        R"({"importType":"royalties","payload":{"marketplace":"%s","date":"2024-%02u-%02u","asin":"b0%08u","units":"%u","royalties":"$%u.%02u","royaltyGroup":"%s"},"provenance":null,"recordedAt":"2024-06-01T00:00:00Z"%s})",
                        marketplace, month, dom, product, 1 + next() % 5, next() % 20, next() % 100,
                        kGroups[next() % 4], undone);
    } else if (kind < 9) {
      n = std::snprintf(buffer, sizeof buffer,
                        R"({"importType":"%s","payload":{"marketplace":"%s","date":"2024-%02u-%02u","asin":"B0%08u","units":%u,"spend":%u.%02u,"clicks":%u},"provenance":"ads","recordedAt":"2024-06-01T00:00:00Z"%s})",
                        kind == 8 ? "adsSearchTerms" : "adsCampaigns", marketplace, month, dom,
                        product, next() % 4, next() % 30, next() % 100, next() % 50, undone);
    } else {
      n = std::snprintf(buffer, sizeof buffer,
                        R"({"importType":"returns","payload":{"marketplace":"%s","date":"2024-%02u-%02u","asin":"B0%08u","units":1},"provenance":"import","recordedAt":"2024-06-01T00:00:00Z"%s})",
                        marketplace, month, dom, product, undone);
    }
    if (i > 0) text.push_back(',');
    text.append(buffer, static_cast<std::size_t>(n));
  }
  text.push_back(']');
  return text;
}

const std::string& facts_text() {
  static const std::string text = make_facts(fact_count);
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
