#include "core/royalty_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/core/special_doubles.h"

namespace quorvex::core {
namespace {

// ---------------------------------------------------------------------------
// Unit-royalty estimate

TEST(EstimateUnitRoyaltyTest, TierAndProductTypeTable) {
  struct Case {
    const char* product_type;
    double price;
    const char* tier;
    std::optional<double> rate;
    double expected;
  };
  const Case cases[] = {
      {"Raglan", 25.99, "Standard", std::nullopt, 4.88},          // 0.68 x 7.18
      {"  Premium T-Shirt ", 21.99, "basic", std::nullopt, 5.32}, // trimmed; 0.74 x 7.19
      {"T-Shirt", 19.99, "Creator", std::nullopt, 4.49},          // unknown type: 13.38
      {"Raglan", 25.99, "Premium Creator", std::nullopt, 5.60},   // "premium" tested first
      {"Raglan", 25.99, "standard-plus", std::nullopt, 4.88},
      {"Raglan", 25.99, "", std::nullopt, 5.31},                  // no tier word: 0.74
      {"tank top", 20.0, "Standard", std::nullopt, 4.50},         // case-sensitive: 13.38
      {"Tank Top", 20.0, "Standard", std::nullopt, 3.37},         // 0.68 x 4.95 = 3.366
      {"Pullover Hoodie", 20.0, "Premium", std::nullopt, 0.0},    // below cost: floored
      // Root-locale lower-casing: dotted capital I becomes "i" + U+0307, so
      // "PREMİUM" does not contain "premium" whatever the process locale.
      {"Raglan", 25.99, "PREM\u0130UM", std::nullopt, 5.31},
      {"Raglan", 25.99, "PREMIUM", std::nullopt, 5.60},
      // Explicit rate: tier and type ignored, no floor.
      {"Raglan", 19.99, "Premium", 0.1, 2.0},
      {"Raglan", -5.0, "Premium", 0.2, -1.0},
      // A rate of 0 or less, or NaN, takes the tier path.
      {"Raglan", 25.99, "Standard", 0.0, 4.88},
      {"Raglan", 25.99, "Standard", -0.3, 4.88},
      {"Raglan", 25.99, "Standard", kNaN, 4.88},
      // Non-finite inputs give 0 on either path.
      {"Raglan", kNaN, "Standard", std::nullopt, 0.0},
      {"Raglan", kInf, "Standard", std::nullopt, 0.0},
      {"Raglan", kNaN, "Standard", 0.1, 0.0},
      {"Raglan", 10.0, "Standard", kInf, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product_type) + " / " + c.tier + " / " + std::to_string(c.price));
    const double result = estimate_unit_royalty_fast(c.product_type, c.price, c.tier, c.rate);
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(std::signbit(result) && result == 0) << "negative zero";
  }
}

// ---------------------------------------------------------------------------
// Payload accessors

TEST(PayloadAccessorTest, NumbersFromNumbersAndReportTexts) {
  const auto payload = nlohmann::json::parse(R"({
    "int": 7, "float": 2.5, "money": " $1,200.50 ", "comma": "1,5", "words": "12 units",
    "nan": "NaN", "neg": "-3e2", "null": null, "bool": true, "list": [1], "nbsp": "\u00a012\u00a0"
  })");
  EXPECT_EQ(get_val_num(payload, "int"), 7.0);
  EXPECT_EQ(get_val_num(payload, "float"), 2.5);
  EXPECT_EQ(get_val_num(payload, "money"), 1200.5);
  EXPECT_EQ(get_val_num(payload, "comma"), 15.0);  // never a decimal point
  EXPECT_EQ(get_val_num(payload, "words"), 0.0);
  EXPECT_TRUE(std::isnan(get_val_num(payload, "nan")));
  EXPECT_EQ(get_val_num(payload, "neg"), -300.0);
  EXPECT_EQ(get_val_num(payload, "nbsp"), 12.0);
  for (const char* key : {"null", "bool", "list", "missing"}) EXPECT_EQ(get_val_num(payload, key), 0.0);
  EXPECT_EQ(get_val_num(nlohmann::json::array({1, 2}), "int"), 0.0);
}

