// GET /api/royalty-groups through the real quorvex-server binary.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/time_util.h"
#include "core/royalty_engine.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/sqlite_file.h"

namespace quorvex::server {
namespace {

using testing::HttpAnswer;

struct RoyaltyServer : testing::NativeRoutesServer {
  nlohmann::json report() { return get_json("/api/royalty-groups"); }
};

std::string day_before_today(int days) {
  const date::sys_days today{utc_date(std::chrono::system_clock::now())};
  return format_day(date::year_month_day{today - date::days{days}});
}

const char* kFallbackAnalytics =
    R"({"assumptions":[],"current":{"grossSales":0.0,"royalties":0.0,"units":0},"nextThreshold":null})";
const char* kDefaultSettings = R"({"currency":"USD","profitMarginFloor":0.2,"rules":[],"targetAcos":0.15})";

TEST(RoyaltyGroupsTest, FreshDatabaseAnswersDefaultsInSortedKeyOrder) {
  RoyaltyServer royalty;
  HttpAnswer answer = testing::http_get(royalty.server.port(), "/api/royalty-groups");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  const std::string tail = std::string(R"(,"analytics":)") + kFallbackAnalytics +
                           R"(,"history":[],"settings":)" + kDefaultSettings + "}";
  ASSERT_GT(answer.body.size(), tail.size());
  EXPECT_EQ(answer.body.substr(answer.body.size() - tail.size()), tail) << answer.body;
  EXPECT_EQ(answer.body.rfind(R"({"adsPerformance60d":{"channels":[{"acos":null,"channel":"amazon")", 0), 0u);

  nlohmann::json ads = nlohmann::json::parse(answer.body)["adsPerformance60d"];
  EXPECT_EQ(ads["days"], 60);
  EXPECT_EQ(ads["endDate"], day_before_today(0));
  EXPECT_EQ(ads["startDate"], day_before_today(59));
}

TEST(RoyaltyGroupsTest, StoredSettingsAreAnsweredAsStoredAndOnlyCompleteOnesReachTheReport) {
  RoyaltyServer royalty;
  struct Case {
    const char* stored;
    const char* settings;  // as answered
    bool report;           // the core's report rather than the fallback
  };
  const Case cases[] = {
      {"abc", kDefaultSettings, false},
      {"[]", "[]", false},
      {R"({"rules": []})", R"({"rules":[]})", false},
      {R"({"includeUnknownInNonOrganic": false, "rules": [], "qualifyingPeriodDays": 30, "currency": "EUR"})",
       R"({"currency":"EUR","includeUnknownInNonOrganic":false,"qualifyingPeriodDays":30,"rules":[]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    royalty.db.exec("DELETE FROM RoyaltyGroupSettings");
    royalty.db.exec(std::string("INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1, '") +
                    c.stored + "', 'now')");
    nlohmann::json body = royalty.report();
    EXPECT_EQ(to_json_text(body["settings"]), c.settings);
    if (c.report) {
      std::string analytics = to_json_text(body["analytics"]);
      EXPECT_EQ(analytics.rfind(R"({"assumptions":{"configuredOnly":)", 0), 0u) << analytics;
      for (const char* key : {"assumptions", "current", "history", "nextThreshold", "settings"}) {
        EXPECT_TRUE(body["analytics"].contains(key)) << key;
      }
    } else {
      EXPECT_EQ(to_json_text(body["analytics"]), kFallbackAnalytics);
    }
  }
}

TEST(RoyaltyGroupsTest, HistoryKeepsTheNewest365AndReadsBadSummariesAsEmpty) {
  RoyaltyServer royalty;
  std::string insert = "INSERT INTO RoyaltyGroupIntelligenceHistory(recordedAt, source, summary) VALUES ";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) insert += ",";
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "('2025-01-01T00:%02d:%02dZ', 'sync', '{\"n\": %d}')", i / 60, i % 60, i);
    insert += stamp;
  }
  royalty.db.exec(insert);
  royalty.db.exec(
      "INSERT INTO RoyaltyGroupIntelligenceHistory(recordedAt, source, summary) "
      "VALUES ('2026-01-01T00:00:00Z', 'manual', 'not json')");

