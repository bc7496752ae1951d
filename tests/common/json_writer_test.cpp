#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvex {
namespace {

TEST(JsonWriterTest, DoublesInShortestRoundTripForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {10.0, "10.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {100000.0, "100000.0"},
      {1e-5, "0.00001"},
      {1.2345e-5, "0.000012345"},
      {9.99e-6, "9.99e-6"},
      {1e-7, "1e-7"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e21, "1e21"},
      {-2.5e22, "-2.5e22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {62.5, "62.5"},
      {-1234.5678, "-1234.5678"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.number(c.value);
    EXPECT_EQ(w.take(), c.text) << "value " << c.value;
  }
}

TEST(JsonWriterTest, StringsEscapeQuotesBackslashAndControlsOnly) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xC3\xA9 \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", "\"caf\xC3\xA9 \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\""},
      {"\u2028", "\"\u2028\""},
      // Bytes that are not UTF-8 never reach the output as they are.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriterTest, BuilderKeepsDeclaredOrderAndPlacesSeparators) {
  JsonWriter w;
  w.begin_object();
  w.key("zeta");
  w.integer(-5);
  w.key("alpha");
  w.begin_array();
  w.number(50.0);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.unsigned_integer(18446744073709551615ull);
  w.end_array();
  w.key("label");
  w.string_or_null(std::nullopt);
  w.key("share");
  w.number_or_null(0.25);
  w.key("flag");
  w.boolean(true);
  w.key("nested");
  w.raw(R"({"b":1,"a":2})");
  w.key("tree");
  w.json(nlohmann::json{{"b", 1}, {"a", 2}});
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"zeta":-5,"alpha":[50.0,{},[],18446744073709551615],"label":null,)"
            R"("share":0.25,"flag":true,"nested":{"b":1,"a":2},"tree":{"a":2,"b":1}})");
  EXPECT_EQ(w.text(), "");
}

TEST(JsonWriterTest, ValueTreeHasByteSortedKeysAndKeepsIntegersApartFromDoubles) {
  nlohmann::json value = {
      {"b", 1},
      {"a", 2.0},
      {"B", nlohmann::json::array({-3, 4.5, nullptr, false})},
      {"\xC3\xA9", "accent"},
      {"z", nlohmann::json::object({{"y", 18446744073709551615ull}, {"x", -0.0}})},
      {"nan", std::nan("")},
  };
  EXPECT_EQ(to_json_text(value),
            R"({"B":[-3,4.5,null,false],"a":2.0,"b":1,"nan":null,"z":{"x":-0.0,"y":18446744073709551615},)"
            "\"\xC3\xA9\":\"accent\"}");
  EXPECT_EQ(to_json_text(nlohmann::json::parse(R"({"n":10,"f":10.0,"e":1e16})")),
            R"({"e":1e16,"f":10.0,"n":10})");
}

}  // namespace
}  // namespace quorvex