TEST(PayloadAccessorTest, TextsOfEveryKind) {
  const auto payload = nlohmann::json::parse(R"({
    "text": "  B0ABC \t", "true": true, "false": false, "int": 12, "neg": -4, "whole": 12.0,
    "tenth": 0.1, "huge": 1e21, "null": null, "list": ["x"], "object": {"a": 1}
  })");
  EXPECT_EQ(get_val_str(payload, "text"), "B0ABC");
  EXPECT_EQ(get_val_str(payload, "true"), "true");
  EXPECT_EQ(get_val_str(payload, "false"), "false");
  EXPECT_EQ(get_val_str(payload, "int"), "12");
  EXPECT_EQ(get_val_str(payload, "neg"), "-4");
  EXPECT_EQ(get_val_str(payload, "whole"), "12.0");
  EXPECT_EQ(get_val_str(payload, "tenth"), "0.1");
  EXPECT_EQ(get_val_str(payload, "huge"), "1e21");
  for (const char* key : {"null", "list", "object", "missing"}) EXPECT_EQ(get_val_str(payload, key), "");
  EXPECT_EQ(get_val_str(nlohmann::json("text"), "text"), "");
}

TEST(PayloadAccessorTest, DateOfTakesFirstNonEmptySourceCutToTenBytes) {
  using nlohmann::json;
  EXPECT_EQ(date_of(json::parse(R"({"orderDate":"2024-03-05T10:00:00Z","date":"2023-01-01"})"), "x"),
            "2024-03-05");
  EXPECT_EQ(date_of(json::parse(R"({"orderDate":"  ","date":"2023-01-01"})"), "x"), "2023-01-01");
  EXPECT_EQ(date_of(json::parse(R"({"recordedAt":"2022-02-02T00:00:00Z"})"), "x"), "2022-02-02");
  EXPECT_EQ(date_of(json::parse(R"({"date":45000})"), "x"), "45000");
  EXPECT_EQ(date_of(json::object(), "2021-07-07T01:02:03Z"), "2021-07-07");
  EXPECT_EQ(date_of(json::object(), ""), "");
  // "€" takes bytes 8 to 10: the cut falls before it, not inside it.
  EXPECT_EQ(date_of(json::parse(R"({"orderDate":"2024-03-\u20ac5"})"), ""), "2024-03-");
  EXPECT_EQ(date_of(json::object(), "2024-03-\u20ac5"), "2024-03-");
}

TEST(PayloadAccessorTest, UndoneOnlyForTrueAndNonZeroSignedIntegers) {
  using nlohmann::json;
  for (const char* text : {"true", "1", "-2", "9223372036854775807"}) {
    EXPECT_TRUE(is_undone(json::parse(text))) << text;
  }
  for (const char* text : {"false", "0", "1.0", "\"true\"", "[1]", "{}", "null",
                           "9223372036854775808"}) {
    EXPECT_FALSE(is_undone(json::parse(text))) << text;
  }
  EXPECT_FALSE(is_undone(std::nullopt));
}

// ---------------------------------------------------------------------------
// Aggregation

struct Facts {
  std::vector<std::pair<std::string, nlohmann::json>> stored;
  std::vector<FactTuple> tuples() const {
    std::vector<FactTuple> result;
    for (const auto& [type, payload] : stored) result.push_back({type, &payload, ""});
    return result;
  }
  Facts& add(std::string type, const char* payload) {
    stored.emplace_back(std::move(type), nlohmann::json::parse(payload));
    return *this;
  }
};

ReportedGroupAggregate aggregate(const Facts& facts, bool include_unknown = false) {
  return aggregate_reported_group(facts.tuples(), include_unknown, "S", "E");
}

