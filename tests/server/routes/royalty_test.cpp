// GET /api/royalty-groups through the real quorvex-server binary.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/time_util.h"
#include "core/royalty_engine.h"
#include "server/routes/royalty_internal.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/in_process_server.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/pool_probes.h"
#include "tests/server/support/raw_connection.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"
#include "tests/server/support/timestamps.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

using testing::HttpAnswer;
using quorvex::testing::day_before_today;

struct RoyaltyServer : testing::NativeRoutesServer {
  nlohmann::json report() { return get_json("/api/royalty-groups"); }
};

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

// SQL text literal of `text`.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Facts of every shape the route meets in a seller's imports, and the report
// it answers on them, written out. The report's period (from the settings'
// long qualifying period back from today) is the only part that moves with
// the date; it is left out of the comparison.
TEST(RoyaltyGroupsTest, ReportOnFactsOfEveryShapeIsKeptByteForByte) {
  RoyaltyServer royalty;
  const std::string settings =
      R"({"qualifyingPeriodDays": 100000, "includeUnknownInNonOrganic": false, "rules": [)"
      R"({"name": "Tier 1", "minimumTotalUnits": 5, "royaltyPerUnit": 2.5},)"
      R"({"name": "Tier 2", "minimumTotalUnits": 500, "minimumNonOrganicShare": 0.75, "royaltyPerUnit": 3.1}]})";
  royalty.db.exec("INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1, '" + settings + "', 'now')");

  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Fact {
    std::string type;
    std::string payload;  // an SQL expression
    std::string provenance = "NULL";
    bool undone = false;
  };
  const std::vector<Fact> facts = {
      // Keys of one product that differ only in case and spaces.
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01T10:00:00Z","asin":"B01","units":3,"royalty":7.5,"source":"Organic","group":"Tier 1"})"), "'import'"},
      {"sales", quoted(R"({"marketplace":"us","orderDate":"2024-03-01","asin":" b01 ","units":5,"royalty":"$12.50","source":"Sponsored Products"})")},
      {"sales", quoted(R"({"marketplace":" US ","orderDate":"2024-03-02","productId":"b\u0030 2","units":"1,200","royalties":3,"sourceClassification":"broadcast","source":"Organic","royaltyGroup":"Tier 2"})")},
      {"royalties", quoted(R"({"marketplace":"US","date":"2024-03-02","asin":"B0 2","units":"4","royalties":"$9.50","royaltyGroup":"Tier 2"})")},
      {"royalties", quoted(R"({"marketplace":"US","date":"2024-03-03","asin":"B03","units":2,"royalty":null,"royalties":4,"group":["x"],"royaltyGroup":"Tier 1"})")},
      // A repeated key keeps its last value; odd kinds of values.
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-03","asin":"B04","units":1,"units":9,"royalty":1e1,"source":"external"})")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":null,"date":"","recordedAt":"2024-03-04","asin":123,"units":true,"royalty":"n/a"})")},
      {"sales", quoted(R"({"marketplace":"US","asin":1.5,"units":2.5e0,"royalty":-3,"source":"off amazon"})")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-05","asin":"B06","units":-2,"royalty":2.25,"nested":{"a":[1,{"b":"\ud83d\ude00"}]}})")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-04","asin":"B11","units":4,"royalty":6,"source":"Organic Search"})")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-04","asin":"B12","units":2,"royalty":0.1,"source":""})")},
      // Advertising: campaign and search-term reports of one day, and a day with ads only.
      {"adsCampaigns", quoted(R"({"marketplace":"US","date":"2024-03-01","asin":"B01","units":2,"spend":12.25})"), "'ads'"},
      {"adsSearchTerms", quoted(R"({"marketplace":"US","date":"2024-03-01","asin":"b01","units":6,"spend":3.5})")},
      {"adsSearchTerms", quoted(R"({"marketplace":"US","date":"2024-03-06","asin":"B09","units":1,"spend":1e-7})")},
      {"adsCampaigns", quoted(R"({"marketplace":"US","date":"2024-03-06","asin":"B09","units":"3","spend":"$1,000.5"})")},
      {"adsCampaigns", quoted(R"({"marketplace":"US","date":"2024-03-08","asin":"B10","units":0,"spend":18446744073709551616})")},
      // Undone facts, other marketplaces, returns, types not read.
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":40,"royalty":80})"), "NULL", true},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-02","asin":"B07","units":30,"royalty":60})"), "NULL", true},
      {"sales", quoted(R"({"marketplace":"UK","orderDate":"2024-03-01","asin":"B01","units":50,"royalty":90})")},
      {"returns", quoted(R"({"marketplace":"US","date":"2024-03-01","asin":"B01","units":1})")},
      {"products", quoted(R"({"marketplace":"US","asin":"B01","units":70})")},
      {"designs", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":99})")},
      // Unreadable payloads, which count as {}: the facts are left out.
      {"sales", quoted("{not json")},
      {"sales", quoted("")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":11} x)")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":12,"junk":)" + deep + "}")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":13,"junk":1e400})")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":14,"junk":"\ud800"})")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":15,"junk":"\q"})")},
      {"sales", quoted(R"({"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":16,})")},
      {"sales", quoted(R"([{"marketplace":"US","orderDate":"2024-03-01","asin":"B01","units":17}])")},
      {"sales", quoted(R"("text")")},
      {"sales", "42"},
      // Rows that cannot be read are skipped: a payload that is not text, or not UTF-8.
      {"sales", "X'7B7D'"},
      {"sales", "CAST(X'7B226D61726B6574706C616365223A225553222C226F7264657244617465223A22323032342D30332D3031222C226173696E223A22FF222C22756E697473223A31387D' AS TEXT)"},
  };
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const Fact& fact = facts[i];
    const std::string id = "'f" + std::to_string(i) + "'";
    royalty.db.exec("INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt) VALUES (" + id + ", '" +
                    fact.type + "', " + fact.payload + ", " + fact.provenance + ", '2024-03-07T12:00:00Z')");
    if (fact.undone) royalty.db.exec("INSERT INTO ImportUndo(factId, undoneAt) VALUES (" + id + ", 'now')");
  }

  nlohmann::json analytics = royalty.report()["analytics"];
  for (const char* key : {"periodStart", "periodEnd"}) analytics["assumptions"].erase(key);
  for (const char* key : {"start", "end"}) analytics["current"]["period"].erase(key);
  const std::string expected =
      R"({"assumptions":{"configuredOnly":true,"includeUnknownInNonOrganic":false,"notice":"Amazon’s complete qualification rules are not known here. Estimates evaluate only the thresholds )"
      R"(you configure and do not predict or guarantee qualification.","qualifyingPeriodDays":100000},"current":{"period":{"attributedAdUnits":1209.0,"attributedExternalUnits":11.5,"nonOrga)"
      R"(nicShare":0.9951080309824705,"nonOrganicUnits":1220.5,"organicUnits":4.0,"royaltyPerUnit":0.030452507134121485,"totalRoyalty":37.35,"totalUnits":1226.5,"unknownAttributionUnits":2.)"
      R"(0},"reportedGroup":"Tier 1","reportedGroupHistory":[{"date":"2024-03-01","group":"Tier 1","royalties":12.5,"units":5.0},{"date":"2024-03-02","group":"Tier 2","royalties":9.5,"units)"
      R"(":1200.0},{"date":"2024-03-03","group":"Tier 1","royalties":0.0,"units":2.0}]},"history":[{"adSpend":12.25,"date":"2024-03-01","group":"Tier 1","hasAds":true,"hasRoyalty":true,"net)"
      R"(Earnings":0.25,"nonOrganicShare":1.0,"royalties":12.5},{"adSpend":0.0,"date":"2024-03-02","group":"Tier 2","hasAds":false,"hasRoyalty":true,"netEarnings":null,"nonOrganicShare":1.0)"
      R"(,"royalties":9.5},{"adSpend":0.0,"date":"2024-03-03","group":"Tier 1","hasAds":false,"hasRoyalty":true,"netEarnings":null,"nonOrganicShare":0.9983566146261298,"royalties":10.0},{"a)"
      R"(dSpend":0.0,"date":"2024-03-04","group":"Tier 1","hasAds":false,"hasRoyalty":true,"netEarnings":null,"nonOrganicShare":0.9934587080948487,"royalties":6.1},{"adSpend":0.0,"date":"20)"
      R"(24-03-05","group":"Tier 1","hasAds":false,"hasRoyalty":true,"netEarnings":null,"nonOrganicShare":0.995085995085995,"royalties":2.25},{"adSpend":1000.5,"date":"2024-03-06","group":")"
      R"(Tier 1","hasAds":true,"hasRoyalty":false,"netEarnings":null,"nonOrganicShare":0.9950980392156863,"royalties":null},{"adSpend":0.0,"date":"2024-03-07","group":"Tier 1","hasAds":fals)"
      R"(e,"hasRoyalty":true,"netEarnings":null,"nonOrganicShare":0.9951080309824705,"royalties":-3.0},{"adSpend":1.8446744073709552e19,"date":"2024-03-08","group":"Tier 1","hasAds":true,"h)"
      R"(asRoyalty":false,"netEarnings":null,"nonOrganicShare":0.9951080309824705,"royalties":null}],"nextThreshold":{"configured":true,"distance":0.0,"exactCopy":"Based on your configured )"
      R"(assumptions, you are approximately 0 units from the next threshold.","group":"Tier 2","unconfiguredFields":["minimumNonOrganicUnits"]},"settings":{"includeUnknownInNonOrganic":fals)"
      R"(e,"qualifyingPeriodDays":100000,"rules":[{"minimumNonOrganicShare":null,"minimumNonOrganicUnits":null,"minimumTotalUnits":5.0,"name":"Tier 1","royaltyPerUnit":2.5},{"minimumNonOrga)"
      R"(nicShare":0.75,"minimumNonOrganicUnits":null,"minimumTotalUnits":500.0,"name":"Tier 2","royaltyPerUnit":3.1}]}})";
  EXPECT_EQ(to_json_text(analytics), expected);
}

