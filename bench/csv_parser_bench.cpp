// Delimited-text parsing: parse_delimited_fast over a generated 100 MB CSV
// with quoted fields (embedded delimiters, doubled quotes, line breaks and
// non-ASCII text), then Python's C-accelerated csv module over the same file
// in the same run. Prints both in MB/s and their ratio (target: at least 5x).
// Both sides are warmed alike (one untimed parse) and give the median of
// their rounds, each parse building every row on a heap that has parsed
// once before.
//
//   csv_parser_bench [--smoke] [benchmark flags]
// --smoke uses a 1 MB file and one Python read, to check that the program works.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "core/csv_parser.h"
#include "tests/support/build_tree.h"

namespace {

std::size_t target_bytes = 100'000'000;

// Rows in the manner of a seller's export: dates, ASINs, quoted titles with
// commas and doubled quotes, a multi-line note now and then, prices, counts.
const std::string& content() {
  static const std::string text = [] {
    static const char* const kTitles[] = {
        "\"Funny Cat Shirt, Retro \"\"Vintage\"\" Style\"",
        "Plain Title Without Quotes",
        "\"Caf\xC3\xA9 au lait \xE2\x80\x93 Coffee Lover, Barista Gift\"",
        "\"Hiking; Camping | Outdoors\"",
    };
    std::string out = "date,asin,title,productType,marketplace,price,units,note\n";
    out.reserve(target_bytes + 256);
    for (std::size_t row = 0; out.size() < target_bytes; ++row) {
      char line[384];
      const int length = std::snprintf(
          line, sizeof line, "2024-%02zu-%02zu,B0%08zu,%s,%s,US,%zu.99,%zu,%s\n", row % 12 + 1, row % 28 + 1,
          row % 100'000'000, kTitles[row % 4], row % 3 == 0 ? "\"Standard t-shirt\"" : "Premium t-shirt",
          row % 30 + 9, row % 17, row % 10 == 0 ? "\"first line\nsecond line\"" : "");
      out.append(line, static_cast<std::size_t>(length));
    }
    return out;
  }();
  return text;
}

void BM_ParseDelimitedFast(benchmark::State& state) {
  const std::string& text = content();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = quorvex::core::parse_delimited_fast(text, ",", std::nullopt);
    if (!result.ok()) {
      state.SkipWithError(result.error().reason.c_str());
      break;
    }
    rows = result.value().size();
    benchmark::DoNotOptimize(result.value().data());
    // Freeing the rows is left out of the timing, as the Python side times its
    // read without freeing its rows.
    state.PauseTiming();
    { const auto discarded = std::move(result); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_ParseDelimitedFast)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the Python reader over `path`; its MB/s, or 0 when it could not run.
double python_megabytes_per_second(const std::filesystem::path& path, int repeats) {
  const std::string script = (quorvex::testing::source_dir() / "bench/csv_python_reader.py").string();
  const std::string command = "python3 '" + script + "' '" + path.string() + "' " + std::to_string(repeats);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0.0;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  if (!read || status != 0) return 0.0;
  return std::strtod(line, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const quorvex::bench::BenchArgs args = quorvex::bench::read_bench_args(argc, argv);
  if (args.smoke) target_bytes = 1'000'000;
  const quorvex::bench::BenchFigures figures = quorvex::bench::run_benchmarks(args);
  const double seconds_per_parse = figures.seconds_of("BM_ParseDelimitedFast");

  const std::string& text = content();
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  if (seconds_per_parse <= 0.0) return 0;
  const double ours = megabytes / seconds_per_parse;

  const auto path = std::filesystem::temp_directory_path() /
                    ("quorvex_csv_bench_" + std::to_string(::getpid()) + ".csv");
  {
    std::ofstream file(path, std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const double python = python_megabytes_per_second(path, args.smoke ? 1 : args.rounds);
  std::filesystem::remove(path);

  std::printf("\n%.1f MB of CSV: parse_delimited_fast %.1f MB/s", megabytes, ours);
  if (python > 0.0) {
    std::printf(", Python csv module %.1f MB/s, ratio %.2fx (target 5x: %s)\n", python, ours / python,
                ours >= 5.0 * python ? "met" : "NOT met");
    const auto [low, high] = figures.spread_of("BM_ParseDelimitedFast");
    std::printf("figure:\tCSV parser, %.0f MB\t%.0f MB/s [%.0f-%.0f]\tPython csv %.0f MB/s\t>= 5x\t%s\n", megabytes,
                ours, high > 0 ? megabytes / high : 0.0, low > 0 ? megabytes / low : 0.0, python,
                ours >= 5.0 * python ? "met" : "not met");
  } else {
    std::printf(", Python csv module could not be run\n");
  }
  return 0;
}
