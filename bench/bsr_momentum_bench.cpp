// Batch sales-rank momentum: 100,000 products of 90 daily snapshots each,
// analysed one after another on one thread and then on the parallel pool.
// Prints the speed-up next to the number of cores it may use (target: at
// least 0.7x that number). Other work on the machine lowers the figure.
//
//   bsr_momentum_bench [--smoke] [benchmark flags]
// --smoke runs 1,000 products once, to check that the program works.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "core/bsr_momentum.h"

namespace {

using quorvex::core::BsrProduct;
using quorvex::core::BsrSnapshot;

constexpr double kNow = 1'719'705'600'000.0;  // 2024-06-30T00:00:00Z
std::size_t product_count = 100'000;
constexpr int kSnapshotsPerProduct = 90;

// "2024-06-30" minus `days` days, without going through a date library.
std::string date_before_now(int days) {
  static const int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = 2024, month = 6, day = 30 - days;
  while (day < 1) {
    if (--month == 0) {
      month = 12;
      --year;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    day += kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
  }
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

// Products of varied shapes: falling, rising, flat and noisy rank series.
const std::vector<BsrProduct>& products() {
  static const std::vector<BsrProduct> list = [] {
    std::vector<std::string> dates;
    for (int d = kSnapshotsPerProduct - 1; d >= 0; --d) dates.push_back(date_before_now(d));
    std::vector<BsrProduct> out;
    out.reserve(product_count);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t p = 0; p < product_count; ++p) {
      std::vector<BsrSnapshot> snapshots;
      snapshots.reserve(kSnapshotsPerProduct);
      const double base = 1'000.0 + static_cast<double>(p % 200'000);
      const double trend = static_cast<double>(static_cast<int>(p % 7) - 3) * 0.004;
      for (int i = 0; i < kSnapshotsPerProduct; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = 0.8 + 0.4 * static_cast<double>(state >> 40) / static_cast<double>(1ull << 24);
        snapshots.push_back({dates[static_cast<std::size_t>(i)], base * std::exp(trend * i) * noise});
      }
      out.emplace_back("B0" + std::to_string(10'000'000 + p), std::move(snapshots));
    }
    return out;
  }();
  return list;
}

void BM_BatchSingleThread(benchmark::State& state) {
  const auto& list = products();
  for (auto _ : state) {
    std::vector<quorvex::core::BsrMomentumResult> results;
    results.reserve(list.size());
    for (const auto& [key, snapshots] : list) {
      results.push_back(quorvex::core::analyze_bsr_momentum_internal(snapshots, kNow));
    }
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

void BM_BatchParallel(benchmark::State& state) {
  const auto& list = products();
  for (auto _ : state) {
    auto results = quorvex::core::analyze_bsr_momentum_batch(list, kNow);
    if (!results.ok()) state.SkipWithError(results.error().reason.c_str());
    benchmark::DoNotOptimize(results.value().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

BENCHMARK(BM_BatchSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const quorvex::bench::BenchArgs args = quorvex::bench::read_bench_args(argc, argv);
  if (args.smoke) product_count = 1'000;
  const quorvex::bench::BenchFigures figures = quorvex::bench::run_benchmarks(args);

  const double single = figures.seconds_of("BM_BatchSingleThread") * 1e3;
  const double parallel = figures.seconds_of("BM_BatchParallel") * 1e3;
  // The cores this process may run on (taskset narrows them), not the machine's.
  cpu_set_t allowed;
  const unsigned cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                             ? static_cast<unsigned>(CPU_COUNT(&allowed))
                             : std::thread::hardware_concurrency();
  if (single > 0 && parallel > 0) {
    const double speedup = single / parallel;
    std::printf("\n%zu products x %d snapshots: single thread %.1f ms, parallel %.1f ms\n", product_count,
                kSnapshotsPerProduct, single, parallel);
    std::printf("speed-up %.2fx on %u cores (%.2fx per core; target 0.70x per core: %s)\n", speedup, cores,
                speedup / cores, speedup >= 0.7 * cores ? "met" : "NOT met");
    const auto [low, high] = figures.spread_of("BM_BatchParallel");
    std::printf("figure:\tbatch momentum, %zu products\t%.1f ms [%.1f-%.1f], %.2fx\tone thread %.1f ms\t"
                ">= 0.70x per core (%u cores)\t%s\n",
                product_count, parallel, low * 1e3, high * 1e3, speedup, single, cores,
                speedup >= 0.7 * cores ? "met" : "not met");
  }
  return 0;
}
