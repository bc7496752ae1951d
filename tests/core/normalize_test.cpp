#include "core/normalize.h"

#include <gtest/gtest.h>

namespace quorvex::core {
namespace {

TEST(NormalizeTextTest, ComparisonForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"--!!--", ""},
      {"  Hello,   World!!", "hello world"},
      {"Mom's  T-Shirt!", "mom s t shirt"},
      {"Caf\u00e9", "cafe"},                     // accent removed after NFKD
      {"Stra\u00dfe", "stra\u00dfe"},            // a letter, lower-case already
      {"\u01c4", "dz"},                          // one-character digraph
      {"\ufb01ne", "fine"},                      // ligature unfolded
      {"\uff21\uff22", "ab"},                    // full-width letters
      {"x\u00b2", "x2"},                         // superscript two
      {"\u0130stanbul", "istanbul"},             // dotted capital I: no stray dot
      {"\u0663 items", "\u0663 items"},          // Arabic-Indic digit kept as is
      {"a\u00a0b\u3000c", "a b c"},              // no-break and ideographic spaces
      {"a\u20ddb", "a b"},                       // a mark outside U+0300..U+036F splits
      {"\u00c9COLE \u00e0 Paris", "ecole a paris"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_text(input), expected) << input;
  }
}

TEST(NormalizeAsinTest, ValidatesAfterTrimmingAndUpperCasing) {
  const std::pair<const char*, const char*> accepted[] = {
      {" b0abcdefgh ", "B0ABCDEFGH"},
      {"\u00a0B0ABCDEFGH\u3000", "B0ABCDEFGH"},
      {"b0abcdef\u00df", "B0ABCDEFSS"},  // 9 characters; the sharp s becomes SS
      {"0123456789", "0123456789"},
  };
  for (const auto& [input, expected] : accepted) {
    CoreResult<std::string> result = normalize_asin(input);
    ASSERT_TRUE(result.ok()) << input;
    EXPECT_EQ(result.value(), expected);
  }
  for (const char* input : {"B0ABCDEFG", "B0ABCDEFGHI", "B0ABC-EFGH", "B0ABCDEFG\u00c9", "",
                            "B0ABC DEFGH", "\uff22\uff10ABCDEFGH"}) {
    CoreResult<std::string> result = normalize_asin(input);
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().status, "GenericFailure");
    EXPECT_EQ(result.error().reason, "ASIN must contain exactly 10 letters or digits.");
  }
}

TEST(DesignIdTest, FixedDigestsAndEquivalentNames) {
  EXPECT_EQ(plenk_design_id("Funny Cat"), "PLENK-9C0281E123472EDFFAF5E714");
  EXPECT_EQ(plenk_design_id("funny  cat!"), "PLENK-9C0281E123472EDFFAF5E714");
  EXPECT_EQ(plenk_design_id(" F\u00fcnny-CAT "), plenk_design_id("funny cat"));
  EXPECT_EQ(plenk_design_id(""), "PLENK-E3B0C44298FC1C149AFBF4C8");
  EXPECT_EQ(plenk_design_id("?!"), "PLENK-E3B0C44298FC1C149AFBF4C8");
}

TEST(StableIdTest, FixedDigestsInUuidLayout) {
  EXPECT_EQ(stable_id("a", "b"), "59b271ae-1bbc-51d3-9d41-929817f4b16f");
  EXPECT_EQ(stable_id("b", "a"), "397c5716-bfd1-56d6-8c89-561958a0a977");
  EXPECT_EQ(stable_id("", ""), "6e340b9c-ffb3-5a98-9ca5-44e6bb780a2c");
  // Used exactly as given: no trimming, no case folding.
  EXPECT_NE(stable_id("a", "b"), stable_id("A", "b"));
  EXPECT_NE(stable_id("a", "b"), stable_id("a ", "b"));
}