const ProductSourceUnits* record(const ReportedGroupAggregate& a, std::string_view key) {
  for (const auto& [k, r] : a.product_source_units) {
    if (k == key) return &r;
  }
  return nullptr;
}

TEST(AggregateReportedGroupTest, SplitsUnitsAndRoyaltyBetweenAdsAndOwnSource) {
  struct Case {
    const char* ads_units;  // nullptr: no ads fact
    std::vector<std::tuple<std::string, double, std::optional<double>>> records;
  };
  const Case cases[] = {
      {"4", {{"2024-05-01|B0A|ads", 4, 8.0}, {"2024-05-01|B0A|organic", 6, 12.0}}},
      {"15", {{"2024-05-01|B0A|ads", 15, 20.0}}},
      {nullptr, {{"2024-05-01|B0A|organic", 10, 20.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ads_units ? c.ads_units : "no ads");
    Facts facts;
    facts.add("sales", R"({"date":"2024-05-01","asin":"b0a","units":10,"royalty":20,"source":"Organic"})");
    if (c.ads_units) {
      facts.add("adsCampaigns",
                (std::string(R"({"date":"2024-05-01","asin":"B0A","units":)") + c.ads_units + "}").c_str());
    }
    const ReportedGroupAggregate a = aggregate(facts);
    ASSERT_EQ(a.product_source_units.size(), c.records.size());
    for (const auto& [key, units, royalty] : c.records) {
      const ProductSourceUnits* r = record(a, key);
      ASSERT_NE(r, nullptr) << key;
      EXPECT_EQ(r->units, units);
      EXPECT_EQ(r->royalty, royalty);
    }
    EXPECT_EQ(a.totals.total_units, c.ads_units && std::string(c.ads_units) == "15" ? 15 : 10);
    EXPECT_EQ(a.totals.total_royalty, 20.0);
  }
}

TEST(AggregateReportedGroupTest, SoldAsAdsKeepsAllUnitsAndRoyaltyUnderAds) {
  Facts facts;
  facts.add("royalties", R"({"date":"2024-05-01","asin":"A","units":10,"royalties":"$20.00","source":"Sponsored Products"})")
      .add("adsSearchTerms", R"({"date":"2024-05-01","asin":"A","units":4})")
      .add("adsCampaigns", R"({"date":"2024-05-01","asin":"A","units":3})");  // largest, not a sum
  const ReportedGroupAggregate a = aggregate(facts);
  ASSERT_EQ(a.product_source_units.size(), 1u);
  EXPECT_EQ(a.product_source_units[0].first, "2024-05-01|A|ads");
  EXPECT_EQ(a.product_source_units[0].second.units, 10);
  EXPECT_EQ(a.product_source_units[0].second.royalty, 20.0);
  EXPECT_EQ(a.totals.attributed_ad_units, 10);
  EXPECT_EQ(a.totals.non_organic_share, 1.0);
}

TEST(AggregateReportedGroupTest, SourceClassesByFirstMatchingWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"broadcast", "ads"},        {"Ad Campaign", "ads"},     {"organic but paid", "ads"},
      {"ORGANIC", "organic"},      {"Off Amazon", "external"}, {"off-amazon", "external"},
      {"External", "external"},    {"", "unknown"},            {"direct", "unknown"},
  };
  for (const auto& [source, expected] : cases) {
    Facts facts;
    facts.add("sales", (std::string(R"({"date":"d","asin":"A","units":2,"sourceClassification":")") +
                        source + "\"}").c_str());
    const ReportedGroupAggregate a = aggregate(facts);
    ASSERT_EQ(a.product_source_units.size(), 1u) << source;
    EXPECT_EQ(a.product_source_units[0].second.source_class, expected) << source;
  }
}

