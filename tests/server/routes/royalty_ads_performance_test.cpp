// The advertising of the last days across channels, on a real database file
// and a fixed clock.

#include "server/routes/royalty_ads_performance.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "server/store/db_rows.h"
#include "tests/server/support/pooled_connection.h"

namespace quorvex::server::routes {
namespace {

// 2026-03-15T12:00:00Z: the 60-day window is 2026-01-15 .. 2026-03-15.
const Instant kNow = date::sys_days{date::year{2026} / 3 / 15} + std::chrono::hours(12);

class AdsPerformanceTest : public ::testing::Test, protected testing::PooledConnection {
 protected:
  void exec(const std::string& sql) {
    Result<std::int64_t> done = db::execute(connection, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  void external(const std::string& channel, const std::string& day, double spend, double revenue,
                double impressions = 0, double clicks = 0, double orders = 0, double units = 0) {
    Result<std::int64_t> done = db::execute(
        connection,
        "INSERT INTO ExternalAdRecords(channel, date, spend, impressions, clicks, orders, units, revenue, createdAt) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'now')",
        channel, day, spend, impressions, clicks, orders, units, revenue);
    ASSERT_TRUE(done) << done.error().message;
  }

  void campaign(const std::string& profile, const std::string& day, double cost, double sales,
                double impressions = 0, double clicks = 0, double purchases = 0,
                const std::string& kind = "campaign") {
    Result<std::int64_t> done = db::execute(
        connection,
        "INSERT INTO Metric(profileId, kind, date, dimensionKey, impressions, clicks, cost, sales, purchases) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        profile, kind, day, profile + kind + day + std::to_string(cost), impressions, clicks, cost, sales,
        purchases);
    ASSERT_TRUE(done) << done.error().message;
  }

  nlohmann::json report(std::int64_t days = 60) {
    Result<nlohmann::json> answer = compute_overall_ads_performance(connection, days, kNow);
    EXPECT_TRUE(answer.ok());
    return answer.value_or(nullptr);
  }

  nlohmann::json channel(const nlohmann::json& answer, const std::string& id) {
    for (const auto& record : answer["channels"]) {
      if (record["channel"] == id) return record;
    }
    ADD_FAILURE() << "no channel " << id;
    return {};
  }
};

TEST_F(AdsPerformanceTest, EmptyTablesGiveAZeroAmazonRecordAndFourIdleChannels) {
  EXPECT_EQ(to_json_text(report()),
            R"({"channels":[)"
            R"({"acos":null,"channel":"amazon","clicks":0,"cpc":null,"ctr":null,"impressions":0,"name":"Amazon Sponsored Products","orders":0,"roas":null,"sales":0.0,"spend":0.0,"status":"synced","units":0},)"
            R"({"acos":null,"channel":"meta","clicks":0,"cpc":null,"ctr":null,"impressions":0,"name":"Meta / Facebook / Instagram","orders":0,"recordCount":0,"roas":null,"sales":0.0,"spend":0.0,"status":"idle","units":0},)"
            R"({"acos":null,"channel":"tiktok","clicks":0,"cpc":null,"ctr":null,"impressions":0,"name":"TikTok Ads","orders":0,"recordCount":0,"roas":null,"sales":0.0,"spend":0.0,"status":"idle","units":0},)"
            R"({"acos":null,"channel":"pinterest","clicks":0,"cpc":null,"ctr":null,"impressions":0,"name":"Pinterest Ads","orders":0,"recordCount":0,"roas":null,"sales":0.0,"spend":0.0,"status":"idle","units":0},)"
            R"({"acos":null,"channel":"google","clicks":0,"cpc":null,"ctr":null,"impressions":0,"name":"Google Ads","orders":0,"recordCount":0,"roas":null,"sales":0.0,"spend":0.0,"status":"idle","units":0}],)"
            R"("days":60,"endDate":"2026-03-15","startDate":"2026-01-15",)"
            R"("totals":{"acos":null,"clicks":0,"impressions":0,"orders":0,"roas":null,"sales":0.0,"spend":0.0}})");
}

TEST_F(AdsPerformanceTest, WindowIncludesBothEndsAndNothingOutside) {
  external("tiktok", "2026-01-14", 1000, 0);  // the day before the window
  external("tiktok", "2026-01-15", 1, 0);     // first day
  external("tiktok", "2026-03-15", 2, 0);     // today
  external("tiktok", "2026-03-16", 1000, 0);  // tomorrow
  campaign("p1", "2026-01-14", 1000, 0);
  campaign("p1", "2026-01-15", 3, 0);
  campaign("p2", "2026-03-15", 4, 0);  // another profile counts too
  campaign("p1", "2026-03-16", 1000, 0);
  campaign("p1", "2026-03-01", 1000, 0, 0, 0, 0, "adGroup");  // not a campaign row

  nlohmann::json answer = report();
  EXPECT_EQ(channel(answer, "tiktok")["spend"], 3.0);
  EXPECT_EQ(channel(answer, "tiktok")["recordCount"], 2);
  EXPECT_EQ(channel(answer, "tiktok")["status"], "active");
  EXPECT_EQ(channel(answer, "amazon")["spend"], 7.0);
  EXPECT_EQ(answer["totals"]["spend"], 10.0);

  // A window of 0 days starts tomorrow and ends today: nothing matches.
  nlohmann::json none = report(0);
  EXPECT_EQ(none["startDate"], "2026-03-16");
  EXPECT_EQ(none["endDate"], "2026-03-15");
  EXPECT_EQ(channel(none, "tiktok")["status"], "idle");
  EXPECT_EQ(none["totals"]["spend"], 0.0);
}

TEST_F(AdsPerformanceTest, RatiosAndRoundingOfOneChannel) {
  // Spend 20 and revenue 50 over two rows; impressions but no clicks.
  external("tiktok", "2026-03-01", 12.5, 20, 300, 0, 1.9, 2.9);
  external("tiktok", "2026-03-02", 7.5, 30, 100, 0, 1, 0);
  nlohmann::json tiktok = channel(report(), "tiktok");
  EXPECT_EQ(tiktok["acos"], 40.0);
  EXPECT_EQ(tiktok["roas"], 2.5);
  EXPECT_EQ(tiktok["cpc"], nullptr);
  EXPECT_EQ(tiktok["ctr"], 0.0);
  EXPECT_EQ(tiktok["orders"], 2);  // 2.9 truncated
  EXPECT_EQ(tiktok["units"], 2);
  EXPECT_EQ(tiktok["impressions"], 400);

  // Cents with halves away from zero and no nudge; one click in three
  // impressions; spend over clicks from the rounded spend.
  campaign("p1", "2026-03-01", 0.125, 0, 3, 1, 2.9);
  nlohmann::json amazon = channel(report(), "amazon");
  EXPECT_EQ(amazon["spend"], 0.13);
  EXPECT_EQ(amazon["orders"], 2);
  EXPECT_EQ(amazon["units"], 2);
  EXPECT_EQ(amazon["ctr"], 33.33);
  EXPECT_EQ(amazon["cpc"], 0.13);
  EXPECT_EQ(amazon["acos"], nullptr);
  EXPECT_EQ(amazon["roas"], 0.0);
}

TEST_F(AdsPerformanceTest, TotalsAddAmazonAndActiveChannelsOnly) {
  campaign("p1", "2026-03-01", 100.0, 0, 10, 2, 1);
  external("meta", "2026-03-01", 50.0, 150.0, 5, 3, 4);
  external("other", "2026-03-01", 999, 999, 999, 999, 999);
  nlohmann::json answer = report();
  EXPECT_EQ(channel(answer, "amazon")["acos"], nullptr);
  EXPECT_EQ(channel(answer, "amazon")["roas"], 0.0);
  EXPECT_EQ(to_json_text(answer["totals"]),
            R"({"acos":100.0,"clicks":5,"impressions":15,"orders":5,"roas":1.0,"sales":150.0,"spend":150.0})");
  EXPECT_EQ(answer["channels"].size(), 5u);
}

// Doubles added in another order give another sum: 1e17 - 1e17 + 1 is 1,
// 1e17 + 1 - 1e17 is 0. The rows are stored in an order that their days do
// not follow, and the figures are those of adding them in table order.
TEST_F(AdsPerformanceTest, SumsAddTheRowsInTableOrder) {
  const struct {
    const char* day;
    double amount;
  } rows[] = {{"2026-03-01", 1e17}, {"2026-03-03", -1e17}, {"2026-03-02", 1}};
  for (const auto& row : rows) {
    campaign("p1", row.day, row.amount, row.amount, row.amount, row.amount);
    external("meta", row.day, row.amount, row.amount, row.amount, row.amount);
  }
  nlohmann::json answer = report();
  for (const char* id : {"amazon", "meta"}) {
    nlohmann::json record = channel(answer, id);
    EXPECT_EQ(record["spend"], 1.0) << id;
    EXPECT_EQ(record["sales"], 1.0) << id;
    EXPECT_EQ(record["impressions"], 1) << id;
    EXPECT_EQ(record["clicks"], 1) << id;
  }
  EXPECT_EQ(answer["totals"]["spend"], 2.0);
}

TEST_F(AdsPerformanceTest, ChannelsDifferingInCaseAddUp) {
  external("Meta", "2026-03-01", 10, 40);
  external("meta", "2026-03-02", 5, 20);
  external("META", "2026-03-03", 1, 0);
  external("Pınterest", "2026-03-03", 1, 0);  // dotless i: not "pinterest"
  nlohmann::json answer = report();
  nlohmann::json meta = channel(answer, "meta");
  EXPECT_EQ(meta["spend"], 16.0);
  EXPECT_EQ(meta["sales"], 60.0);
  EXPECT_EQ(meta["recordCount"], 3);
  EXPECT_EQ(channel(answer, "pinterest")["status"], "idle");
}

TEST_F(AdsPerformanceTest, HugeCountsSaturateAndNonFiniteAmountsAreNull) {
  external("meta", "2026-03-01", 1e308, 0, 9e18, 9e18, 9e18);
  external("meta", "2026-03-02", 1e308, 0, 9e18, 9e18, 9e18);  // the sum overflows a double
  external("google", "2026-03-01", 0, 0, 9e18, 9e18, 9e18);
  campaign("p1", "2026-03-01", 0, 0, 9e18, 9e18, 9e18);
  nlohmann::json answer = report();
  const std::int64_t max = INT64_MAX;
  EXPECT_EQ(channel(answer, "meta")["impressions"], max);
  EXPECT_EQ(answer["totals"]["impressions"], max);
  EXPECT_EQ(answer["totals"]["clicks"], max);
  EXPECT_EQ(answer["totals"]["orders"], max);
  // The answer is still written; the overflowing amounts come out as null.
  std::string text = to_json_text(answer);
  EXPECT_NE(text.find(R"("channel":"meta","clicks":9223372036854775807)"), std::string::npos) << text;
  EXPECT_EQ(nlohmann::json::parse(text)["totals"]["spend"], nullptr);
}

}  // namespace
}  // namespace quorvex::server::routes
