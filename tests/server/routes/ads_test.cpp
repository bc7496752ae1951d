// The ads dashboard and the mobile ads explorer through the real server, and
// the report's window of days.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "common/time_util.h"
#include "server/routes/ads.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/timestamps.h"

namespace quorvex::server {
namespace {

using nlohmann::json;
using routes::AdsWindow;
using testing::HttpAnswer;
using quorvex::testing::day_before_today;

// ---- The window ----

TEST(AdsWindowTest, CountsDaysBackFromTodayAndSaturates) {
  const date::sys_days today = date::sys_days(date::year{2026} / 3 / 1);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t days;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {0, {}, {}, "2026-03-01", "2026-03-01"},
      {1, {}, {}, "2026-03-01", "2026-03-01"},
      {2, {}, {}, "2026-02-28", "2026-02-28"},
      {3, {}, {}, "2026-02-26", "2026-03-01"},
      {7, {}, {}, "2026-02-22", "2026-03-01"},
      {30, {}, {}, "2026-01-30", "2026-03-01"},
      {-5, {}, {}, "2026-03-06", "2026-03-01"},
      {800000, {}, {}, "-0165-11-03", "2026-03-01"},
      {kMax, {}, {}, "-32767-01-01", "2026-03-01"},
      {kMin, {}, {}, "32767-12-31", "2026-03-01"},
      {kMin + 1, {}, {}, "32767-12-31", "2026-03-01"},
      // Explicit dates are taken as they are; one alone is ignored.
      {30, "2024-01-01", "2024-01-31", "2024-01-01", "2024-01-31"},
      {1, "b", "a", "b", "a"},
      {30, "", "", "", ""},
      {7, "2024-01-01", {}, "2026-02-22", "2026-03-01"},
      {2, {}, "2024-01-31", "2026-02-28", "2026-02-28"},
  };
  for (const Case& c : cases) {
    AdsWindow window = routes::ads_window(today, c.days, c.start, c.end);
    EXPECT_EQ(window.from, c.from) << c.days;
    EXPECT_EQ(window.to, c.to) << c.days;
  }
}

// ---- Through the server ----

// A server answering every native route, and its database.
class AdsTest : public ::testing::Test, protected testing::NativeRoutesServer {
 protected:

  // A profile; the optional columns are SQL expressions.
  void add_profile(const std::string& id, const std::string& account_name = "NULL",
                   const std::string& marketplace = "NULL", const std::string& country = "NULL",
                   const std::string& currency = "NULL", int active = 1) {
    db.exec("INSERT INTO Profile(profileId, accountName, marketplace, countryCode, currencyCode,"
             " provenance, active) VALUES('" + id + "', " + account_name + ", " + marketplace +
             ", " + country + ", " + currency + ", 'ads', " + std::to_string(active) + ")");
  }

  // One Metric row; the measures are SQL expressions in the order
  // impressions, clicks, cost, sales, purchases.
  void add_metric(const std::string& profile, const std::string& date, const std::string& campaign,
                  const std::string& measures, const std::string& kind = "campaign") {
    db.exec("INSERT INTO Metric(profileId, kind, date, dimensionKey, impressions, clicks, cost,"
             " sales, purchases) VALUES('" + profile + "', '" + kind + "', '" + date + "', '" +
             campaign + "', " + measures + ")");
  }

