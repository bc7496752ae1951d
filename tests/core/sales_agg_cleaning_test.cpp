#include <gtest/gtest.h>

#include "core/sales_agg.h"

namespace quorvex::core {
namespace {

using Text = std::optional<std::string_view>;
constexpr Text kAbsent = std::nullopt;

TEST(CleanProductTypeTest, StatedTypeUnlessPlaceholder) {
  const std::tuple<Text, Text, const char*> cases[] = {
      {"  Premium T-Shirt ", "hoodie", "Premium T-Shirt"},  // trimmed, case kept
      {"unknown", "hoodie", "unknown"},                      // only exact placeholders count
      {"Unclassified", "hoodie", "Unclassified"},
      {"Unknown", "hoodie", "Pullover hoodie"},
      {"HOUSE_BRAND", "tote", "Tote bag"},
      {"unclassified", kAbsent, "Standard t-shirt"},
      {" \u00a0\t", "raglan", "Raglan"},                     // white space only
      {kAbsent, kAbsent, "Standard t-shirt"},
  };
  for (const auto& [type, title, expected] : cases) {
    EXPECT_EQ(clean_product_type(type, title), expected)
        << type.value_or("<absent>") << " / " << title.value_or("<absent>");
  }
}

TEST(CleanProductTypeTest, TitleRulesInTheirOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"Pullover Hoodie Sweatshirt", "Pullover hoodie"},
      {"Crewneck SWEATSHIRT", "Sweatshirt"},
      {"long sleeve tank", "Long sleeve t-shirt"},
      {"Long  Sleeve", "Standard t-shirt"},  // two spaces: no match
      {"Tanktop for summer", "Tank top"},
      {"Raglan Baseball Tee", "Raglan"},
      {"Grip Case", "PopSockets grip"},
      {"Gripping story", "PopSockets grip"},
      {"PopSockets", "PopSockets grip"},
      {"Canvas Tote", "Tote bag"},
      {"Pillow cover", "Throw pillow"},
      {"PHONE CASE", "Phone case"},
      {"Showcase", "Phone case"},
      {"Cat Lover Tee", "Standard t-shirt"},
      {"", "Standard t-shirt"},
      // Root-locale lower-casing: "İ" becomes "i" + U+0307, so "PİLLOW"
      // holds no "pillow", whatever the process locale.
      {"P\u0130LLOW", "Standard t-shirt"},
      {"PILLOW", "Throw pillow"},
  };
  for (const auto& [title, expected] : cases) {
    EXPECT_EQ(clean_product_type(kAbsent, title), expected) << title;
  }
}

TEST(ExtractCleanNicheTest, SourcesInOrder) {
  struct Case {
    Text niche, brand, alternative, title;
    const char* expected;
  };
  const Case cases[] = {
      {" Cat Lovers ", "Brand", "Alt", "Title words", "Cat Lovers"},
      {"UNKNOWN", kAbsent, "Alternative", kAbsent, "Alternative"},
      {"Unclassified", kAbsent, kAbsent, kAbsent, "General"},
      {"HOUSE_BRAND", kAbsent, kAbsent, kAbsent, "HOUSE_BRAND"},
      // The alternative comes before the brand; 2 bytes are too short.
      {kAbsent, "Zen Apparel", " AB ", kAbsent, "Zen"},
      {kAbsent, "Zen Apparel", "ABC", kAbsent, "ABC"},
      {kAbsent, kAbsent, "Unknown", kAbsent, "Unknown"},
      // Brand noise words by their letters, digits and hyphens.
      {"Unknown", "Happy Cat Designs Co.", kAbsent, "Whatever", "Happy Cat"},
      {kAbsent, "Cats & Dogs", kAbsent, kAbsent, "Cats & Dogs"},
      {kAbsent, "T-SHIRTS Gift! Shop", kAbsent, kAbsent, "General"},
      {kAbsent, "Ox Apparel", kAbsent, "Llama Drama", "Llama Drama"},
      {kAbsent, "TShirts", kAbsent, "Funny Retro Cat Lover's Shirt for Men", "Cat Lover"},
      // Title words: 3 bytes or more, no stop words, "-" and "_" kept.
      {kAbsent, kAbsent, kAbsent, "A Tee", "General"},
      {kAbsent, kAbsent, kAbsent, "Cat Mom Tee", "Cat"},
      {kAbsent, kAbsent, kAbsent, "cat_lover cat-lover gym", "cat_lover cat-lover"},
      {kAbsent, kAbsent, kAbsent, "Caf\u00e9\u00a0Racer Club", "Caf\u00e9 Racer"},
      {kAbsent, kAbsent, kAbsent, "\u00c9t ok", "\u00c9t"},  // lengths in bytes: 3 and 2
      {kAbsent, kAbsent, kAbsent, kAbsent, "General"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_clean_niche(c.niche, c.brand, c.alternative, c.title), c.expected)
        << c.niche.value_or("-") << " | " << c.brand.value_or("-") << " | "
        << c.alternative.value_or("-") << " | " << c.title.value_or("-");
  }
}

}  // namespace
}  // namespace quorvex::core
