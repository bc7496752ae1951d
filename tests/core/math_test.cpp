#include "core/math.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/core/special_doubles.h"

namespace quorvex::core {
namespace {

// Equal as doubles and with the same sign, so +0.0 and -0.0 differ.
void expect_same(double actual, double expected, const char* what) {
  EXPECT_EQ(actual, expected) << what;
  EXPECT_EQ(std::signbit(actual), std::signbit(expected)) << what << ": sign of zero";
}

TEST(MathTest, ConstantsAreThoseOfTheReportedFigures) {
  EXPECT_EQ(kRoundingNudge, 2.220446049250313e-16);
  EXPECT_EQ(1.96 * 1.96, 3.8415999999999997);
}

TEST(MathTest, RoundCurrencyNudgesThenRoundsHalvesAwayFromZero) {
  struct Case {
    double value;
    double expected;
  };
  const Case cases[] = {
      {1.005, 1.01},  {-1.005, -1.0}, {2.675, 2.68},   {0.125, 0.13},   {123.456, 123.46},
      {-0.004, 0.0},  {-0.005, 0.0},  {-2.675, -2.68}, {0.0, 0.0},      {-0.0, 0.0},
      {kNaN, 0.0},    {kInf, 0.0},    {-kInf, 0.0},    {1e300, 1e300},
  };
  for (const auto& c : cases) {
    expect_same(round_currency(c.value), c.expected, testing::PrintToString(c.value).c_str());
  }
}

TEST(MathTest, RoundPercentageKeepsOneDecimal) {
  struct Case {
    double value;
    double expected;
  };
  const Case cases[] = {
      {12.25, 12.3}, {-12.25, -12.3}, {0.05, 0.1}, {-0.05, 0.0},
      {33.333, 33.3}, {kNaN, 0.0},    {-kInf, 0.0},
  };
  for (const auto& c : cases) {
    expect_same(round_percentage(c.value), c.expected, testing::PrintToString(c.value).c_str());
  }
}

TEST(MathTest, SafeDivFallsBackWhenThereIsNoUsableQuotient) {
  EXPECT_EQ(safe_div(1, 0), 0.0);
  EXPECT_EQ(safe_div(1, 0, 5), 5.0);
  EXPECT_EQ(safe_div(1, -0.0, 5), 5.0);
  EXPECT_EQ(safe_div(kNaN, 2, 7), 7.0);
  EXPECT_EQ(safe_div(1, kInf, 7), 7.0);
  EXPECT_EQ(safe_div(-kInf, 2, 7), 7.0);
  EXPECT_EQ(safe_div(1e308, 1e-308, 3), 3.0);
  EXPECT_EQ(safe_div(1, 4), 0.25);
  EXPECT_EQ(safe_div(-3, 4, 9), -0.75);
  EXPECT_TRUE(std::isnan(safe_div(1, 0, kNaN)));
  EXPECT_EQ(safe_div(1, 0, -kInf), -kInf);
  expect_same(safe_div(-0.0, 5), -0.0, "a zero quotient keeps its sign");
}

TEST(MathTest, WilsonLowerBound) {
  struct Case {
    double successes;
    double total;
    double expected;
  };
  const Case cases[] = {
      {0, 10, 0.0},         {5, 10, 0.2365896},  {1, 1, 0.2065433},   {3, 20, 0.0523678},
      {10, 100, 0.0552285}, {25, 20, 1.1291524}, {3, 0, 0.0},         {3, -5, 0.0},
      {3, -0.0, 0.0},       {kNaN, 10, 0.0},     {3, kNaN, 0.0},      {3, kInf, 0.0},
      {kInf, 10, 0.0},      {-5, 10, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(wilson_lower_bound(c.successes, c.total), c.expected, 5e-8)
        << c.successes << " of " << c.total;
  }
  // A positive subnormal total is used, not refused; the result is finite.
  double tiny = wilson_lower_bound(0, 5e-324);
  EXPECT_TRUE(std::isfinite(tiny));
  EXPECT_GE(tiny, 0.0);
}

}  // namespace
}  // namespace quorvex::core
