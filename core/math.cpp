#include "core/math.h"

#include <cmath>

namespace quorvex::core {
namespace {

// 1.96 squared in double arithmetic (3.8415999999999997), as the reported
// figures have always used it.
constexpr double kZ = 1.96;
constexpr double kZSquared = kZ * kZ;

double round_nudged(double value, double scale) {
  if (!std::isfinite(value)) return 0.0;
  double rounded = std::round((value + kRoundingNudge) * scale) / scale;
  // Adding +0.0 turns -0.0 into +0.0 and leaves every other value alone.
  return rounded + 0.0;
}

}  // namespace

double round_currency(double value) { return round_nudged(value, 100.0); }

double round_percentage(double value) { return round_nudged(value, 10.0); }

double safe_div(double numerator, double denominator, std::optional<double> fallback) {
  double otherwise = fallback.value_or(0.0);
  if (denominator == 0.0 || !std::isfinite(denominator) || !std::isfinite(numerator)) {
    return otherwise;
  }
  double quotient = numerator / denominator;
  return std::isfinite(quotient) ? quotient : otherwise;
}

double wilson_lower_bound(double successes, double total) {
  if (!(total > 0.0) || !std::isfinite(total) || !std::isfinite(successes)) return 0.0;
  double p = successes / total;
  double w = (kZSquared / (4.0 * total) + p * (1.0 - p)) / total;
  double spread = w > 0.0 ? std::sqrt(w) * kZ : 0.0;
  double r = (p + kZSquared / (2.0 * total) - spread) / (kZSquared / total + 1.0);
  // A NaN r fails the comparison and gives 0 as well.
  return r > 0.0 ? r : 0.0;
}

}  // namespace quorvex::core
