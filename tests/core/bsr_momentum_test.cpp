#include "core/bsr_momentum.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <date/date.h>
#include <nlohmann/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "common/time_util.h"

namespace quorvex::core {
namespace {

using ::testing::ElementsAre;

constexpr double kDayMs = 86'400'000.0;

// 2024-06-30T00:00:00Z, the "now" of most cases.
const double kNow = *parse_date_ms("2024-06-30");

// The date text `days` days before 2024-06-30 ("2024-06-29" for 1).
std::string days_ago(int days) {
  const date::sys_days day = date::sys_days{date::year{2024} / 6 / 30} - date::days{days};
  return format_day(date::year_month_day(day));
}

BsrSnapshot at(int days_before_now, double rank) { return {days_ago(days_before_now), rank}; }

TEST(BsrDateTest, ReadsDatesLeniently) {
  const double march5 = 19787 * kDayMs;  // 2024-03-05
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"2024-03-05", march5},
      {" 2024-03-05 \xE2\x80\x83", march5},
      {"2024/03/05", march5},
      {"2024-03-05T10:30:00Z", march5 + 37'800'000},
      {"2024-03-05T10:30:00.5+02:00", march5 + 37'800'500},
      {"2024-03-05T10:30:00.123456", march5 + 37'800'123},
      {"2024-03-05T10:30:00.", march5 + 37'800'000},
      {"2024-03-05T10:30:00.Z", march5 + 37'800'000},
      {"2024-03-05 10:30:00", march5},
      {"2024-03-05\xC3\xA9" "10:30:00", march5},
      {"2024-03-05T10:30", march5},
      {"2024-03-05T99:00:00", march5 + 99 * 3'600'000.0},
      {"2024-13-01", 20089 * kDayMs},
      {"2024-00-01", 19692 * kDayMs},
      {"+202-03-05", static_cast<double>(days_from_civil(202, 3, 5)) * kDayMs},
      {"-001-03-05", static_cast<double>(days_from_civil(-1, 3, 5)) * kDayMs},
      {"2024-+3-05", march5},
      {"2024-03-05T10:3x:00", std::nullopt},
      {"2024-3-5", std::nullopt},
      {"2024-3-05x", std::nullopt},
      {"2024-03-5 ", std::nullopt},
      {"20a4-03-05", std::nullopt},
      {"2024--3-05", std::nullopt},
      {"\xC3\xA9" "024-03-05", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_ms(c.text), c.expected) << c.text;
}

TEST(BsrStatisticsTest, MedianAndRegression) {
  EXPECT_EQ(median(std::vector<double>{3, 1, 2}), 2.0);
  EXPECT_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median(std::vector<double>{}), std::nullopt);
  using Points = std::vector<std::pair<double, double>>;
  EXPECT_EQ(regression(Points{{1, 5}}), 0.0);
  EXPECT_EQ(regression(Points{{2, 1}, {2, 9}}), 0.0);
  // The mean of three 0.1s is not 0.1: the slope must still be 0, not noise.
  EXPECT_EQ(regression(Points{{0.1, 0.3}, {0.1, 1.7}, {0.1, 5.1}}), 0.0);
  EXPECT_DOUBLE_EQ(regression(Points{{0, 1}, {1, 3}, {2, 5}}), 2.0);
}

