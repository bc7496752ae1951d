#include "common/ascii.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

TEST(AsciiTest, CaseInsensitiveEquality) {
  EXPECT_TRUE(equals_ignoring_ascii_case("LocalHost", "localhost"));
  EXPECT_TRUE(equals_ignoring_ascii_case("INF", "inF"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("localhost.", "localhost"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\u00C9", "\u00E9"));
  // Only A-Z fold: "@" and "`" sit next to them and stay apart.
  EXPECT_FALSE(equals_ignoring_ascii_case("@[", "`{"));
  EXPECT_FALSE(equals_ignoring_ascii_case(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(AsciiTest, BlanksAreSpacesAndTabsOnly) {
  EXPECT_EQ(trim_blanks(" \t gzip;q=1 \t"), "gzip;q=1");
  EXPECT_EQ(trim_blanks(" \t "), "");
  // Line breaks and no-break spaces are no optional white space of a field.
  EXPECT_EQ(trim_blanks("\nx\r"), "\nx\r");
  EXPECT_EQ(trim_blanks("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(AsciiTest, DigitsHexAndCaseNeverReachPastAscii) {
  EXPECT_TRUE(is_ascii_digit('0') && is_ascii_digit('9'));
  EXPECT_FALSE(is_ascii_digit('/') || is_ascii_digit(':') || is_ascii_digit('\xD9'));
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('b'), 11);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(to_lower_ascii("GZip-\xC3\x89"), "gzip-\xC3\x89");
}

}  // namespace
}  // namespace quorvex
