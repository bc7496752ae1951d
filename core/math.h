#pragma once
// Small numeric functions of the analytics core: the rounding of money and
// percentages it reports, division with a fallback, and the Wilson score
// lower bound. Pure functions of doubles; none fails, none throws.

#include <optional>

namespace quorvex::core {

// The nudge added before rounding: 2^-52, the double's machine epsilon.
inline constexpr double kRoundingNudge = 0x1p-52;

// `value` rounded to 2 decimal places: round((value + 2^-52) * 100) / 100,
// with ties away from zero. The nudge is added whatever the sign, so 1.005
// gives 1.01 but -1.005 gives -1.0. A non-finite value gives 0; a zero
// result is always +0.0, never -0.0.
double round_currency(double value);

// As round_currency with 1 decimal place (scale 10): 12.25 -> 12.3,
// -12.25 -> -12.3, -0.05 -> +0.0.
double round_percentage(double value);

// numerator / denominator, or `fallback` (0 when absent) when the
// denominator is zero of either sign, either operand is not finite, or the
// quotient overflows. The fallback is returned as given, even NaN.
double safe_div(double numerator, double denominator, std::optional<double> fallback = std::nullopt);

// The lower end of the Wilson score interval for successes / total at
// z = 1.96, never below 0 and not clamped above (successes > total gives a
// result above 1). A total that is not greater than 0 or not finite, or
// successes that are not finite, give 0.
double wilson_lower_bound(double successes, double total);

}  // namespace quorvex::core
