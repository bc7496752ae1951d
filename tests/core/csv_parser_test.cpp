#include "core/csv_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvex::core {
namespace {

using Rows = DelimitedRows;

std::string repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

struct ParseCase {
  const char* name;
  std::string content;
  std::string delimiter;
  std::optional<std::uint32_t> limit;
  Rows expected;
};

TEST(ParseDelimitedTest, SplitsRowsAndFieldsAsWritten) {
  const std::vector<ParseCase> cases = {
      {"empty text", "", ",", {}, {}},
      {"only a byte order mark", "\xEF\xBB\xBF", ",", {}, {}},
      {"only blank lines", "\n\r\n  \n\t,\n", ",", {}, {}},
      {"byte order mark dropped", "\xEF\xBB\xBFid,name\n1,x", ",", {}, {{"id", "name"}, {"1", "x"}}},
      {"final line end adds no row", "a,b\nc,d\n", ",", {}, {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b\nc,d", ",", {}, {{"a", "b"}, {"c", "d"}}},
      {"CR alone and CR LF end rows", "a\rb\r\nc\n\rd", ",", {}, {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"lines of delimiters or spaces dropped", "a\n,,\n   \n,x,\n", ",", {}, {{"a"}, {"", "x", ""}}},
      {"Unicode white space counts as blank", "\xC2\xA0,\xE3\x80\x80\nx", ",", {}, {{"x"}}},
      {"fields keep their spaces", " a , b \n", ",", {}, {{" a ", " b "}}},
      {"quoted delimiter, line end and doubled quote", "\"a,b\nc\"\"d\",e\n", ",", {},
       {{"a,b\nc\"d", "e"}}},
      {"quote inside an unquoted field is ordinary", "ab\"c,d\"\n", ",", {}, {{"ab\"c", "d\""}}},
      {"text after the closing quote joins the field", "\"a\"b,c", ",", {}, {{"ab", "c"}}},
      {"empty quoted fields make a blank row", "\"\",\"\"\nx", ",", {}, {{"x"}}},
      {"quoted white space is blank", "\" \"\nx", ",", {}, {{"x"}}},
      {"a quote after a closed empty quote is ordinary text", "\"\"x\"", ",", {}, {{"x\""}}},
      {"rows may differ in width", "a\nb,c,d\n", ",", {}, {{"a"}, {"b", "c", "d"}}},
      {"trailing delimiter gives an empty field", "a,", ",", {}, {{"a", ""}}},
      {"empty delimiter means comma", "a,b", "", {}, {{"a", "b"}}},
      {"only the first delimiter character counts", "a;b;;c", ";;", {}, {{"a", "b", "", "c"}}},
      {"tab delimiter", "a\tb,c\n", "\t", {}, {{"a", "b,c"}}},
      {"multi-byte delimiter", "a\xC2\xA7" "b\xC2\xA8" "c", "\xC2\xA7", {}, {{"a", "b\xC2\xA8" "c"}}},
      {"multi-byte text around quotes", "\"\xC3\xA9,\"\xC3\xA9\n", ",", {}, {{"\xC3\xA9,\xC3\xA9"}}},
      {"quote as delimiter inside a field", "a\"b", "\"", {}, {{"a", "b"}}},
      {"limit 2 of five rows", "1\n2\n3\n4\n5\n", ",", 2, {{"1"}, {"2"}}},
      {"limit counts kept rows only", "1\n\n\n2\n3\n", ",", 2, {{"1"}, {"2"}}},
      {"limit 0 keeps a first non-blank row", "1\n2\n", ",", 0, {{"1"}}},
      {"limit 0 with a blank first line", "\n1\n2\n", ",", 0, {}},
      {"limit does not cut the row after the last line end", "1\n2", ",", 5, {{"1"}, {"2"}}},
      {"limit reached before an unclosed quote", "1\n2\n\"open", ",", 2, {{"1"}, {"2"}}},
      {"limit never reached without a line end", "a,b", ",", 0, {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    const auto rows = parse_delimited_fast(c.content, c.delimiter, c.limit);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().reason;
    EXPECT_EQ(rows.value(), c.expected) << c.name;
  }
}

TEST(ParseDelimitedTest, UnclosedQuoteFailsWithoutRows) {
  for (const std::string content : {"\"abc", "a,b\nc,\"d\ne,f\n", "x\n\"\"\"", "\"a\"\"\n"}) {
    const auto rows = parse_delimited_fast(content, ",", std::nullopt);
    ASSERT_FALSE(rows.ok()) << content;
    EXPECT_EQ(rows.error().status, "GenericFailure");
    EXPECT_EQ(rows.error().reason, "The file contains an unclosed quoted field.");
    EXPECT_EQ(display(rows.error()), "GenericFailure, The file contains an unclosed quoted field.");
  }
}

TEST(ParseDelimitedTest, LargeRowLimitAndInvalidUtf8DoNotMisbehave) {
  const std::string content = "a,\xFF\xFE\n\xC3\n";
  const auto rows = parse_delimited_fast(content, ",", 4294967295u);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), (Rows{{"a", "\xFF\xFE"}, {"\xC3"}}));
}

TEST(DetectBestDelimiterTest, PicksTheColumnsMostRowsAgreeOn) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty text", "", ","},
      {"one column", "a\nb\nc\n", ","},
      {"five semicolon fields", "a;b;c;d;e\n1;2;3;4;5\n6;7;8;9;0\n", ";"},
      {"tabs", "a\tb\tc\n1\t2\t3\n", "\t"},
      {"bars beat a stray comma", "a|b|c\n1,5|2|3\n", "|"},
      {"comma and semicolon tie", "a,b;c\nd,e;f\n", ","},
      {"semicolon wins on agreement", "a;b,c\nd;e\nf;g\n", ";"},
      {"unclosed quote skips comma", "a,\"b;c\n", ";"},
      {"quoted delimiters do not count", "\"a,b,c\";d\n\"e,f,g\";h\n", ";"},
      {"only the first 12 rows count", repeat("a,b,c\n", 7) + repeat("x;y;z;w\n", 13), ","},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_best_delimiter(c.content), c.expected) << c.name;
}

TEST(NormalizeMoneyTest, ReadsPrintedAmounts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$1,234.56", "1234.56"},
      {" 1.234,56 \xE2\x82\xAC", "1234.56"},
      {"12,5", "12.50"},
      {"12,50", "12.50"},
      {"1,234", "1234.00"},
      {"1,234,567", "1234567.00"},
      {"-0.004", "-0.00"},
      {"-0", "-0.00"},
      {"1e5", "15.00"},
      {"1000000000", "1000000000.00"},
      {"-1000000000", "-1000000000.00"},
      {"0.125", "0.12"},
      {"0.375", "0.38"},
      {"2.675", "2.67"},
      {"+.5", "0.50"},
      {"5.", "5.00"},
      {"CHF 1'234.50", "1234.50"},
      {"0." + std::string(400, '0') + "1", "0.00"},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = normalize_money_fast(input);
    ASSERT_TRUE(result.ok()) << input << ": " << result.error().reason;
    EXPECT_EQ(result.value(), expected) << input;
  }
}

TEST(NormalizeMoneyTest, RefusesMissingAndUnreadableAmounts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Amount is required."},
      {"   ", "Amount is required."},
      {"abc", "Amount is required."},
      {"\xE2\x82\xAC", "Amount is required."},
      {"1,234,56", "Amount is not a valid finite number."},
      {"1000000000.01", "Amount is not a valid finite number."},
      {"1000000001", "Amount is not a valid finite number."},
      {std::string(400, '9'), "Amount is not a valid finite number."},
      {"+-5", "Amount is not a valid finite number."},
      {"5-", "Amount is not a valid finite number."},
      {".", "Amount is not a valid finite number."},
      {"-", "Amount is not a valid finite number."},
      {"1.2.3", "Amount is not a valid finite number."},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = normalize_money_fast(input);
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().status, "GenericFailure");
    EXPECT_EQ(result.error().reason, expected) << input;
  }
}

}  // namespace
}  // namespace quorvex::core
