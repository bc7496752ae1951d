/*
 * Builds deterministic daily rank series for the momentum benchmarks. It first turns `now` into
 * the date strings of the `days` UTC days ending on that day, oldest first. It then gives each
 * product a base and a trend taken from its index, and day-by-day noise from one generator state
 * that runs on across all products. Equal arguments therefore give equal output.
 */
#include "bench/momentum_products.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/time_util.h"

namespace quorvex::bench {

std::vector<core::BsrProduct> momentum_products(std::size_t count, int days, double now) {
  const Instant last_day{std::chrono::milliseconds(static_cast<std::int64_t>(now))};
  std::vector<std::string> dates;
  for (int d = days - 1; d >= 0; --d) dates.push_back(utc_day(last_day - std::chrono::days(d)));

  std::vector<core::BsrProduct> out;
  out.reserve(count);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t p = 0; p < count; ++p) {
    std::vector<core::BsrSnapshot> snapshots;
    snapshots.reserve(static_cast<std::size_t>(days));
    const double base = 1'000.0 + static_cast<double>(p % 200'000);
    // The trend is (p % 7 - 3) * 0.004 per day: p = 0 gives -0.012, p = 3 gives a flat series, and
    // p = 6 gives +0.012.
    const double trend = static_cast<double>(static_cast<int>(p % 7) - 3) * 0.004;
    for (int i = 0; i < days; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 24 bits of the state divided by 2^24 lie in [0, 1), so the noise lies in [0.8,
      // 1.2).
      const double noise = 0.8 + 0.4 * static_cast<double>(state >> 40) / static_cast<double>(1ull << 24);
      snapshots.push_back({dates[static_cast<std::size_t>(i)], base * std::exp(trend * i) * noise});
    }
    char key[16];
    // 10,000,000 + p % 90,000,000 always has eight digits, so the key is ten characters plus the
    // NUL inside 16 bytes; p = 5 gives "B010000005".
    std::snprintf(key, sizeof key, "B0%08zu", 10'000'000 + p % 90'000'000);
    out.emplace_back(key, std::move(snapshots));
  }
  return out;
}

}  // namespace quorvex::bench