TEST(BsrStatisticsTest, FormatsNumbersWithThousandsGroups) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1'234'567.5, "1,234,568"}, {999.5, "1,000"},       {12.4, "12"},
      {-1'234.5, "-1,235"},       {34.5, "35"},           {0.0, "0"},
      {-0.4, "0"},                {100'000.0, "100,000"}, {1e300, "9,223,372,036,854,775,807"},
      {-1e300, "-9,223,372,036,854,775,808"},             {std::nan(""), "0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_number_locale(value), text) << value;
}

TEST(BsrMomentumTest, EmptyOrUnusableListHasNoStatistics) {
  const std::vector<std::vector<BsrSnapshot>> lists = {
      {},
      {at(1, 0.0), at(1, -5.0), at(1, std::nan("")), at(1, -0.0), at(1, INFINITY), at(-1, 100.0),
       {"bad date", 100.0}},
  };
  for (const auto& list : lists) {
    const BsrMomentumResult r = analyze_bsr_momentum_internal(list, kNow);
    EXPECT_EQ(r.snapshotCount, 0u);
    EXPECT_FALSE(r.medianBsr7 || r.medianBsr30 || r.medianBsr90 || r.bestBsr || r.worstBsr ||
                 r.percentageImprovement || r.acceleration);
    EXPECT_EQ(r.slope, 0.0);
    EXPECT_EQ(r.volatility, 0.0);
    EXPECT_EQ(r.momentumScore, 0);
    EXPECT_EQ(r.classification, "Insufficient Data");
    EXPECT_FALSE(r.suddenImprovement || r.persistentImprovement || r.abruptDeterioration ||
                 r.seasonalResurgence || r.unusualVolatility);
    EXPECT_THAT(r.reasons, ElementsAre("Fewer than two recent observations for a 7-day median.",
                                       "No observations in the last 30 days."));
  }
  EXPECT_EQ(analyze_bsr_momentum_internal(std::vector{at(1, 100.0)}, std::nan("")).snapshotCount, 0u);
}

TEST(BsrMomentumTest, OneObservationTodayShowsItsRank) {
  const auto r = analyze_bsr_momentum_internal(std::vector{at(0, 1234.0)}, kNow);
  EXPECT_EQ(r.snapshotCount, 1u);
  EXPECT_EQ(r.classification, "Insufficient Data");
  EXPECT_EQ(r.momentumScore, 0);
  EXPECT_EQ(r.percentageImprovement, 0.0);
  EXPECT_THAT(r.reasons, ElementsAre("7-day median BSR 1,234.", "30-day median BSR 1,234; 90-day median 1,234."));
}

TEST(BsrMomentumTest, WindowsIncludeTheirEdgesAndDropFutureDates) {
  // Exactly 7, 30 and 90 days back are inside; one millisecond more is not.
  const std::vector<BsrSnapshot> list = {
      at(7, 10.0), {days_ago(8) + "T23:59:59.999", 20.0}, at(30, 30.0), at(90, 40.0), at(91, 50.0),
      {"2024-06-30T00:00:00.001", 1.0},  // a millisecond in the future
  };
  const auto r = analyze_bsr_momentum_internal(list, kNow);
  EXPECT_EQ(r.snapshotCount, 5u);
  EXPECT_EQ(r.medianBsr7, 10.0);
  EXPECT_EQ(r.medianBsr30, 20.0);  // 10, 20, 30
  EXPECT_EQ(r.medianBsr90, 25.0);  // 10, 20, 30, 40
  EXPECT_EQ(r.bestBsr, 10.0);
  EXPECT_EQ(r.worstBsr, 50.0);
}

TEST(BsrMomentumTest, SeriesFollowsTheDateTextsNotTheInputOrder) {
  // Input order is reversed and one text has a time: series order is by text,
  // so first = 300 ("2024-06-01") and last = 100 ("2024-06-02T09:00").
  const std::vector<BsrSnapshot> list = {
      {"2024-06-02T09:00:00", 100.0}, {"2024-06-02", 200.0}, {"2024-06-01", 300.0}};
  const std::vector<BsrSnapshot> copy = list;
  const auto r = analyze_bsr_momentum_internal(list, kNow);
  EXPECT_EQ(list[0].date, copy[0].date);  // the caller's list is untouched
  ASSERT_TRUE(r.percentageImprovement);
  EXPECT_EQ(*r.percentageImprovement, 66.67);
}

TEST(BsrMomentumTest, RoundsFiguresTiesToEvenAndTextsHalfAway) {
  // (800 - 779) / 800 * 100 is exactly 2.625: the figure rounds to even (2.62).
  // A 7-day median of 10, 32, 37, 779 is 34.5: the reason rounds away from zero (35).
  const auto r = analyze_bsr_momentum_internal(
      std::vector{at(40, 800.0), at(4, 10.0), at(3, 32.0), at(2, 37.0), at(1, 779.0)}, kNow);
  EXPECT_EQ(r.percentageImprovement, 2.62);
  EXPECT_EQ(r.medianBsr7, 34.5);
  EXPECT_EQ(r.reasons.front(), "7-day median BSR 35.");
}

TEST(BsrMomentumTest, TwoObservationsGetAScoreButNoLabel) {
  const auto r = analyze_bsr_momentum_internal(std::vector{at(2, 1000.0), at(1, 500.0)}, kNow);
  EXPECT_EQ(r.classification, "Insufficient Data");
  EXPECT_EQ(r.percentageImprovement, 50.0);
  EXPECT_EQ(r.slope, -0.693147);
  EXPECT_EQ(r.volatility, 0.0);
  EXPECT_EQ(r.momentumScore, 100);
}

TEST(BsrMomentumTest, ObservationsAtOneInstantHaveNoSlope) {
  // Seven observations of one instant: their mean day misses that day by a
  // rounding step, which must not show as a slope.
  std::vector<BsrSnapshot> list;
  for (int i = 0; i < 7; ++i) list.push_back({"2024-06-29T00:00:13.7", 100.0 + 37 * i});
  const auto r = analyze_bsr_momentum_internal(list, kNow);
  EXPECT_EQ(r.snapshotCount, 7u);
  EXPECT_EQ(r.slope, 0.0);
  EXPECT_FALSE(std::signbit(r.slope));
}

// Daily observations for `days` days back from now (oldest first), the rank of
// day d (d days ago) given by `rank`.
template <class RankOf>
std::vector<BsrSnapshot> daily(int days, RankOf rank) {
  std::vector<BsrSnapshot> list;
  for (int d = days - 1; d >= 0; --d) list.push_back(at(d, rank(d)));
  return list;
}

TEST(BsrMomentumTest, ClassifiesTheTypicalShapes) {
  struct Case {
    const char* name;
    std::vector<BsrSnapshot> list;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {"three at 50,000", {at(3, 50'000), at(2, 50'000), at(1, 50'000)}, kStableWinner},
      {"three at 50,001", {at(3, 50'001), at(2, 50'001), at(1, 50'001)}, kStable},
      {"one dip", {at(4, 10'000), at(3, 10'000), at(2, 1'000), at(1, 10'000)}, kOneOffActivity},
      {"dip to 2.5 times better is no spike", {at(3, 10'000), at(2, 4'000), at(1, 10'000)}, kStableWinner},
      {"dip just past 2.5 times", {at(3, 10'000), at(2, 3'999), at(1, 10'000)}, kOneOffActivity},
      {"one dip, old", {at(200, 10'000), at(150, 1'000), at(100, 10'000), at(1, 10'000)}, kInsufficientData},
      {"steady fall then a sudden drop",
       daily(90, [](int d) { return d < 7 ? 1'000.0 : 3'000.0 + d * 25.0; }), kExploding},
      {"flat then a jump up", daily(90, [](int d) { return d < 7 ? 2'000.0 : 1'000.0; }), kDeclining},
      {"rising steadily", daily(90, [](int d) { return 1'000.0 * std::exp(-0.02 * d); }), kDeclining},
      {"flat then gently falling",
       daily(90, [](int d) { return d < 30 ? 10'000.0 * std::exp(-0.008 * (30 - d)) : 10'000.0; }),
       kAccelerating},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analyze_bsr_momentum_internal(c.list, kNow).classification, c.label) << c.name;
  }
}

TEST(BsrMomentumTest, FlagsSuddenAndAbruptStrictlyPastTheirRatios) {
  // 30-day median 1,000 (five values), 7-day median from the two newest.
  const auto with_recent = [](double recent) {
    return std::vector{at(25, 1'000), at(20, 1'000), at(15, 1'000), at(2, recent), at(1, recent)};
  };
  EXPECT_FALSE(analyze_bsr_momentum_internal(with_recent(650), kNow).suddenImprovement);
  EXPECT_TRUE(analyze_bsr_momentum_internal(with_recent(649), kNow).suddenImprovement);
  EXPECT_FALSE(analyze_bsr_momentum_internal(with_recent(1'500), kNow).abruptDeterioration);
  const auto abrupt = analyze_bsr_momentum_internal(with_recent(1'501), kNow);
  EXPECT_TRUE(abrupt.abruptDeterioration);
  EXPECT_EQ(abrupt.classification, "Declining");
  EXPECT_THAT(abrupt.reasons, ::testing::Contains("Abrupt deterioration detected in the last 7 days."));
}

TEST(BsrMomentumTest, PersistentImprovementAddsToTheScore) {
  const auto r = analyze_bsr_momentum_internal(daily(90, [](int d) { return 2'000.0 + d * 33.0; }), kNow);
  EXPECT_TRUE(r.persistentImprovement);
  EXPECT_FALSE(r.suddenImprovement);
  EXPECT_THAT(r.reasons, ::testing::Contains("Improvement persists across 30- and 90-day windows."));
  EXPECT_EQ(r.snapshotCount, 90u);
  ASSERT_TRUE(r.acceleration);
}

TEST(BsrMomentumTest, UnusualVolatilityLowersTheScore) {
  // Log ranks 1.2 above and below a flat line: volatility 1.2, slope 0.
  const double high = 1'000.0 * std::exp(1.2);
  const double low = 1'000.0 * std::exp(-1.2);
  const auto r = analyze_bsr_momentum_internal(std::vector{at(4, high), at(3, low), at(2, low), at(1, high)}, kNow);
  EXPECT_EQ(r.volatility, 1.2);
  EXPECT_TRUE(r.unusualVolatility);
  EXPECT_EQ(r.momentumScore, 43);  // 50 - (1.2 - 0.5) * 10
  EXPECT_EQ(r.reasons.back(), "Unusual log-BSR volatility (1.20).");
}

TEST(BsrMomentumTest, SeasonalResurgenceNeedsTheSameLowMonthInTwoYears) {
  // Ranks of 10,000 all year, December at 1,000 in 2022 and 2023, and a
  // falling last month: the December dips are a season, not a one-off spike.
  const auto build = [](bool second_year_low) {
    std::vector<BsrSnapshot> list;
    for (int year : {2022, 2023}) {
      for (int month = 1; month <= 12; ++month) {
        const bool low = month == 12 && (year == 2022 || second_year_low);
        for (int day : {5, 20}) {
          list.push_back({format_day(date::year{year} / month / day), low ? 1'000.0 : 10'000.0});
        }
      }
    }
    for (int d = 28; d >= 0; d -= 4) list.push_back(at(d, 10'000.0 * std::exp(-0.008 * (28 - d))));
    return list;
  };
  const auto seasonal = analyze_bsr_momentum_internal(build(true), kNow);
  EXPECT_TRUE(seasonal.seasonalResurgence);
  EXPECT_EQ(seasonal.classification, "Seasonal Resurgence");
  EXPECT_THAT(seasonal.reasons, ::testing::Contains("Improvement recurs in comparable calendar months across years."));
  const auto once = analyze_bsr_momentum_internal(build(false), kNow);
  EXPECT_FALSE(once.seasonalResurgence);
  EXPECT_EQ(once.classification, "One-Off Activity");
}

TEST(BsrMomentumTest, ExtremeRanksStayWithinBounds) {
  const auto r = analyze_bsr_momentum_internal(
      std::vector{at(3, 1.0), at(2, 1e300), at(1, std::numeric_limits<double>::max())}, kNow);
  EXPECT_EQ(r.snapshotCount, 3u);
  EXPECT_EQ(r.momentumScore, 0);
  EXPECT_EQ(r.reasons.front(), "7-day median BSR 9,223,372,036,854,775,807.");
}

TEST(BsrMomentumTest, BatchEqualsSingleCalls) {
  std::vector<BsrProduct> products;
  for (int i = 0; i < 200; ++i) {
    products.push_back({"p" + std::to_string(i), daily(i % 60, [i](int d) { return 100.0 + (d * i) % 977; })});
  }
  const auto batch = analyze_bsr_momentum_batch(products, kNow);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch.value().size(), products.size());
  for (std::size_t i = 0; i < products.size(); ++i) {
    EXPECT_EQ(batch.value()[i], analyze_bsr_momentum_internal(products[i].second, kNow)) << i;
  }
}

}  // namespace
}  // namespace quorvex::core

namespace quorvex::core {
namespace {

constexpr const char* kEmptyResultJson =
    R"({"snapshotCount":0,"medianBsr7":null,"medianBsr30":null,"medianBsr90":null,"bestBsr":null,)"
    R"("worstBsr":null,"percentageImprovement":null,"slope":0.0,"volatility":0.0,"acceleration":null,)"
    R"("momentumScore":0,"classification":"Insufficient Data","suddenImprovement":false,)"
    R"("persistentImprovement":false,"abruptDeterioration":false,"seasonalResurgence":false,)"
    R"("unusualVolatility":false,"reasons":["Fewer than two recent observations for a 7-day median.",)"
    R"("No observations in the last 30 days."]})";

TEST(BsrMomentumJsonTest, WritesTheResultCompactlyInDeclaredOrder) {
  const auto empty = analyze_bsr_momentum_json(" [ ] ", kNow);
  ASSERT_TRUE(empty.ok()) << empty.error().reason;
  EXPECT_EQ(empty.value(), kEmptyResultJson);

  const auto two = analyze_bsr_momentum_json(
      R"([{"date":"2024-06-28","rank":1000,"note":"skipped"},["2024-06-29",500.0]])", kNow);
  ASSERT_TRUE(two.ok()) << two.error().reason;
  EXPECT_EQ(two.value(),
            R"({"snapshotCount":2,"medianBsr7":750.0,"medianBsr30":750.0,"medianBsr90":750.0,"bestBsr":500.0,)"
            R"("worstBsr":1000.0,"percentageImprovement":50.0,"slope":-0.693147,"volatility":0.0,)"
            R"("acceleration":null,"momentumScore":100,"classification":"Insufficient Data",)"
            R"("suddenImprovement":false,"persistentImprovement":false,"abruptDeterioration":false,)"
            R"("seasonalResurgence":false,"unusualVolatility":false,"reasons":["7-day median BSR 750.",)"
            R"("30-day median BSR 750; 90-day median 750."]})");
}

TEST(BsrMomentumJsonTest, MalformedSnapshotsFailWithTheReadersPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"date":"2024-06-29"}])", "missing field `rank` at line 1 column 22"},
      {R"([{"rank":5}])", "missing field `date` at line 1 column 11"},
      {R"([{"date":"d","rank":null}])", "invalid type: null, expected f64 at line 1 column 24"},
      {R"([{"date":"d","rank":"5"}])", "invalid type: string \"5\", expected f64 at line 1 column 23"},
      {R"([{"date":"d","rank":1,"rank":2}])", "duplicate field `rank` at line 1 column 28"},
      {R"([{"date":5,"rank":1}])", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"([["2024-06-29"]])", "invalid length 1, expected struct BsrSnapshot with 2 elements at line 1 column 15"},
      {R"([["d",1,2]])", "trailing characters at line 1 column 9"},
      {R"([5])", "invalid type: integer `5`, expected struct BsrSnapshot at line 1 column 2"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[]\n x", "trailing characters at line 2 column 2"},
      {R"([{"date":"d","rank":1e400}])", "number out of range at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [input, description] : cases) {
    const auto result = analyze_bsr_momentum_json(input, kNow);
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().status, "GenericFailure");
    EXPECT_EQ(result.error().reason, "Invalid snapshots JSON: " + description) << input;
  }
  // Deep nesting in a skipped member must not exhaust the stack: the text
  // merely ends inside it.
  const auto deep = analyze_bsr_momentum_json(R"([{"date":"d","rank":1,"x":)" + std::string(100'000, '['), kNow);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().reason, "Invalid snapshots JSON: EOF while parsing a list at line 1 column 100026");
}

TEST(BsrMomentumJsonTest, BatchMapsEveryKeyToItsSingleResult) {
  const auto empty = analyze_bsr_momentum_batch_json("{}", kNow);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "{}");

  const std::string a = R"([{"date":"2024-06-20","rank":300},{"date":"2024-06-25","rank":200}])";
  const std::string b = R"([["2024-06-29",42]])";
  const auto batch = analyze_bsr_momentum_batch_json(
      R"({"b":)" + b + R"(,"a":[],"a":)" + a + R"(,"\u00e9":[]})", kNow);
  ASSERT_TRUE(batch.ok()) << batch.error().reason;
  EXPECT_EQ(batch.value(), R"({"a":)" + analyze_bsr_momentum_json(a, kNow).value() + R"(,"b":)" +
                               analyze_bsr_momentum_json(b, kNow).value() + "," + "\"\xC3\xA9\":" +
                               kEmptyResultJson + "}");
}

TEST(BsrMomentumJsonTest, BatchFailsWholeOnAnyFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":[],"b":[{"date":"2024-06-29"}]})", "missing field `rank` at line 1 column 34"},
      {R"({"a":[{"date":"d"}],"b":[{"rank":1}]})", "missing field `rank` at line 1 column 18"},
      {R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"a":{}})", "invalid type: map, expected a sequence at line 1 column 5"},
      {R"({"a":[]} [])", "trailing characters at line 1 column 10"},
  };
  for (const auto& [input, description] : cases) {
    const auto result = analyze_bsr_momentum_batch_json(input, kNow);
    ASSERT_FALSE(result.ok()) << input;
    EXPECT_EQ(result.error().reason, "Invalid products batch JSON: " + description) << input;
  }
}

TEST(BsrMomentumJsonTest, ByNameOrderMergesAddedMembersAndNullsNonFiniteFigures) {
  BsrMomentumResult result = analyze_bsr_momentum_internal(std::vector{at(1, 100.0)}, kNow);
  result.percentageImprovement = -INFINITY;
  result.slope = NAN;
  const AddedMember added[] = {{"asin", [](JsonWriter& w) { w.string("B0TEST0001"); }},
                               {"title", [](JsonWriter& w) { w.null(); }}};
  JsonWriter w;
  write_bsr_momentum_result(w, result, MemberOrder::by_name, added);
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(w.text());
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << w.text();
  ASSERT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys.front(), "abruptDeterioration");
  EXPECT_EQ(value["asin"], "B0TEST0001");
  EXPECT_TRUE(value["title"].is_null());
  EXPECT_TRUE(value["percentageImprovement"].is_null());
  EXPECT_TRUE(value["slope"].is_null());
  EXPECT_TRUE(value["acceleration"].is_null());
  EXPECT_EQ(value["medianBsr7"], 100.0);
  EXPECT_EQ(value["snapshotCount"], 1u);
  EXPECT_EQ(value["classification"], "Insufficient Data");

  // The declared order puts the added members last.
  JsonWriter declared;
  write_bsr_momentum_result(declared, result, MemberOrder::declared, added);
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(declared.text());
  EXPECT_EQ(in_order.begin().key(), "snapshotCount");
  EXPECT_EQ(std::prev(in_order.end()).key(), "title");
  EXPECT_EQ(nlohmann::json::parse(declared.text()), nlohmann::json::parse(w.text()));
}

}  // namespace
}  // namespace quorvex::core