  void add_entity(const std::string& profile, const std::string& id, const std::string& fields,
                  const std::string& resource = "campaign") {
    db.exec("INSERT INTO Entity(profileId, resource, entityId, fields, provenance, syncedAt) VALUES('" +
             profile + "', '" + resource + "', '" + id + "', '" + fields + "', 'sync', 'x')");
  }

};

TEST_F(AdsTest, TotalsFollowTheZeroAndRoundingRules) {
  const std::string today = day_before_today(0);
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // impressions, clicks, cost, sales, purchases
    json totals;                    // members expected beside currency
  };
  const json null;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"none", {},
       {{"acos", null}, {"clicks", 0}, {"cost", 0.0}, {"cpc", 0.0}, {"ctr", 0.0},
        {"grossRoyalties", 0.0}, {"impressions", 0}, {"netRoyalty", 0.0}, {"orders", 0},
        {"purchases", 0}, {"roas", 0.0}, {"rows", 0}, {"sales", 0.0}, {"spend", 0.0}}},
      {"sales over cost", {"10, 2, 1.5, 4, 1", "0, 0, 2.5, 6, 0"},
       {{"acos", 40.0}, {"clicks", 2}, {"cost", 4.0}, {"cpc", 2.0}, {"ctr", 20.0},
        {"grossRoyalties", 2.5}, {"impressions", 10}, {"netRoyalty", -1.5}, {"orders", 1},
        {"purchases", 1}, {"roas", 2.5}, {"rows", 2}, {"sales", 10.0}, {"spend", 4.0}}},
      {"sales without cost", {"0, 0, 0, 8, 2"},
       {{"acos", 0.0}, {"clicks", 0}, {"cost", 0.0}, {"cpc", 0.0}, {"ctr", 0.0},
        {"grossRoyalties", 2.0}, {"impressions", 0}, {"netRoyalty", 2.0}, {"orders", 2},
        {"purchases", 2}, {"roas", 0.0}, {"rows", 1}, {"sales", 8.0}, {"spend", 0.0}}},
      {"cost without sales", {"5, 0, 3.333, 0, 0"},
       {{"acos", null}, {"clicks", 0}, {"cost", 3.33}, {"cpc", 0.0}, {"ctr", 0.0},
        {"grossRoyalties", 0.0}, {"impressions", 5}, {"netRoyalty", -3.33}, {"orders", 0},
        {"purchases", 0}, {"roas", 0.0}, {"rows", 1}, {"sales", 0.0}, {"spend", 3.33}}},
      // One click in three impressions; purchases truncate.
      {"one in three", {"3, 1, 0.5, 0, 2.9"},
       {{"acos", null}, {"clicks", 1}, {"cost", 0.5}, {"cpc", 0.5}, {"ctr", 33.33},
        {"grossRoyalties", 0.0}, {"impressions", 3}, {"netRoyalty", -0.5}, {"orders", 2},
        {"purchases", 2}, {"roas", 0.0}, {"rows", 1}, {"sales", 0.0}, {"spend", 0.5}}},
      {"cost over three clicks", {"0, 1, 0.25, 0, 0", "0, 2, 0.75, 0, 0"},
       {{"acos", null}, {"clicks", 3}, {"cost", 1.0}, {"cpc", 0.33}, {"ctr", 0.0},
        {"grossRoyalties", 0.0}, {"impressions", 0}, {"netRoyalty", -1.0}, {"orders", 0},
        {"purchases", 0}, {"roas", 0.0}, {"rows", 2}, {"sales", 0.0}, {"spend", 1.0}}},
      // A cost sum of 0.125 rounds half away from zero.
      {"half cent", {"0, 0, 0.125, 0, 0"},
       {{"acos", null}, {"clicks", 0}, {"cost", 0.13}, {"cpc", 0.0}, {"ctr", 0.0},
        {"grossRoyalties", 0.0}, {"impressions", 0}, {"netRoyalty", -0.13}, {"orders", 0},
        {"purchases", 0}, {"roas", 0.0}, {"rows", 1}, {"sales", 0.0}, {"spend", 0.13}}},
      // Counts beyond 64 bits saturate; a negative sum is no denominator.
      {"saturating", {"-1e19, 1e30, 0, 0, 1e19", "-1e19, 0, 0, 0, 1e19"},
       {{"acos", null}, {"clicks", kMax}, {"cost", 0.0}, {"cpc", 0.0}, {"ctr", 0.0},
        {"grossRoyalties", 0.0}, {"impressions", kMin}, {"netRoyalty", 0.0}, {"orders", kMax},
        {"purchases", kMax}, {"roas", 0.0}, {"rows", 2}, {"sales", 0.0}, {"spend", 0.0}}},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string profile = "p" + std::to_string(index++);
    add_profile(profile);
    for (const std::string& row : c.rows) {
      add_metric(profile, today, "c" + std::to_string(&row - c.rows.data()), row);
    }
    json totals = get_json("/api/dashboard/ads?days=0&profileId=" + profile)["totals"];
    json expected = c.totals;
    expected["currency"] = "USD";
    EXPECT_EQ(totals, expected) << c.name << ": " << totals;
  }

  // Amounts keep a fraction part, counts have none.
  HttpAnswer zeros = get("/api/dashboard/ads?days=0&summaryOnly=1&profileId=p0");
  EXPECT_EQ(zeros.body,
            R"({"currency":"USD","marketplace":"US","profileId":"p0","profileName":"Amazon Ads",)"
            R"("totals":{"acos":null,"clicks":0,"cost":0.0,"cpc":0.0,"ctr":0.0,"currency":"USD",)"
            R"("grossRoyalties":0.0,"impressions":0,"netRoyalty":0.0,"orders":0,"purchases":0,)"
            R"("roas":0.0,"rows":0,"sales":0.0,"spend":0.0}})");

  // A sum beyond the double range is still answered, as null.
  add_profile("huge");
  add_metric("huge", today, "c", "0, 0, 1e308, 0, 0");
  add_metric("huge", today, "d", "0, 0, 1e308, 0, 0");
  json huge = get_json("/api/dashboard/ads?days=0&profileId=huge");
  EXPECT_TRUE(huge["totals"]["spend"].is_null()) << huge;
  EXPECT_EQ(huge["campaigns"].size(), 2u);
}