TEST(AggregateReportedGroupTest, MergesFactsOfOneDateAndProduct) {
  Facts facts;
  facts.add("sales", R"({"orderDate":"2024-05-01T09:00:00Z","asin":"b0abc","units":3,"source":"organic","group":"G1"})")
      .add("sales", R"({"orderDate":"2024-05-01","productId":"B0ABC","units":5,"royalty":null,"royalties":5})")
      .add("royalties", R"({"orderDate":"2024-05-01","asin":"B0ABC","units":"$1,200","royaltyGroup":"G2"})")
      .add("returns", R"({"orderDate":"2024-05-01","asin":"B0ABC","units":999})")  // skipped
      .add("sales", R"({"orderDate":"2024-05-02","asin":"B0ABC","units":"twelve","royalty":"n/a"})");
  const ReportedGroupAggregate a = aggregate(facts);
  ASSERT_EQ(a.product_source_units.size(), 2u);
  const ProductSourceUnits* merged = record(a, "2024-05-01|B0ABC|organic");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->units, 1200);       // the greatest figure, not a sum
  EXPECT_EQ(merged->royalty, std::nullopt);  // `royalty: null` hides `royalties`
  EXPECT_EQ(merged->group, "G2");       // a later non-empty group replaces
  const ProductSourceUnits* zero = record(a, "2024-05-02|B0ABC|unknown");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->units, 0);
  EXPECT_EQ(zero->royalty, std::nullopt);
  EXPECT_EQ(a.totals.total_royalty, std::nullopt);
}

TEST(AggregateReportedGroupTest, TotalsSharesAndReportedGroups) {
  Facts facts;
  facts.add("sales", R"({"date":"2024-05-02","asin":"A","units":4,"source":"organic","royalty":8,"group":"Beta"})")
      .add("sales", R"({"date":"2024-05-02","asin":"B","units":2,"source":"external","royalty":2,"group":"Alpha"})")
      .add("sales", R"({"date":"2024-05-01","asin":"C","units":3,"royalty":3,"group":"Beta"})")
      .add("sales", R"({"date":"2024-05-02","asin":"D","units":1,"source":"organic","royalty":1,"group":"Beta"})")
      .add("adsCampaigns", R"({"date":"2024-05-03","asin":"E","units":7})");
  for (bool include_unknown : {false, true}) {
    SCOPED_TRACE(include_unknown);
    const ReportedGroupAggregate a = aggregate(facts, include_unknown);
    const PeriodTotals& t = a.totals;
    EXPECT_EQ(t.start, "S");
    EXPECT_EQ(t.end, "E");
    EXPECT_EQ(t.total_units, 17);
    EXPECT_EQ(t.organic_units, 5);
    EXPECT_EQ(t.attributed_ad_units, 7);
    EXPECT_EQ(t.attributed_external_units, 2);
    EXPECT_EQ(t.unknown_attribution_units, 3);
    EXPECT_EQ(t.non_organic_units, include_unknown ? 12 : 9);
    EXPECT_EQ(t.non_organic_share, (include_unknown ? 12.0 : 9.0) / 17);
    EXPECT_EQ(t.total_royalty, 14.0);
    EXPECT_EQ(t.royalty_per_unit, 14.0 / 17);

    // Ads without sales: a record of their own, dated by the key.
    const ProductSourceUnits* ads = record(a, "2024-05-03|E|ads");
    ASSERT_NE(ads, nullptr);
    EXPECT_EQ(ads->date, "2024-05-03");
    EXPECT_EQ(ads->royalty, std::nullopt);

    ASSERT_EQ(a.reported_group_history.size(), 3u);
    const std::tuple<std::string, std::string, double, double> expected[] = {
        {"2024-05-01", "Beta", 3, 3}, {"2024-05-02", "Alpha", 2, 2}, {"2024-05-02", "Beta", 5, 9}};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& [date, group, units, royalties] = expected[i];
      EXPECT_EQ(a.reported_group_history[i].date, date);
      EXPECT_EQ(a.reported_group_history[i].group, group);
      EXPECT_EQ(a.reported_group_history[i].units, units);
      EXPECT_EQ(a.reported_group_history[i].royalties, royalties);
    }

    const DateUnits& may2 = a.units_by_date.at("2024-05-02");
    EXPECT_EQ(may2.total_units, 7);
    EXPECT_EQ(may2.non_organic_units, 2);
    EXPECT_EQ(a.units_by_date.at("2024-05-01").non_organic_units, include_unknown ? 3 : 0);
  }
}

