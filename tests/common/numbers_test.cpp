#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumbersTest, PlainDoubleTextHasNoExponentAndNoPointOnWholeValues) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {40.0, "40"},        {62.5, "62.5"},        {-0.0, "-0"},
      {0.1, "0.1"},        {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {123456789012345680.0, "123456789012345680"},
      {std::nan(""), "NaN"}, {kInf, "inf"},       {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_double_text(c.value), c.text) << c.value;
}

TEST(NumbersTest, FixedDecimalTextRoundsTheExactValueTiesToEven) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.125, 2, "0.12"},   {0.375, 2, "0.38"},  {-0.004, 2, "-0.00"},
      {2.5, 0, "2"},        {3.5, 0, "4"},       {1.005, 2, "1.00"},  // 1.005 is below the tie
      {2.675, 2, "2.67"},   {1234567.891, 2, "1234567.89"},
      {1e22, 1, "10000000000000000000000.0"},    {-1.25, 1, "-1.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed_decimal_text(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
  }
}

TEST(NumbersTest, RoundingRules) {
  // Cents: halves away from zero on the scaled double.
  EXPECT_EQ(round_cents(2.675), 2.68);  // 267.5 exactly
  EXPECT_EQ(round_cents(1.005), 1.0);   // 100.49999999999999
  EXPECT_EQ(round_cents(-2.675), -2.68);
  EXPECT_EQ(round_cents(0.125), 0.13);
  EXPECT_EQ(round_cents(1.005 - 0.334), 0.67);
  EXPECT_TRUE(std::isnan(round_cents(std::nan(""))));

  // Percentages: two decimals, halves away from zero on the scaled double.
  EXPECT_EQ(percent_of(1, 8), 12.5);
  EXPECT_EQ(percent_of(2, 3), 66.67);
  EXPECT_EQ(percent_of(1, 20000), 0.01);  // half a hundredth exactly
  EXPECT_EQ(percent_of(-1, 20000), -0.01);

  // Decimals through exact text: ties to even, sign kept on zero.
  EXPECT_EQ(round_decimals_even(0.125, 2), 0.12);
  EXPECT_EQ(round_decimals_even(0.375, 2), 0.38);
  EXPECT_EQ(round_decimals_even(12.345678, 4), 12.3457);
  double negative_zero = round_decimals_even(-0.004, 2);
  EXPECT_EQ(negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(negative_zero));
  EXPECT_EQ(round_decimals_even(kInf, 2), kInf);
  EXPECT_EQ(round_decimals_even(1e300, 2), 1e300);
}

TEST(NumbersTest, SaturatingConversions) {
  EXPECT_EQ(saturating_to_i64(std::nan("")), 0);
  EXPECT_EQ(saturating_to_i64(-2.9), -2);
  EXPECT_EQ(saturating_to_i64(1e19), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_to_i64(-kInf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_to_i64(9223372036854774784.0), 9223372036854774784);
  EXPECT_EQ(saturating_to_u64(-1.0), 0u);
  EXPECT_EQ(saturating_to_u64(kInf), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_to_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_to_u64(3.99), 3u);
}

TEST(NumbersTest, GroupThousands) {
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(1000), "1,000");
  EXPECT_EQ(group_thousands(1234568), "1,234,568");
  EXPECT_EQ(group_thousands(-1235), "-1,235");
  EXPECT_EQ(group_thousands(std::numeric_limits<std::int64_t>::min()),
            "-9,223,372,036,854,775,808");
}

TEST(NumbersTest, StrictIntegerParsing) {
  EXPECT_EQ(parse_i64("42"), 42);
  EXPECT_EQ(parse_i64("+42"), 42);
  EXPECT_EQ(parse_i64("-0"), 0);
  EXPECT_EQ(parse_i64("007"), 7);
  EXPECT_EQ(parse_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809",
                          " 1", "1 ", "0x10", "1e3", "1.0", "+-1", "١"}) {
    EXPECT_FALSE(parse_i64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(parse_u64("18446744073709551616").has_value());
  EXPECT_FALSE(parse_u64("-0").has_value());
  EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32("4294967296").has_value());
  EXPECT_FALSE(parse_u32("-1").has_value());
}

TEST(NumbersTest, ShortAndLongDigitTextsFollowOneRule) {
  // Up to nine digits take a shorter road; both sides of the border agree.
  const struct {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
  } cases[] = {
      {"0", 0u, 0},
      {"09", 9u, 9},
      {"999999999", 999999999u, 999999999},
      {"4294967295", 4294967295u, 4294967295},
      {"4294967296", std::nullopt, 4294967296},
      {"0000000042", 42u, 42},
      {"12a", std::nullopt, std::nullopt},
      {"1-", std::nullopt, std::nullopt},
      {"1+2", std::nullopt, std::nullopt},
      {"2024-", std::nullopt, std::nullopt},
      {"1234567890a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u32(c.text), c.u32) << c.text;
    EXPECT_EQ(parse_i64(c.text), c.i64) << c.text;
  }
}

TEST(NumbersTest, StrictFloatParsing) {
  struct Case {
    const char* text;
    double value;
  };
  const Case good[] = {
      {"12.5", 12.5},     {"+12.5", 12.5},   {"-3", -3.0},      {"1.", 1.0},
      {".5", 0.5},        {"1e3", 1000.0},   {"1E+3", 1000.0},  {"2.5e-3", 0.0025},
      {"1.e2", 100.0},    {"inf", kInf},     {"-Infinity", -kInf}, {"INF", kInf},
      {"1e400", kInf},    {"-1e400", -kInf}, {"0.1", 0.1},      {"00012", 12.0},
      {"0e999999999999", 0.0},
  };
  for (const auto& c : good) {
    auto value = parse_f64(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  auto tiny = parse_f64("-1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));
  auto nan = parse_f64("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));

  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", "0x1p3", "nan(1)", "infin",
                          " 1", "1 ", "1,5", "12 units", "1.2.3", "--1", "+-1", "1e5.0"}) {
    EXPECT_FALSE(parse_f64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorvex
