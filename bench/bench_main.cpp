/*
 * Reads a benchmark program's command line, runs Google Benchmark with a reporter that records
 * each round's timing, and answers median, spread and counter queries over the results.
 * read_bench_args comes first. It strips out --smoke, --rounds and the program's own flags,
 * leaving argv[0] and the rest for run_benchmarks. run_benchmarks adds the smoke or repetition
 * flags, starts the library and returns the recorded BenchFigures for the program's summary.
 */
#include "bench/bench_main.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorvex::bench {

namespace {

// The console output as usual, plus the figures of every finished run.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  explicit RecordingReporter(BenchFigures& figures) : figures_(figures) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Keeps only per-repetition iteration runs; aggregate rows and failed runs are skipped, and
      // the zero check keeps the division below defined.
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const std::string& name = run.run_name.function_name;
      // Seconds per iteration, one sample per repetition: 2.4 s accumulated over 4 iterations
      // gives 0.6.
      figures_.seconds[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      // Each repetition overwrites the counters, so the last one's values remain.
      for (const auto& [counter, value] : run.counters) figures_.counters[name][counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  BenchFigures& figures_;
};

}  // namespace

BenchArgs read_bench_args(int argc, char** argv, const OwnFlag& own_flag, int default_rounds) {
  BenchArgs args;
  args.rounds = default_rounds;
  for (int i = 0; i < argc; ++i) {
    // Null when argv[i] is the last argument.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (i == 0) {
      args.benchmark_args.push_back(argv[i]);
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      args.smoke = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && next) {
      // Consumes the value; atoi gives 0 for non-digits, which max raises to 1.
      args.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (const auto rounds = flag_value(argv[i], "--rounds")) {
      args.rounds = std::max(1, std::atoi(std::string(*rounds).c_str()));
    } else if (const int taken = own_flag ? own_flag(argv[i], next) : 0; taken > 0) {
      // The loop's ++i adds the final step, so taking 2 also skips `next`.
      i += taken - 1;
    } else {
      args.benchmark_args.push_back(argv[i]);
    }
  }
  return args;
}

std::optional<std::string_view> flag_value(std::string_view argument, std::string_view name) {
  // The character right after `name` must be "=": "--rowsx=5" and a bare "--rows" both give
  // nullopt.
  if (!argument.starts_with(name) || argument.substr(name.size(), 1) != "=") return std::nullopt;
  return argument.substr(name.size() + 1);
}

OwnFlag count_flag(std::string_view name, std::optional<std::size_t>& count) {
  return [name, &count](const char* argument, const char*) {
    const auto value = flag_value(argument, name);
    if (!value) return 0;
    // Text without digits sets 0 and still counts as taken.
    count = std::strtoull(std::string(*value).c_str(), nullptr, 10);
    return 1;
  };
}

double BenchFigures::seconds_of(const std::string& name) const {
  const auto it = seconds.find(name);
  if (it == seconds.end() || it->second.empty()) return 0.0;
  std::vector<double> sorted = it->second;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // With an even count the two middle samples are averaged: {1,2,3,4} gives 2.5.
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

std::pair<double, double> BenchFigures::spread_of(const std::string& name) const {
  const auto it = seconds.find(name);
  if (it == seconds.end() || it->second.empty()) return {0.0, 0.0};
  const auto [low, high] = std::minmax_element(it->second.begin(), it->second.end());
  return {*low, *high};
}

double BenchFigures::counter_of(const std::string& name, const std::string& counter) const {
  const auto it = counters.find(name);
  if (it == counters.end()) return 0.0;
  const auto value = it->second.find(counter);
  return value == it->second.end() ? 0.0 : value->second;
}

BenchFigures run_benchmarks(const BenchArgs& args) {
  // Writable arrays because argv holds char*; static so they outlive this call.
  static char min_time[] = "--benchmark_min_time=0";
  static char warm_up[] = "--benchmark_min_warmup_time=0.5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static std::string repetitions;
  std::vector<char*> argv = args.benchmark_args;
  if (args.smoke) {
    argv.push_back(min_time);
  } else {
    // Every benchmark is warmed the same way, then its rounds are spread
    // among the others' so that no side always runs first or last.
    repetitions = "--benchmark_repetitions=" + std::to_string(args.rounds);
    argv.push_back(warm_up);
    argv.push_back(repetitions.data());
    argv.push_back(interleave);
  }
  int count = static_cast<int>(argv.size());
  // Initialize takes the flags it recognises and lowers `count` to match.
  benchmark::Initialize(&count, argv.data());
  BenchFigures figures;
  RecordingReporter reporter(figures);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return figures;
}

}  // namespace quorvex::bench
