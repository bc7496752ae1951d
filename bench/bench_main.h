#pragma once
// What the main() of every Google Benchmark program in this folder does:
// take the program's own flags (--smoke and any of its own) out of the
// command line, run the registered benchmarks, and keep each one's figures
// for the summary the program prints afterwards.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::bench {

struct BenchArgs {
  // --smoke was given: the program shrinks its inputs and each benchmark
  // runs one quick round, to check that the program works.
  bool smoke = false;
  // Rounds of each benchmark (--rounds N or --rounds=N, else the program's
  // default): after a warm-up, the rounds of all benchmarks of the program
  // run in random interleaved order, and each figure is the median of its
  // rounds, with their spread.
  int rounds = 3;
  // argv[0] and every argument left for Google Benchmark.
  std::vector<char*> benchmark_args;
};

// A program's own flags: `own_flag(argument, next)` is offered each argument
// but argv[0], --smoke and --rounds, and returns how many it took: 0 (not its
// flag), 1 (the argument alone) or 2 (the argument and `next`, its value;
// `next` is null after the last argument).
using OwnFlag = std::function<int(const char* argument, const char* next)>;

// Splits argv into --smoke, --rounds, the program's own flags and the rest.
BenchArgs read_bench_args(int argc, char** argv, const OwnFlag& own_flag = {}, int default_rounds = 3);

// The text after "=" when `argument` is `name` followed by "=" ("--rows=5"
// gives "5" for "--rows"), else nullopt.
std::optional<std::string_view> flag_value(std::string_view argument, std::string_view name);

// An OwnFlag that takes `name=N` and sets `count` to N; `count` must outlive
// the read_bench_args call.
OwnFlag count_flag(std::string_view name, std::optional<std::size_t>& count);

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
