// Throughput of the JSON reader against nlohmann::json's parser on one
// generated document of about 10 MB: a batch of products, each a list of
// rank snapshots in object or array form, with some free-form members. The
// reader is measured reading it into typed records (what the core does) and
// into generic values (what a free-form member costs); nlohmann parses it
// into its value tree. At the end the program prints the throughput ratios.

#include "common/json_reader.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"

namespace {

struct Snapshot {
  std::string date;
  double rank = 0;
  std::optional<std::string> note;
};
constexpr auto describe_json(quorvex::JsonTag<Snapshot>) {
  using quorvex::json_field;
  return quorvex::json_record("Snapshot", json_field("date", &Snapshot::date),
                              json_field("rank", &Snapshot::rank), json_field("note", &Snapshot::note));
}

using Batch = std::map<std::string, std::vector<Snapshot>>;

std::string make_document(std::size_t target_bytes) {
  std::mt19937_64 random(20240501);
  std::string text = "{";
  for (int product = 0; text.size() < target_bytes; ++product) {
    if (product > 0) text += ",\n";
    char key[32];
    std::snprintf(key, sizeof key, "\"US:B0%08d\":[", product);
    text += key;
    for (int i = 0; i < 40; ++i) {
      if (i > 0) text += ',';
      char entry[160];
      const double rank = static_cast<double>(random() % 2'000'000) + (random() % 100) / 100.0;
      const int day = 1 + i % 28;
      if (i % 4 == 3) {
        std::snprintf(entry, sizeof entry, "[\"2024-03-%02dT12:00:00Z\",%.2f,null]", day, rank);
      } else if (i % 4 == 2) {
        std::snprintf(entry, sizeof entry,
                      "{\"date\":\"2024-03-%02d\",\"rank\":%lld,\"note\":\"caf\\u00e9 \xE2\x82\xAC\","
                      "\"extra\":{\"seen\":[true,false,null],\"by\":\"scanner\"}}",
                      day, static_cast<long long>(rank));
      } else {
        std::snprintf(entry, sizeof entry, "{\"rank\": %.6g, \"date\": \"2024-03-%02d\"}", rank, day);
      }
      text += entry;
    }
    text += ']';
  }
  text += "}";
  return text;
}

const std::string& document() {
  static const std::string text = make_document(10 * 1024 * 1024);
  return text;
}

void BM_ReaderTyped(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto batch = quorvex::read_json<Batch>(text);
    if (!batch.ok()) state.SkipWithError(batch.error().text().c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReaderGeneric(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = quorvex::read_json_value(text);
    if (!value.ok()) state.SkipWithError(value.error().text().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ReaderTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderGeneric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const quorvex::bench::BenchArgs args = quorvex::bench::read_bench_args(argc, argv);
  std::printf("document: %zu bytes\n", document().size());
  const quorvex::bench::BenchFigures figures = quorvex::bench::run_benchmarks(args);
  const double nlohmann = figures.counter_of("BM_Nlohmann", "bytes_per_second");
  if (nlohmann > 0) {
    for (const char* name : {"BM_ReaderTyped", "BM_ReaderGeneric"}) {
      const double ours = figures.counter_of(name, "bytes_per_second");
      if (ours <= 0) continue;
      std::printf("throughput ratio %s / BM_Nlohmann: %.2f (%.0f MB/s vs %.0f MB/s)\n", name, ours / nlohmann,
                  ours / 1e6, nlohmann / 1e6);
    }
  }
  // The figure from the median round of each side.
  const double bytes = static_cast<double>(document().size());
  const double typed = figures.seconds_of("BM_ReaderTyped");
  const double tree = figures.seconds_of("BM_Nlohmann");
  if (typed > 0 && tree > 0) {
    std::printf("figure:\tJSON reader, typed\t%.0f MB/s\tnlohmann::json %.0f MB/s\t-\t%.2fx\n", bytes / typed / 1e6,
                bytes / tree / 1e6, tree / typed);
  }
  return 0;
}
