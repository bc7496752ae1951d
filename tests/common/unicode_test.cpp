#include "common/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace quorvex {
namespace {

TEST(UnicodeTest, Utf8Validation) {
  for (std::string_view good : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x87\xBA",
                                "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (std::string_view bad : {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "a\xC3",
                               "\xE2\x82", "\xF0\x9F\x87"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  }
}

TEST(UnicodeTest, CodePointsReadAndWritten) {
  std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  std::vector<char32_t> seen;
  std::string rebuilt;
  for (std::size_t pos = 0; pos < text.size();) {
    CodePoint c = next_code_point(text, pos);
    seen.push_back(c.value);
    append_utf8(rebuilt, c.value);
    pos += c.length;
  }
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600', 0xFFFD}));
  EXPECT_EQ(rebuilt, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  std::string surrogate;
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xEF\xBF\xBD");
}

TEST(UnicodeTest, Utf8PrefixNeverEndsInsideACharacter) {
  const struct {
    std::string_view text;
    std::size_t max_bytes;
    std::string_view prefix;
  } cases[] = {
      {"2024-03-05T10:00:00Z", 10, "2024-03-05"},
      {"short", 10, "short"},
      {"", 3, ""},
      {"abc", 0, ""},
      // "€" is bytes 8 to 10 and "é" bytes 2 and 3: the cut falls before them.
      {"2024-03-\u20ac5", 10, "2024-03-"},
      {"2024-03-\u20ac5", 11, "2024-03-\u20ac"},
      {"a\u00e9", 2, "a"},
      {"\U0001F600", 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix) << c.text << " / " << c.max_bytes;
  }
}

TEST(UnicodeTest, WhiteSpaceIsTheUnicodeProperty) {
  // No-break space, ideographic space, line separator and next line count;
  // the zero-width space and the byte-order mark do not.
  EXPECT_EQ(trim_white_space("\u00A0 \t\n\u3000caf\u00E9 au lait\u2028\u0085"), "caf\u00E9 au lait");
  EXPECT_EQ(trim_white_space("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim_white_space(" \u00A0 "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(split_white_space("  a\u00A0 b\tc\u3000\u3000d "),
            (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_white_space(" \u00A0\n").empty());
}

TEST(UnicodeTest, AsciiWhiteSpaceAgreesWithTheProperty) {
  for (char32_t c = 0; c < 0x100; ++c) {
    EXPECT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << static_cast<std::uint32_t>(c);
  }
  // Trailing ASCII is read backwards; anything else at the end, ill-formed
  // bytes included, is read forwards as before.
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"\v\f\r 2024-03-05 \t\n", "2024-03-05"},
      {"\x1F" "a\x1C", "\x1F" "a\x1C"},
      {"a\xC2\xA0\t", "a"},
      {"a\xE2\x80\xA8 \xC2\x85", "a"},
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"\xC3 ", "\xC3"},
      {"a\xE2\x80 ", "a\xE2\x80"},
      {" \xFF", "\xFF"},
      {"\xC2\xA0\xC2\xA0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << ::testing::PrintToString(std::string(c.text));
  }
}

TEST(UnicodeTest, FullCaseMappingInTheRootLocale) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"Stra\u00DFe", "stra\u00DFe", "STRASSE"},
      // Dotted capital I lower-cases to i with a combining dot above, and a
      // dotless i upper-cases to plain I: no Turkish tailoring.
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},
      {"\u0131i", "\u0131i", "II"},
      {"\u01C4", "\u01C6", "\u01C4"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},
      {"\uFB01", "\uFB01", "FI"},
      {"\u00E9T\u00C9", "\u00E9t\u00E9", "\u00C9T\u00C9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
  std::string long_text(1000, '\xC3');
  for (std::size_t i = 1; i < long_text.size(); i += 2) long_text[i] = '\x9F';  // 500 × ß
  EXPECT_EQ(to_upper(long_text), std::string(1000, 'S'));
}

TEST(UnicodeTest, CompatibilityDecomposition) {
  EXPECT_EQ(nfkd("\uFB01"), "fi");
  EXPECT_EQ(nfkd("\uFF21"), "A");
  EXPECT_EQ(nfkd("x\u00B2"), "x2");
  EXPECT_EQ(nfkd("Caf\u00E9"), "Cafe\u0301");
  EXPECT_EQ(nfkd("\u01C4"), "DZ\u030C");
  // Canonical reordering: dot below (class 220) before acute (230).
  EXPECT_EQ(nfkd("a\u0301\u0323"), "a\u0323\u0301");
  EXPECT_EQ(nfkd("\u0663"), "\u0663");
}

TEST(UnicodeTest, LettersAndDigitsAcrossScripts) {
  for (char32_t c : {U'a', U'Z', U'7', U'\u00DF', U'\u0663', U'\u00B2', U'\u2167', U'\u00BD',
                     U'\u4E2D', U'\u05D0', U'\u0345'}) {
    EXPECT_TRUE(is_letter_or_digit(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'-', U'_', U'\'', U'\u0301', U'$', U'\u00A0', U'\U0001F600'}) {
    EXPECT_FALSE(is_letter_or_digit(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace quorvex
