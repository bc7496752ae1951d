#include <cmath>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "core/sales_agg.h"

namespace quorvex::core {
namespace {

std::vector<DesignUnitItem> designs_with_units(const std::vector<double>& units) {
  std::vector<DesignUnitItem> designs;
  for (double u : units) designs.push_back({std::nullopt, u});
  return designs;
}

std::vector<DesignUnitItem> designs_of_count(std::size_t n) {
  return designs_with_units(std::vector<double>(n, 1.0));
}

TEST(ParetoTiersTest, WorkedExampleOfTenDesigns) {
  const auto result = compute_pareto_tiers(designs_with_units({5, 0, 50, 1, 20, 2, 10, 3, 5, 4}));
  ASSERT_EQ(result.top.size(), 4u);
  for (const char* name : {"top1", "top5", "top10"}) EXPECT_EQ(result.top.at(name), (ParetoTier{1, 50.0, 0.5})) << name;
  EXPECT_EQ(result.top.at("top20"), (ParetoTier{2, 70.0, 0.7}));
  EXPECT_EQ(result.bottom60, (ParetoTier{6, 15.0, 0.15}));
}

TEST(ParetoTiersTest, TierSizesAreCeilingsOfTheShares) {
  struct Case {
    std::size_t n;
    std::array<std::uint64_t, 4> top;  // top1, top5, top10, top20
    std::uint64_t bottom;
  };
  const std::vector<Case> cases = {
      {0, {0, 0, 0, 0}, 0},     {1, {1, 1, 1, 1}, 1},       {3, {1, 1, 1, 1}, 2},
      {10, {1, 1, 1, 2}, 6},    {100, {1, 5, 10, 20}, 60},  {101, {2, 6, 11, 21}, 61},
  };
  for (const auto& c : cases) {
    const auto result = compute_pareto_tiers(designs_of_count(c.n));
    EXPECT_EQ(result.top.at("top1").designs, c.top[0]) << c.n;
    EXPECT_EQ(result.top.at("top5").designs, c.top[1]) << c.n;
    EXPECT_EQ(result.top.at("top10").designs, c.top[2]) << c.n;
    EXPECT_EQ(result.top.at("top20").designs, c.top[3]) << c.n;
    EXPECT_EQ(result.bottom60.designs, c.bottom) << c.n;
  }
}

TEST(ParetoTiersTest, EmptyZeroAndNegativeTotalsGiveZeroShares) {
  const auto empty = compute_pareto_tiers({});
  EXPECT_TRUE(std::signbit(empty.top.at("top1").units));
  EXPECT_EQ(empty.top.at("top1").salesShare, 0.0);
  EXPECT_TRUE(std::signbit(empty.bottom60.units));

  const auto zeros = compute_pareto_tiers(designs_with_units({0, 0, 0}));
  EXPECT_EQ(zeros.top.at("top20"), (ParetoTier{1, 0.0, 0.0}));
  EXPECT_EQ(zeros.bottom60, (ParetoTier{2, 0.0, 0.0}));

  const auto negative = compute_pareto_tiers(designs_with_units({-5, 2, 1}));
  EXPECT_EQ(negative.top.at("top1"), (ParetoTier{1, 2.0, 0.0}));
  EXPECT_EQ(negative.bottom60, (ParetoTier{2, -4.0, 0.0}));
}

TEST(ParetoTiersTest, EqualUnitsAtABoundaryKeepInputOrder) {
  std::vector<DesignUnitItem> designs = {{"first", 7.0}, {"second", 7.0}, {"third", 1.0}};
  // With 3 designs the top tier holds one: the first of the two 7s. The
  // bottom tier holds the last two of the ranked list: "second" and "third".
  const auto result = compute_pareto_tiers(designs);
  EXPECT_EQ(result.top.at("top1").units, 7.0);
  EXPECT_EQ(result.bottom60.units, 8.0);
}

ReturnProductItem product(std::string asin, double sold, double returned, double bound, double rate = 0.0) {
  ReturnProductItem p;
  p.asin = std::move(asin);
  p.marketplace = "US";
  p.unitsSold = sold;
  p.unitsReturned = returned;
  p.confidenceLowerBound = bound;
  p.returnRate = rate;
  return p;
}

TEST(ReturnSpikesTest, FlagsConfidentlyHighReturnRates) {
  struct Case {
    const char* name;
    ReturnProductItem product;
    bool alert;
  };
  const std::vector<Case> cases = {
      {"100 sold, 20 returned: bound 0.13337", product("A", 100, 20, 0.0), true},
      {"20 sold, 4 returned: bound 0.08066", product("B", 20, 4, 0.0), false},
      {"20 sold, 5 returned: bound 0.11186", product("C", 20, 5, 0.0), true},
      {"negative zero bound is computed", product("D", 20, 5, -0.0), true},
      {"given bound kept, however inconsistent", product("E", 1000, 3, 0.5), true},
      {"given bound at the threshold", product("F", 1000, 500, 0.1), false},
      {"19.9 sold", product("G", 19.9, 10, 0.9), false},
      {"2.9 returned", product("H", 100, 2.9, 0.9), false},
      {"exactly 20 sold and 3 returned", product("I", 20, 3, 0.2), true},
      {"nothing sold keeps 0", product("J", 0, 5, 0.0), false},
  };
  for (const auto& c : cases) {
    const auto alerts = find_return_spikes({c.product}, 0.05);
    EXPECT_EQ(alerts.size(), c.alert ? 1u : 0u) << c.name;
  }
  const auto computed = find_return_spikes({product("A", 100, 20, 0.0)}, 0.05);
  ASSERT_EQ(computed.size(), 1u);
  EXPECT_NEAR(computed[0].confidenceLowerBound, 0.13337, 1e-5);
  EXPECT_NEAR(find_return_spikes({product("C", 20, 5, 0.0)}, 0.05)[0].confidenceLowerBound, 0.11186, 1e-5);
  EXPECT_TRUE(find_return_spikes({product("A", 100, 20, 0.0)}, std::nan("")).empty());
}

TEST(ReturnSpikesTest, OrdersByGivenRateHighestFirstKeepingTies) {
  auto a = product("A", 50, 10, 0.5, 0.2);
  auto b = product("B", 50, 10, 0.5, 0.4);
  auto c = product("C", 50, 10, 0.5, 0.2);
  c.design = "kept";
  c.adSpend = 12.5;
  const auto alerts = find_return_spikes({a, b, c}, 0.0);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].asin, "B");
  EXPECT_EQ(alerts[1].asin, "A");
  EXPECT_EQ(alerts[2], c);
}

}  // namespace
}  // namespace quorvex::core

