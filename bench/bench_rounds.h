#pragma once
// Timing two sides of a comparison fairly in the benchmark programs that
// drive a real server: both warmed alike, then several rounds, each timing
// one run of each side with the side that goes first alternating, and the
// median with the spread of each side reported.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace quorvex::bench {

// Wall-clock seconds of one call of `run`.
inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

// Median, smallest and largest of `values` (not empty).
inline Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// The figures each side's runs returned, round by round.
struct RoundFigures {
  std::vector<double> a;
  std::vector<double> b;
};

// Calls `a` and `b` once each untimed (warming caches for both), then
// `rounds` times each, `a` first in even rounds and `b` first in odd ones.
// Each call returns its own figure (seconds, or a rate).
inline RoundFigures alternate_rounds(int rounds, const std::function<double()>& a,
                                     const std::function<double()>& b) {
  a();
  b();
  RoundFigures figures;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      figures.a.push_back(a());
      figures.b.push_back(b());
    } else {
      figures.b.push_back(b());
      figures.a.push_back(a());
    }
  }
  return figures;
}

// a[i] / b[i] for each round. A target that is a ratio is judged on these:
// the two runs of a round share whatever else the machine was doing at the
// time, which moves each side's own time by far more than the ratio moves.
inline std::vector<double> ratios_by_round(const RoundFigures& figures) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < figures.a.size() && i < figures.b.size(); ++i) {
    ratios.push_back(figures.a[i] / figures.b[i]);
  }
  return ratios;
}

}  // namespace quorvex::bench