TEST(AggregateReportedGroupTest, KeysAreTextsEvenWhenPartsHoldTheSeparator) {
  // "A|B" + "|" + "C" and "A" + "|" + "B|C" are one key, as texts.
  Facts facts;
  facts.add("sales", R"({"date":"A|B","asin":"c","units":2})")
      .add("sales", R"({"date":"A","asin":"b|c","units":5})")
      .add("adsCampaigns", R"({"date":"A|B","productId":"C","units":1})");
  const ReportedGroupAggregate a = aggregate(facts);
  ASSERT_EQ(a.product_source_units.size(), 2u);
  const ProductSourceUnits* ads = record(a, "A|B|C|ads");
  ASSERT_NE(ads, nullptr);
  EXPECT_EQ(ads->units, 1);
  EXPECT_EQ(ads->date, "A|B");
  const ProductSourceUnits* rest = record(a, "A|B|C|unknown");
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->units, 4);
}

TEST(AggregateReportedGroupTest, NoUnitsLeavesSharesAbsentButKeepsRoyalty) {
  Facts facts;
  facts.add("royalties", R"({"date":"2024-05-01","asin":"A","units":0,"royalty":4.5})");
  const ReportedGroupAggregate a = aggregate(facts);
  EXPECT_EQ(a.totals.total_units, 0);
  EXPECT_EQ(a.totals.non_organic_share, std::nullopt);
  EXPECT_EQ(a.totals.royalty_per_unit, std::nullopt);
  EXPECT_EQ(a.totals.total_royalty, 4.5);
}

// ---------------------------------------------------------------------------
// The qualifying period

TEST(QualifyingPeriodTest, StartFromTheAsOfDate) {
  struct Case {
    const char* as_of;
    std::int64_t days;
    const char* start;
    const char* end;
  };
  const Case cases[] = {
      {"2024-05-31", 30, "2024-05-02", "2024-05-31"},
      {"2024-03-01T08:00:00Z", 1, "2024-03-01", "2024-03-01"},
      {"2024-03-01", 31, "2024-01-31", "2024-03-01"},  // the leap day counts
      {"2024", 1, "2024-01-01", "2024"},
      {"", 1, "2026-01-01", ""},
      {"2024-13-01", 1, "2025-01-01", "2024-13-01"},
      {"2024-00-10", 1, "2023-12-10", "2024-00-10"},
      {"2024-01-40", 1, "2024-02-09", "2024-01-40"},
      {"2024-03-00", 1, "2024-02-29", "2024-03-00"},
      {"2024-+3-+1", 1, "2024-03-01", "2024-+3-+1"},
      {"2024-xx-yy", 1, "2024-01-01", "2024-xx-yy"},
      {"0000-01-01", 2, "-0001-12-31", "0000-01-01"},  // the time helpers' form
      {"2024-05-31", 0, "2024-06-01", "2024-05-31"},    // later than the end
      {"2024-05-31", -9, "2024-06-10", "2024-05-31"},
      {"2024-05-\u00e9\u00e9", 1, "2024-05-01", "2024-05-\u00e9"},  // cut before the character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_of);
    const auto [start, end] = qualifying_period(c.as_of, c.days);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

TEST(QualifyingPeriodTest, ExtremePeriodsSaturateInsteadOfOverflowing) {
  for (std::int64_t days : {std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::min() + 1, std::int64_t{1} << 62}) {
    const auto [start, end] = qualifying_period("2024-05-31", days);
    EXPECT_FALSE(start.empty());
    EXPECT_EQ(end, "2024-05-31");
  }
}

}  // namespace
}  // namespace quorvex::core
