// The mobile dashboard's pure shaping steps.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/routes/mobile_shaping.h"

namespace quorvex::server::routes {
namespace {

// Only the known members are copied. units becomes unitsSold and royalty becomes royalties, id is
// dropped, and adSpend, cancelled, currency, price and returned are filled with fixed
// placeholders.
TEST(MobileShapingTest, SoldItemEntryTakesKnownMembersAndAddsPlaceholders) {
  EXPECT_EQ(items_sold_entry(nlohmann::json::parse(
                R"({"asin":"B0TEST1234","title":"T","productType":"P","imageUrl":"I",
                    "marketplace":"DE","units":2,"royalty":3.5,"id":"ignored"})")),
            nlohmann::json::parse(R"({"adSpend":0.0,"asin":"B0TEST1234","cancelled":0,
                "currency":"USD","imageUrl":"I","marketplace":"DE","price":19.99,
                "productType":"P","returned":0,"royalties":3.5,"title":"T","unitsSold":2})"));

  struct Case {
    const char* item;
    const char* key;
    const char* expected;
  };
  // Missing or null marketplace gives US, but an empty string is kept. Wrong types give defaults:
  // a float count gives 0, and a string royalty gives 0.0. Any signed 64-bit integer is kept, and
  // one past the maximum gives 0. An integer royalty becomes a float, and a non-object item gives
  // all defaults.
  const Case cases[] = {
      {R"({})", "marketplace", R"("US")"},
      {R"({"marketplace":null})", "marketplace", R"("US")"},
      {R"({"marketplace":""})", "marketplace", R"("")"},
      {R"({"asin":5})", "asin", R"("")"},
      {R"({"units":2.0})", "unitsSold", "0"},
      {R"({"units":-1})", "unitsSold", "-1"},
      {R"({"units":9223372036854775807})", "unitsSold", "9223372036854775807"},
      {R"({"units":9223372036854775808})", "unitsSold", "0"},
      {R"({"royalty":4})", "royalties", "4.0"},
      {R"({"royalty":"4.10"})", "royalties", "0.0"},
      {R"([1,2])", "title", R"("")"},
  };
  for (const Case& c : cases) {
    nlohmann::json entry = items_sold_entry(nlohmann::json::parse(c.item));
    nlohmann::json expected = nlohmann::json::parse(c.expected);
    EXPECT_EQ(entry[c.key], expected) << c.item;
    // nlohmann json treats 4 and 4.0 as equal, so float-ness is checked on its own to tell integer
    // zeros from float zeros.
    EXPECT_EQ(entry[c.key].is_number_float(), expected.is_number_float()) << c.item;
  }
}

TEST(MobileShapingTest, MarketplaceEntryReadsUkUnitsFromGbOnlyWhenUkIsMissing) {
  // The table is read by index: US first, UK second, JP at index 6.
  const MarketplaceRow& us = kMobileMarketplaces[0];
  const MarketplaceRow& uk = kMobileMarketplaces[1];
  EXPECT_EQ(us.code, "US");
  EXPECT_EQ(kMobileMarketplaces[6].code, "JP");
  // The UK row prefers the UK count and reads GB only when UK is absent. An empty map gives 0.
  EXPECT_EQ(marketplace_entry(uk, {{"UK", 3}, {"GB", 5}})["units"], 3);
  EXPECT_EQ(marketplace_entry(uk, {{"GB", 5}})["units"], 5);
  EXPECT_EQ(marketplace_entry(uk, {})["units"], 0);
  // Other rows read only their own code, so US ignores the CA and GB counts.
  EXPECT_EQ(marketplace_entry(us, {{"CA", 7}, {"GB", 5}})["units"], 0);
  EXPECT_EQ(marketplace_entry(us, {{"US", 2}}),
            nlohmann::json::parse(
                R"({"code":"US","currency":"USD","flag":"🇺🇸","name":"USA","units":2})"));
}

}  // namespace
}  // namespace quorvex::server::routes