using testing::InProcessServer;

// Requests that arrive together while heavy work holds the lane share one
// run: one turn is waited for, however many requests wait. They wait holding
// no thread (two threads serve the database here, and a settings read and a
// health check still answer), and waiting longer than the acquire timeout is
// no failure: the timeout counts from the run's turn.
TEST(RoyaltyGroupsTest, ConcurrentRequestsShareOneRunAndLeaveTheThreadsToOtherRoutes) {
  InProcessServer server({.acquire_timeout = std::chrono::milliseconds(1500), .blocking_threads = 2,
                          .heavy_slots = 1});
  using Clock = std::chrono::steady_clock;
  Slot held = boost::asio::co_spawn(server.io, db::heavy_turn(server.pool), boost::asio::use_future).get();
  const auto held_since = Clock::now();

  constexpr std::size_t kRequests = 8;
  std::vector<std::future<HttpAnswer>> reports;
  for (std::size_t i = 0; i < kRequests; ++i) {
    reports.push_back(std::async(std::launch::async, [&] { return testing::http_get(server.port, "/api/royalty-groups"); }));
  }
  const auto ceiling = Clock::now() + std::chrono::seconds(60);
  // Every request arrived, and a run has gathered them and waits its turn.
  while (routes::royalty_groups_callers(*server.pool) < kRequests || db::heavy_lane(*server.pool).waiting() == 0) {
    ASSERT_LT(Clock::now(), ceiling) << "the requests never arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const char* light : {"/api/settings/summary", "/api/health"}) {
    HttpAnswer answer = testing::http_get(server.port, light);
    EXPECT_EQ(answer.status, 200u) << light << ": " << answer.body;
  }
  EXPECT_EQ(routes::royalty_groups_callers(*server.pool), kRequests);
  EXPECT_EQ(db::heavy_lane(*server.pool).waiting(), 1u);

  // Past the acquire timeout before the run gets its turn.
  while (Clock::now() < held_since + std::chrono::milliseconds(2000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  held.release();
  std::vector<std::string> bodies;
  for (std::future<HttpAnswer>& report : reports) {
    HttpAnswer answer = report.get();
    EXPECT_EQ(answer.status, 200u) << answer.body;
    bodies.push_back(answer.body);
  }
  for (const std::string& body : bodies) EXPECT_EQ(body, bodies.front());
  EXPECT_EQ(routes::royalty_groups_callers(*server.pool), 0u);
}

// Twelve momentum requests wait for the heavy lane's one turn and their
// clients close (a seller pressing reload): they leave the queue without
// reading anything, so a royalty-groups request sent next gets the turn as
// soon as it is free, and the lane is idle again once it is answered.
TEST(RoyaltyGroupsTest, MomentumRequestsWhoseClientsLeftDoNotQueueAheadOfIt) {
  InProcessServer server({.heavy_slots = 1});
  AsyncSlots& lane = db::heavy_lane(*server.pool);
  std::optional<Slot> held = boost::asio::co_spawn(server.io, db::heavy_turn(server.pool), boost::asio::use_future).get();
  constexpr std::size_t kLeaving = 12;
  {
    std::vector<std::unique_ptr<testing::RawConnection>> leaving;
    for (std::size_t i = 0; i < kLeaving; ++i) {
      leaving.push_back(std::make_unique<testing::RawConnection>(server.port));
      ASSERT_TRUE(leaving.back()->send("GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    ASSERT_TRUE(quorvex::testing::wait_until([&] { return lane.waiting() == kLeaving; }));
  }
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return lane.waiting() == 0; }))
      << lane.waiting() << " momentum requests still wait for a turn";
  std::future<HttpAnswer> report =
      std::async(std::launch::async, [&] { return testing::http_get(server.port, "/api/royalty-groups"); });
  ASSERT_TRUE(quorvex::testing::wait_until([&] { return lane.waiting() == 1; }));
  held.reset();
  EXPECT_EQ(report.get().status, 200u);
  // Nothing went on after the answer: the turn is free at once.
  std::optional<Slot> again =
      boost::asio::co_spawn(server.io, lane.acquire_by(std::chrono::steady_clock::now()), boost::asio::use_future).get();
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace quorvex::server