namespace quorvex::core {
namespace {

TEST(ParetoAndReturnSpikesJsonTest, WritesTheWorkedExample) {
  const std::string designs = R"([{"units":5},{"designId":"d0","units":0},{"designId":null,"units":50},[null,1],)"
                              R"(["d20",20],{"units":2},{"units":10},{"units":3},{"units":5.0},{"units":4}])";
  const std::string returns =
      R"([{"asin":"B0A","marketplace":"US","unitsSold":100,"unitsReturned":20,"returnRate":0.2,)"
      R"("confidenceLowerBound":0,"extra":[1,{"x":2}]},)"
      R"(["B0B","DE","Design","Niche","Standard t-shirt",19.99,20,4,0.2,0,true,3.5],)"
      R"({"asin":"B0C","marketplace":"US","design":null,"price":null,"unitsSold":20,"unitsReturned":5,)"
      R"("returnRate":0.25,"confidenceLowerBound":0,"returnsAfterAds":false,"adSpend":0}])";
  const auto result = compute_pareto_and_return_spikes_json(designs, returns, 0.05);
  ASSERT_TRUE(result.ok()) << result.error().reason;
  const std::string tier50 = R"({"designs":1,"units":50.0,"salesShare":0.5})";
  const std::string pareto = R"({"pareto":{"top":{"top1":)" + tier50 + R"(,"top10":)" + tier50 +
                             R"(,"top20":{"designs":2,"units":70.0,"salesShare":0.7},"top5":)" + tier50 +
                             R"(},"bottom60":{"designs":6,"units":15.0,"salesShare":0.15}},"returnAlerts":)";
  ASSERT_THAT(result.value(), ::testing::StartsWith(pareto));

  // The alerts: B0C (rate 0.25) before B0A (0.2); B0B's bound 0.08066 is
  // under the 0.10 threshold. All twelve keys, in declared order.
  const auto alerts = nlohmann::ordered_json::parse(result.value().substr(pareto.size(), result.value().size() - pareto.size() - 1));
  ASSERT_EQ(alerts.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : alerts[0].items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("asin", "marketplace", "design", "niche", "productType", "price", "unitsSold",
                                           "unitsReturned", "returnRate", "confidenceLowerBound", "returnsAfterAds",
                                           "adSpend"));
  EXPECT_EQ(alerts[0]["asin"], "B0C");
  EXPECT_TRUE(alerts[0]["design"].is_null());
  EXPECT_EQ(alerts[0]["returnsAfterAds"], false);
  EXPECT_NEAR(alerts[0]["confidenceLowerBound"].get<double>(), 0.11186, 1e-5);
  EXPECT_EQ(alerts[1]["asin"], "B0A");
  EXPECT_NEAR(alerts[1]["confidenceLowerBound"].get<double>(), 0.13337, 1e-5);
  EXPECT_THAT(result.value(), ::testing::HasSubstr(R"("unitsSold":20.0,"unitsReturned":5.0,"returnRate":0.25,)"));
  EXPECT_THAT(result.value(), ::testing::HasSubstr(R"("returnsAfterAds":false,"adSpend":0.0})"));
}

TEST(ParetoAndReturnSpikesJsonTest, EmptyDesignsGiveNegativeZeroUnits) {
  const auto result = compute_pareto_and_return_spikes_json("[]", "[]", 0.08);
  ASSERT_TRUE(result.ok());
  const std::string tier = R"({"designs":0,"units":-0.0,"salesShare":0.0})";
  EXPECT_EQ(result.value(), R"({"pareto":{"top":{"top1":)" + tier + R"(,"top10":)" + tier + R"(,"top20":)" + tier +
                                R"(,"top5":)" + tier + R"(},"bottom60":)" + tier + R"(},"returnAlerts":[]})");
}

TEST(ParetoAndReturnSpikesJsonTest, MalformedInputsFailWithTheReadersPosition) {
  const std::string good_returns = "[]";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"([{"designId":"a"}])", good_returns, "Invalid designs JSON: missing field `units` at line 1 column 17"},
      {R"([{"units":1,"units":2}])", good_returns, "Invalid designs JSON: duplicate field `units` at line 1 column 19"},
      {R"([["a"]])", good_returns,
       "Invalid designs JSON: invalid length 1, expected struct DesignUnitItem with 2 elements at line 1 column 6"},
      {R"([["a",1,2]])", good_returns, "Invalid designs JSON: trailing characters at line 1 column 9"},
      {R"([5])", good_returns,
       "Invalid designs JSON: invalid type: integer `5`, expected struct DesignUnitItem at line 1 column 2"},
      {R"([{"units":"5"}])", good_returns,
       "Invalid designs JSON: invalid type: string \"5\", expected f64 at line 1 column 13"},
      {"[] []", "not read", "Invalid designs JSON: trailing characters at line 1 column 4"},
      {"[]", R"([{"asin":"A","marketplace":"US","unitsSold":1,"unitsReturned":0,"returnRate":0}])",
       "Invalid return products JSON: missing field `confidenceLowerBound` at line 1 column 79"},
      {"[]", R"([["A","US"]])",
       "Invalid return products JSON: invalid length 2, expected struct ReturnProductItem with 12 elements at "
       "line 1 column 11"},
      {"[]", R"([{"asin":"A","marketplace":"US","returnsAfterAds":1}])",
       "Invalid return products JSON: invalid type: integer `1`, expected a boolean at line 1 column 51"},
      {"[]", "{}", "Invalid return products JSON: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [designs, returns, reason] : cases) {
    const auto result = compute_pareto_and_return_spikes_json(designs, returns, 0.05);
    ASSERT_FALSE(result.ok()) << designs << " / " << returns;
    EXPECT_EQ(result.error().status, "GenericFailure");
    EXPECT_EQ(result.error().reason, reason);
  }
}

}  // namespace
}  // namespace quorvex::core