TEST(GetStrTest, MembersAsText) {
  const auto record = nlohmann::json::parse(R"({
    "int": 3, "whole": 3.0, "exp": 3e0, "frac": 2.50, "neg": -7, "big": 18446744073709551615,
    "huge": 1e300, "spaces": "  ", "t": true, "f": false, "null": null, "list": [1], "obj": {},
    "dup": 1, "dup": "last"
  })");
  const std::pair<const char*, const char*> cases[] = {
      {"int", "3"},       {"whole", "3.0"},   {"exp", "3.0"},  {"frac", "2.5"},
      {"neg", "-7"},      {"big", "18446744073709551615"},    {"huge", "1e300"},
      {"spaces", "  "},   {"t", "true"},      {"f", "false"},  {"null", ""},
      {"list", ""},       {"obj", ""},        {"missing", ""}, {"dup", "last"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(get_str(record, key), expected) << key;
  EXPECT_EQ(get_str(nlohmann::json::array({1}), "int"), "");
  EXPECT_EQ(get_opt_str(record, "spaces", "int"), "  ");  // spaces are not empty
  EXPECT_EQ(get_opt_str(record, "null", "int"), "3");
}

std::string identity(const char* type, const char* record) {
  CoreResult<std::string> result = compute_import_identity(type, record);
  EXPECT_TRUE(result.ok()) << type << " " << record << ": " << result.error().reason;
  return result.ok() ? result.value() : std::string();
}

TEST(ImportIdentityTest, KeysPerImportType) {
  struct Case {
    const char* type;
    const char* record;
    const char* key;
  };
  const Case cases[] = {
      {"products", "{}", "|"},
      {"products", "[1,2]", "|"},
      {"products", "42", "|"},
      {"sales", "{}", "|||||||||||||"},
      {"sales",
       R"({"marketplace":"US","orderId":"O-1","asin":"B0A","orderDate":"2024-05-01","date":"2024-04-30",
           "units":2,"cancelled":false,"returned":true,"grossSales":19.99,"royalty":2.0,
           "title":"Funny Cat \u2014 Tee!","productType":"T-Shirt","category1":"c1","category2":null,"category3":{}})",
       "US|O-1|B0A|2024-05-01|2|false|true|19.99|2.0|funny cat tee|t shirt|c1||"},
      {"sales", R"({"orderDate":"","date":"2024-04-30","title":"","designName":"Caf\u00e9 Mode"})",
       "|||2024-04-30||||||cafe mode||||"},
      {"returns", R"({"marketplace":"DE","asin":"A","date":"d","orderId":"o","units":1,"reason":" Too small "})",
       "DE|A|d|o|1| Too small "},
      {"royalties", R"({"marketplace":"us","asin":"a","date":"d","orderId":"o","royalty":-0.5})",
       "us|a|d|o|-0.5"},
      {"bsrHistory", R"({"marketplace":"US","asin":"A","date":"d","rank":1200})", "US|A|d|1200"},
      {"priceHistory", R"({"marketplace":"US","asin":"A","date":"d","price":19.9})", "US|A|d|19.9"},
      {"adsCampaigns",
       R"({"marketplace":"US","date":"d","campaign":"C","adGroup":"G","target":"T","asin":"A","impressions":10,"clicks":1,"spend":0.5})",
       "d|C|G|T|A|10|1|0.5"},
      {"adsSearchTerms",
       R"({"date":"d","campaign":"C","adGroup":"G","searchTerm":"cat|dog","asin":"A","impressions":10,"clicks":1,"spend":1e-7})",
       "d|C|G|cat|dog|A|10|1|1e-7"},  // a "|" in a value passes through unescaped
      {"listings", R"({"marketplace":"US","asin":"A","title":"Cat Lover's Tee","designId":"","designName":"Cat Lover"})",
       "US|A|cat lover s tee|Cat Lover"},
      {"listings", R"({"marketplace":"US","asin":"A","designId":"D7","designName":"Cat Lover"})", "US|A||D7"},
      {"listings", R"({"listingId":"L9","marketplace":"US"})",
       "US|listing|L9|97ca9732708fbe194c7d0f401b39abeb04f32879b84c93471823421fbeaa3d32"},
      {"designs", R"({"designId":"D1","designName":"Caf\u00e9 Mode"})", "D1|cafe mode"},
      {"designs", R"({"designId":"D1","designId":"D2"})", "D2|"},
      // Numbers as the reader classifies them: -0 and 1e2 are doubles, an
      // integer beyond 64 bits reads as a double.
      {"products", R"({"marketplace":-0,"asin":1e2})", "-0.0|100.0"},
      {"products", R"({"marketplace":18446744073709551616,"asin":-9223372036854775808})",
       "1.8446744073709552e19|-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity(c.type, c.record), c.key) << c.type << " " << c.record;
  }
}

TEST(ImportIdentityTest, ListingDigestCoversTheExactRecordText) {
  const std::string once = identity("listings", R"({"listingId":"L9","marketplace":"US"})");
  EXPECT_EQ(identity("listings", R"({"listingId":"L9","marketplace":"US"})"), once);
  EXPECT_NE(identity("listings", R"({"listingId":"L9", "marketplace":"US"})"), once);
  EXPECT_EQ(once.size(), std::string("US|listing|L9|").size() + 64);
}

TEST(ImportIdentityTest, FailuresWithTheirTexts) {
  const std::pair<const char*, const char*> unsupported[] = {
      {"Sales", "{}"}, {"sales ", "{}"}, {"", "{}"}, {"bsr", "[]"}};
  for (const auto& [type, record] : unsupported) {
    CoreResult<std::string> result = compute_import_identity(type, record);
    ASSERT_FALSE(result.ok()) << type;
    EXPECT_EQ(result.error().reason, std::string("Unsupported import type: ") + type);
  }
  const std::pair<const char*, const char*> invalid[] = {
      {"{", "Invalid record JSON: EOF while parsing an object at line 1 column 1"},
      {"", "Invalid record JSON: EOF while parsing a value at line 1 column 0"},
      {"{} x", "Invalid record JSON: trailing characters at line 1 column 4"},
      {"{\"a\":\n tru}", "Invalid record JSON: expected ident at line 2 column 5"},
  };
  for (const auto& [record, message] : invalid) {
    // An invalid record is reported before the type is looked at.
    CoreResult<std::string> result = compute_import_identity("nonsense", record);
    ASSERT_FALSE(result.ok()) << record;
    EXPECT_EQ(result.error().reason, message);
  }
}

}  // namespace
}  // namespace quorvex::core