TEST_F(AdsTest, ProfileFieldsCountOnlyNullAsMissing) {
  add_profile("bare");
  add_profile("de", "NULL", "NULL", "'DE'");
  add_profile("full", "'Shop'", "'UK'", "'GB'", "'GBP'");
  add_profile("empty", "''", "''", "'DE'", "''");
  struct Case {
    const char* id;
    const char* name;
    const char* marketplace;
    const char* currency;
  };
  for (const Case& c : {Case{"bare", "Amazon Ads", "US", "USD"}, Case{"de", "Amazon Ads", "DE", "USD"},
                        Case{"full", "Shop", "UK", "GBP"}, Case{"empty", "", "", ""}}) {
    json answer = get_json(std::string("/api/mobile/ads/explorer?profileId=") + c.id);
    EXPECT_EQ(answer["profileId"], c.id);
    EXPECT_EQ(answer["profileName"], c.name) << c.id;
    EXPECT_EQ(answer["marketplace"], c.marketplace) << c.id;
    EXPECT_EQ(answer["currency"], c.currency) << c.id;
    EXPECT_EQ(answer["totals"]["currency"], c.currency) << c.id;
  }
}

TEST_F(AdsTest, WindowsCountUtcDaysBackFromToday) {
  add_profile("p");
  // One click on each of these days ago; rows of another kind never count.
  for (int ago : {0, 1, 2, 7, 8, 30, 31, -1}) {
    add_metric("p", day_before_today(ago), "c" + std::to_string(ago), "0, 1, 0, 0, 0");
  }
  add_metric("p", day_before_today(0), "k", "0, 100, 0, 0, 0", "keyword");
  add_metric("p", "2024-01-01", "c", "0, 1000, 0, 0, 0");
  add_metric("p", "2024-01-31", "c", "0, 2000, 0, 0, 0");
  add_metric("p", "2024-02-01", "c", "0, 4000, 0, 0, 0");

  const std::string dashboard = "/api/dashboard/ads?profileId=p";
  const std::string explorer = "/api/platforms/mobile/ads/explorer?profileId=p";
  struct Case {
    std::string target;
    std::int64_t clicks;
  };
  const Case cases[] = {
      {dashboard, 6},  // 31 dates: 0, 1, 2, 7, 8 and 30 days ago
      {explorer, 4},   // 8 dates: 0, 1, 2 and 7 days ago
      {dashboard + "&days=0", 1},
      {dashboard + "&days=1", 1},
      {dashboard + "&days=2", 1},  // yesterday alone
      {dashboard + "&days=7", 4},
      {dashboard + "&days=-1", 0},
      {dashboard + "&days=9223372036854775807", 7007},
      {dashboard + "&days=-9223372036854775808", 0},
      {dashboard + "&startDate=2024-01-01&endDate=2024-01-31", 3000},
      {dashboard + "&startDate=2024-01-01&days=0", 1},
      {explorer + "&endDate=2024-01-31", 4},
  };
  for (const Case& c : cases) {
    json answer = get_json(c.target);
    EXPECT_EQ(answer["totals"]["clicks"], c.clicks) << c.target;
  }

  // Queries the reader refuses, and the server keeps serving.
  struct Refusal {
    std::string query;
    std::string text;
  };
  const std::string prefix = "Failed to deserialize query string: ";
  for (const Refusal& r : {Refusal{"days=abc", prefix + "invalid digit found in string"},
                           Refusal{"days=", prefix + "cannot parse integer from empty string"},
                           Refusal{"days=1&days=2", prefix + "duplicate field `days`"},
                           Refusal{"days=9223372036854775808",
                                   prefix + "number too large to fit in target type"},
                           Refusal{"profileId=p&profileId=p", prefix + "duplicate field `profileId`"}}) {
    for (const char* path : {"/api/dashboard/ads?", "/api/mobile/ads/explorer?"}) {
      HttpAnswer answer = get(path + r.query);
      EXPECT_EQ(answer.status, 400u) << path << r.query;
      EXPECT_EQ(answer.body, r.text) << path << r.query;
    }
  }
  EXPECT_EQ(get("/api/dashboard/ads?profileId=p").status, 200u);
}

