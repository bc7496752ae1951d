#pragma once
// What the main() of every Google Benchmark program in this folder does:
// take the program's own flags (--smoke and any of its own) out of the
// command line, run the registered benchmarks, and keep each one's figures
// for the summary the program prints afterwards.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::bench {

struct BenchArgs {
  // --smoke was given: the program shrinks its inputs and each benchmark
  // runs one quick round, to check that the program works.
  bool smoke = false;
  // Rounds of each benchmark (--rounds N, default 3): after a warm-up, the
  // rounds of all benchmarks of the program run in random interleaved order,
  // and each figure is the median of its rounds, with their spread.
  int rounds = 3;
  // argv[0] and every argument left for Google Benchmark.
  std::vector<char*> benchmark_args;
};

// Splits argv. Each argument other than argv[0], --smoke and --rounds N is offered to
// `own_flag` first (when given); it returns true for a flag it consumed.
BenchArgs read_bench_args(int argc, char** argv, const std::function<bool(const char*)>& own_flag = {});

// Wall-clock seconds per iteration of each benchmark that ran without error,
// one sample per round, keyed by its function name ("BM_Parse"), and its
// user counters (of the last round).
struct BenchFigures {
  std::map<std::string, std::vector<double>> seconds;
  std::map<std::string, std::map<std::string, double>> counters;

  // The median seconds of `name`'s rounds, or 0 when it did not run.
  double seconds_of(const std::string& name) const;
  // The fewest and most seconds of its rounds (0, 0 when it did not run).
  std::pair<double, double> spread_of(const std::string& name) const;
  // Counter `counter` of `name` (e.g. "bytes_per_second"), or 0.
  double counter_of(const std::string& name, const std::string& counter) const;
};

// Runs every registered benchmark with the console reporter (one round each
// under --smoke) and shuts the library down. Call once, after the inputs
// the benchmarks read have been sized from `args`.
BenchFigures run_benchmarks(const BenchArgs& args);

}  // namespace quorvex::bench
