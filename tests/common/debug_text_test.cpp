#include "common/debug_text.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

TEST(DebugTextTest, QuotesAndEscapesInTheDebugForm) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      // Printable text beyond ASCII stays as it is; invisible characters do not.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xC2\xA0" "b\xE2\x80\x8B" "c\xE2\x80\xA8", R"("a\u{a0}b\u{200b}c\u{2028}")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"\xEE\x80\x80\xEF\xBF\xBD", "\"\\u{e000}\xEF\xBF\xBD\""},
      // Ill-formed bytes, as a path's bytes are shown.
      {"a\xFF" "b\xC3", R"("a\xFFb\xC3")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text), c.shown) << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace quorvex