TEST_F(AdsTest, CampaignsComeWithTheirEntitiesSortedBySpend) {
  add_profile("p", "'Shop'");
  add_profile("other");
  const std::string today = day_before_today(0);
  add_metric("p", today, "cheap", "10, 1, 1.0, 5.0, 1");
  add_metric("p", today, "dear", "100, 10, 9.0, 30.0, 3");
  add_metric("p", day_before_today(1), "dear", "0, 0, 1.0, 0, 0");
  add_metric("p", today, "bare", "0, 0, 2.0, 0, 0");
  add_metric("p", today, "broken", "0, 0, 3.0, 0, 0");
  add_metric("other", today, "foreign", "0, 0, 50.0, 0, 0");
  add_entity("p", "dear",
             R"({"name":"Dear","state":"PAUSED","targetingType":"MANUAL","dailyBudget":25})");
  add_entity("p", "cheap", R"({"name":7,"state":null,"dailyBudget":"12.5"})");
  add_entity("p", "broken", "{not json");
  add_entity("p", "idle", R"({"name":"No rows"})");
  add_entity("p", "bare", R"({"name":"As ad group"})", "adGroup");

  json answer = get_json("/api/dashboard/ads?profileId=p");
  ASSERT_EQ(answer.size(), 9u) << answer;
  EXPECT_EQ(answer["adGroups"], json::array());
  EXPECT_EQ(answer["dailyMetrics"], json::array());
  EXPECT_EQ(answer["profileName"], "Shop");
  EXPECT_EQ(answer["lastUpdated"].get<std::string>().size(), 5u);
  EXPECT_EQ(answer["totals"]["spend"], 16.0);

  std::vector<std::string> order;
  for (const json& record : answer["campaigns"]) order.push_back(record["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"dear", "broken", "bare", "cheap"}));

  const json& dear = answer["campaigns"][0];
  EXPECT_EQ(dear, json::parse(R"({"acos":33.33,"campaignId":"dear","clicks":10,"cost":10.0,
      "cpc":1.0,"dailyBudget":25.0,"grossRoyalties":7.5,"id":"dear","impressions":100,
      "name":"Dear","netRoyalty":-2.5,"orders":3,"purchases":3,"roas":3.0,"sales":30.0,
      "spend":10.0,"state":"PAUSED","targetingType":"MANUAL"})"));
  // Fields of the wrong type, invalid JSON and no entity all give defaults.
  for (const json& record : answer["campaigns"]) {
    if (record["id"] == "dear") continue;
    EXPECT_EQ(record["name"], "Unnamed Campaign") << record;
    EXPECT_EQ(record["state"], "ENABLED") << record;
    EXPECT_EQ(record["targetingType"], "AUTO") << record;
    EXPECT_EQ(record["dailyBudget"], 0.0) << record;
    EXPECT_EQ(record.size(), 18u);
  }

  // The explorer answers the same report.
  json explorer = get_json("/api/mobile/ads/explorer?profileId=p&days=30");
  explorer.erase("lastUpdated");
  answer.erase("lastUpdated");
  EXPECT_EQ(explorer, answer);
}

TEST_F(AdsTest, SummaryFormOnlyForTheDashboardsExactFlags) {
  add_profile("p");
  add_metric("p", day_before_today(0), "c", "1, 1, 1, 1, 1");
  for (const char* flag : {"1", "true"}) {
    json answer = get_json(std::string("/api/dashboard/ads?summaryOnly=") + flag);
    EXPECT_EQ(answer.size(), 5u) << flag << answer;
    EXPECT_EQ(answer["totals"]["rows"], 1);
    EXPECT_FALSE(answer.contains("campaigns"));
  }
  for (const char* flag : {"TRUE", "yes", "0", "", "%20true"}) {
    EXPECT_EQ(get_json(std::string("/api/dashboard/ads?summaryOnly=") + flag).size(), 9u) << flag;
  }
  EXPECT_EQ(get_json("/api/dashboard/ads").size(), 9u);
  EXPECT_EQ(get_json("/api/platforms/mobile/ads/explorer?summaryOnly=true").size(), 9u);
}

TEST_F(AdsTest, ProfileChoiceAndRefusalsDifferByHandler) {
  // No profile at all.
  EXPECT_EQ(get("/api/dashboard/ads").body, R"({"error":"No active advertiser profile found"})");
  EXPECT_EQ(get("/api/dashboard/ads").status, 404u);
  for (const char* path : {"/api/mobile/ads/explorer", "/api/platforms/mobile/ads/explorer?profileId=%20"}) {
    json empty = get_json(path);
    EXPECT_EQ(empty["lastUpdated"].get<std::string>().size(), 5u);
    empty.erase("lastUpdated");
    EXPECT_EQ(empty, json::parse(R"({"adGroups":[],"campaigns":[],"currency":"USD",
        "dailyMetrics":[],"marketplace":"US","profileId":"","profileName":"No Active Ads Profile",
        "totals":{"acos":null,"clicks":0,"cpc":0.0,"ctr":0.0,"currency":"USD","grossRoyalties":0.0,
        "impressions":0,"netRoyalty":0.0,"orders":0,"roas":0.0,"sales":0.0,"spend":0.0}})"))
        << path;
  }

  // Several active profiles: the lowest id; blanks count as no id.
  add_profile("b");
  add_profile("a");
  add_profile("0", "NULL", "NULL", "NULL", "NULL", 0);
  for (const char* path : {"/api/dashboard/ads", "/api/dashboard/ads?profileId=+%09+",
                           "/api/mobile/ads/explorer", "/api/mobile/ads/explorer?profileId=%20"}) {
    EXPECT_EQ(get_json(path)["profileId"], "a") << path;
  }

  struct Case {
    const char* target;
    unsigned status;
    const char* text_or_profile;
  };
  const Case cases[] = {
      {"/api/dashboard/ads?profileId=%20b%20", 200, "b"},
      {"/api/dashboard/ads?profileId=0", 200, "0"},
      {"/api/mobile/ads/explorer?profileId=%20b%20", 404, R"({"error":"Ads profile not found"})"},
      {"/api/platforms/mobile/ads/explorer?profileId=%20b%20", 404,
       R"({"error":"Ads profile not found"})"},
      {"/api/dashboard/ads?profileId=zz", 404,
       R"({"error":"Requested advertiser profile is not authorized."})"},
      {"/api/mobile/ads/explorer?profileId=zz", 404, R"({"error":"Ads profile not found"})"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(answer.body)["profileId"], c.text_or_profile) << c.target;
    } else {
      EXPECT_EQ(answer.body, c.text_or_profile) << c.target;
    }
  }

  // An unreadable profile row cannot be reported on.
  db.exec("INSERT INTO Profile(profileId, accountName, provenance, active) VALUES('x', X'FF', 'ads', 0)");
  EXPECT_EQ(get("/api/dashboard/ads?profileId=x").status, 404u);
}

}  // namespace
}  // namespace quorvex::server