  nlohmann::json history = royalty.report()["history"];
  ASSERT_EQ(history.size(), 365u);
  EXPECT_EQ(to_json_text(history[0]), R"({"recordedAt":"2026-01-01T00:00:00Z","source":"manual","summary":{}})");
  EXPECT_EQ(to_json_text(history[1]), R"({"recordedAt":"2025-01-01T00:06:39Z","source":"sync","summary":{"n":399}})");
  EXPECT_EQ(history[364]["summary"]["n"], 36);
}

// The answer's report equals the core's report over the same facts handed to
// it as JSON text: undone facts marked, other import types never read, an
// unreadable payload as {}.
TEST(RoyaltyGroupsTest, ReportEqualsTheCoreReportOnTheSameFacts) {
  RoyaltyServer royalty;
  const std::string settings =
      R"({"qualifyingPeriodDays": 30, "includeUnknownInNonOrganic": true, "rules": [)"
      R"({"name": "Tier 1", "minimumTotalUnits": 5, "royaltyPerUnit": 2.5},)"
      R"({"name": "Tier 2", "minimumTotalUnits": 50, "minimumNonOrganicShare": 0.2, "royaltyPerUnit": 3.1}]})";
  royalty.db.exec("INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1, '" + settings + "', 'now')");

  const std::string d1 = day_before_today(1);
  const std::string d3 = day_before_today(3);
  struct Fact {
    std::string id, type, payload;
    const char* provenance;
    bool undone;
  };
  const Fact facts[] = {
      {"f1", "sales", R"({"marketplace":"US","orderDate":")" + d1 + R"(T10:00:00Z","asin":"B000000001","units":3,"royalty":7.5,"source":"Organic","group":"Tier 1"})", "import", false},
      {"f2", "sales", R"({"marketplace":"US","orderDate":")" + d3 + R"(","asin":"B000000002","units":2,"royalty":4.0,"source":"Sponsored Products"})", nullptr, false},
      {"f3", "royalties", R"({"marketplace":"US","date":")" + d1 + R"(","asin":"b000000001","units":"4","royalties":"$9.50","royaltyGroup":"Tier 1"})", "import", false},
      {"f4", "adsCampaigns", R"({"marketplace":"US","date":")" + d3 + R"(","asin":"B000000002","units":1,"spend":12.25,"clicks":30})", "ads", false},
      {"f5", "sales", R"({"marketplace":"US","orderDate":")" + d1 + R"(","asin":"B000000003","units":40,"royalty":80})", "import", true},
      {"f6", "returns", R"({"marketplace":"US","date":")" + d1 + R"(","asin":"B000000001","units":1})", "import", false},
      {"f7", "sales", "{not json", "import", false},
      {"f8", "designs", R"({"marketplace":"US","orderDate":")" + d1 + R"(","asin":"B000000009","units":99})", "import", false},
  };
  nlohmann::json expected_facts = nlohmann::json::array();
  for (const Fact& fact : facts) {
    royalty.db.exec("INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt) VALUES ('" + fact.id +
                    "', '" + fact.type + "', '" + fact.payload + "', " +
                    (fact.provenance ? "'" + std::string(fact.provenance) + "'" : "NULL") +
                    ", '" + d1 + "T12:00:00Z')");
    if (fact.undone) royalty.db.exec("INSERT INTO ImportUndo(factId, undoneAt) VALUES ('" + fact.id + "', 'now')");
    if (fact.type == "designs") continue;
    nlohmann::json payload = nlohmann::json::parse(fact.payload, nullptr, false);
    expected_facts.push_back({{"importType", fact.type},
                              {"payload", payload.is_discarded() ? nlohmann::json::object() : payload},
                              {"provenance", fact.provenance ? nlohmann::json(fact.provenance) : nlohmann::json()},
                              {"recordedAt", d1 + "T12:00:00Z"},
                              {"undone", fact.undone}});
  }

  nlohmann::json analytics = royalty.report()["analytics"];
  core::CoreResult<std::string> core_report =
      core::build_royalty_group_intelligence_json(to_json_text(expected_facts), settings, day_before_today(0));
  ASSERT_TRUE(core_report) << core::display(core_report.error());
  EXPECT_EQ(analytics, nlohmann::json::parse(core_report.value()));
  // The facts counted: not the undone one, not the design.
  EXPECT_GT(analytics["current"]["period"]["totalUnits"].get<double>(), 0.0) << analytics["current"];
  EXPECT_LT(analytics["current"]["period"]["totalUnits"].get<double>(), 40.0) << analytics["current"];
}

}  // namespace
}  // namespace quorvex::server
