// The mobile companion's routes through the real quorvex-server binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/time_util.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/timestamps.h"

namespace quorvex::server {
namespace {

using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::json_of;

// One server with every native route enabled (the sync routes are native
// only then) and its database.
struct MobileServer : testing::NativeRoutesServer {
  using NativeRoutesServer::NativeRoutesServer;

  // Returns the stored sync snapshot parsed as JSON, or nullopt when no preference row exists.
  std::optional<nlohmann::json> snapshot() {
    std::optional<std::string> text = db.text(
        "SELECT value FROM WorkspacePreference WHERE name = 'quorvex_mobile_synced_sales_snapshot'");
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }

  // The raw stored text, for byte-exact checks of the compact form and key order.
  std::optional<std::string> snapshot_text() {
    return db.text(
        "SELECT value FROM WorkspacePreference WHERE name = 'quorvex_mobile_synced_sales_snapshot'");
  }

};

using quorvex::testing::kRfc3339Utc;

// ---- Status ----

TEST(MobileStatusTest, ReportsProfilesModeAndUptimeUnderBothPaths) {
  MobileServer mobile({{"PLENK_MODE", "demo"}}, "demo");

  // On a fresh database there are no profiles, so activeProfile is null and the count is 0.
  HttpAnswer empty = mobile.get("/api/mobile/status");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  nlohmann::json body = json_of(empty);
  EXPECT_EQ(body["activeProfile"], nullptr);
  EXPECT_EQ(body["profilesCount"], 0);
  EXPECT_EQ(body["mode"], "demo");
  EXPECT_EQ(body["server"], "Quorvex Cloud & Autonomous Mobile API");
  EXPECT_EQ(body["status"], "online");
  EXPECT_TRUE(RE2::FullMatch(body["timestamp"].get<std::string>(), kRfc3339Utc)) << body;
  ASSERT_TRUE(body["uptime"].is_number_float());
  // Keys come out byte-wise sorted.
  EXPECT_EQ(empty.body.find("{\"activeProfile\":null,\"mode\":\"demo\",\"profilesCount\":0,"), 0u)
      << empty.body;

  // The first status answer starts the clock; later ones count from it.
  const double first_uptime = body["uptime"].get<double>();
  // The clock starts at this first status answer, so uptime here is small. 5 s leaves room for a
  // slow start.
  EXPECT_LT(first_uptime, 5.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Profile b is inserted first and marked active; a is inactive.
  mobile.db.exec(
      "INSERT INTO Profile(profileId, accountName, marketplace, provenance, active) VALUES"
      "('b', 'Shop B', 'US', 'ads', 1), ('a', 'Shop A', 'DE', 'ads', 0)");
  body = json_of(mobile.get("/api/platforms/mobile/status"));
  EXPECT_EQ(body["profilesCount"], 2);
  EXPECT_EQ(body["activeProfile"]["profileId"], "b");
  EXPECT_EQ(body["activeProfile"]["accountName"], "Shop B");
  // The 300 ms sleep against a 0.25 s bound leaves 50 ms of slack.
  EXPECT_GE(body["uptime"].get<double>(), first_uptime + 0.25);

  // No profile active: the first by id leads.
  mobile.db.exec("UPDATE Profile SET active = 0");
  body = json_of(mobile.get("/api/mobile/status"));
  // Profile a leads by id, even though it was inserted after b.
  EXPECT_EQ(body["activeProfile"]["profileId"], "a");
}

// A liveness call followed by a status call 300 ms later must show at least 0.25 s. This shows
// that status reads the clock the liveness answer started, not one of its own.
TEST(MobileStatusTest, UptimeCountsFromTheFirstLivenessAnswer) {
  MobileServer mobile;
  // The liveness answer starts the clock the status counts from.
  ASSERT_EQ(mobile.get("/api/health").status, 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HttpAnswer status = mobile.get("/api/platforms/mobile/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_GE(json_of(status)["uptime"].get<double>(), 0.25);
}

// ---- Sync ----

TEST(MobileSyncTest, StoresTheSnapshotWholeAndReplacesIt) {
  MobileServer mobile;

  // salesData repeats key a, unknown member extra is ignored, and a timestamp that is not a time
  // is still stored as syncedAt.
  HttpAnswer stored = mobile.post(
      "/api/mobile/sync",
      R"({"salesData": {"z": 1, "a": {"y": [1.50, 2], "b": null}, "a": {"k": "last"}},
          "source": "ios", "timestamp": "not a time", "extra": true})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(stored.body, R"({"message":"Sales snapshot synced successfully","success":true})");
  // Compact, keys sorted inside salesData, a repeated key keeps its last
  // value, the timestamp kept as sent.
  EXPECT_EQ(mobile.snapshot_text(),
            R"({"salesData":{"a":{"k":"last"},"z":1},"source":"ios","syncedAt":"not a time"})");

  // Array form, no source, no timestamp: source null, syncedAt the server's time.
  stored = mobile.post("/api/platforms/mobile/sync", R"([{"today": 3}, null, null])");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  std::optional<nlohmann::json> snapshot = mobile.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["salesData"], nlohmann::json::parse(R"({"today": 3})"));
  EXPECT_EQ((*snapshot)["source"], nullptr);
  EXPECT_TRUE(RE2::FullMatch((*snapshot)["syncedAt"].get<std::string>(), kRfc3339Utc))
      << *snapshot;

  // Falsy values are still a snapshot.
  for (const char* value : {"0", "false", "[]", "{}"}) {
    stored = mobile.post("/api/mobile/sync", std::string(R"({"salesData": )") + value + "}");
    EXPECT_EQ(stored.status, 200u) << value;
    EXPECT_EQ((*mobile.snapshot())["salesData"], nlohmann::json::parse(value));
  }
}

TEST(MobileSyncTest, RefusesBodiesItCannotUse) {
  MobileServer mobile;
  mobile.post("/api/mobile/sync", R"({"salesData": {"keep": true}})");
  const std::string kept = *mobile.snapshot_text();

  struct Case {
    const char* body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string text;
  };
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string k400 = "Failed to parse the request body as JSON: ";
  // A null or missing salesData gives 400 with a JSON error. A wrong or missing content type gives
  // 415 as plain text. Wrong member types, a duplicate top-level key, a non-object body or a
  // two-element array give 422. A four-element array, truncated input or an empty body gives 400.
  // A duplicate key nested inside salesData was accepted above, but at the top level it is
  // refused.
  const Case cases[] = {
      {R"({"salesData": null, "source": "ios"})", "application/json", 400,
       R"({"error":"Missing salesData in sync payload"})"},
      {R"({"source": "ios"})", "application/json", 400,
       R"({"error":"Missing salesData in sync payload"})"},
      {R"({"salesData": 1})", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"salesData": 1})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"salesData": 1, "source": 5})", "application/json", 422,
       k422 + "source: invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"salesData": 1, "timestamp": 17})", "application/json", 422,
       k422 + "timestamp: invalid type: integer `17`, expected a string at line 1 column 32"},
      {R"({"salesData": 1, "salesData": 2})", "application/json", 422,
       k422 + "duplicate field `salesData` at line 1 column 28"},
      {R"("text")", "application/json", 422,
       k422 + "invalid type: string \"text\", expected struct MobileSyncPayload at line 1 column 6"},
      {"[1, null]", "application/json", 422,
       k422 + "invalid length 2, expected struct MobileSyncPayload with 3 elements at line 1 column 9"},
      {R"([1, null, null, 4])", "application/json", 400,
       k400 + "trailing characters at line 1 column 17"},
      {R"({"salesData": )", "application/json", 400,
       k400 + "salesData: EOF while parsing a value at line 1 column 14"},
      {"", "application/json", 400, k400 + "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = mobile.post("/api/mobile/sync", c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.text) << c.body;
  }
  EXPECT_EQ(mobile.snapshot_text(), kept);
}

TEST(MobileSyncTest, AFailedWriteIsLoggedAndAnswered500) {
  MobileServer mobile;
  // Dropping the table makes the write fail, and the test checks both the 500 answer and the
  // logged cause.
  mobile.db.exec("DROP TABLE WorkspacePreference");
  HttpAnswer answer = mobile.post("/api/mobile/sync", R"({"salesData": {"today": 1}})");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"Failed to record mobile sync"})");
  EXPECT_THAT(mobile.server.standard_output(),
              HasSubstr("ERROR quorvex_server::routes::mobile: Failed to record mobile sync: "
                        "no such table: WorkspacePreference"));
}

// ---- Dashboard ----

// Sales across marketplaces and months around the day 2026-03-01 (a Sunday).
// Units net of cancellations per day: 02-22 7, 02-23 2, 02-25 0 (one
// cancelled), 02-28 1, 03-01 13 (US 2+2, GB 4, CA 5), 03-02 1, and 01-31 1.
constexpr const char* kDashboardFixture = R"sql(
INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned, grossSales,
                            productType, title, lastSeenAt, royalty, observedAt) VALUES
  ('US',   'B0AAAAAAA1', '2026-03-01', 3, 1, 0, 30.0, 'Unknown',  'Cat Hoodie', 'x', NULL,  '2026-03-01T09:05:33.120Z'),
  (' us ', 'B0AAAAAAA2', '2026-03-01', 2, 0, 1, 20.0, 'Tank Top', '',           'x', 2.675, '2026-03-01 10:00'),
  ('GB',   'B0AAAAAAA3', '2026-03-01', 4, 0, 0, 40.0, '',         'Dog Tee',    'x', NULL,  '2026-03-01T08:00:00Z'),
  ('CA',   'B0AAAAAAA4', '2026-03-01', 5, 0, 0, 50.0, '',         'Owl Tee',    'x', NULL,  '2026-03-01T07:00:00Z'),
  ('DE',   'B0AAAAAAA5', '2026-02-28', 1, 0, 0, 10.0, '',         '',           'x', 1.005, NULL),
  ('US',   'B0AAAAAAA7', '2026-02-25', 1, 1, 0, 0.0,  '',         'Gone',       'x', NULL,  NULL),
  ('US',   'B0AAAAAAA1', '2026-02-23', 2, 0, 0, 20.0, '',         'Cat Hoodie', 'x', NULL,  NULL),
  ('US',   'B0AAAAAAA1', '2026-02-22', 7, 0, 0, 70.0, '',         'Cat Hoodie', 'x', NULL,  NULL),
  ('US',   'B0AAAAAAA1', '2026-01-31', 1, 0, 0, 10.0, '',         'Cat Hoodie', 'x', NULL,  NULL),
  ('US',   'B0AAAAAAA6', '2026-03-02', 1, 0, 0, 10.0, '',         '',           'x', NULL,  '2026-03-02T23:59:59Z');
INSERT INTO PlenkProductMetadata(marketplace, asin, title, productType, imageUrl, lastSeenAt) VALUES
  ('US',  'B0AAAAAAA5', 'Catalog Title US', '', 'https://img/us5.png', 'x'),
  (' de', 'B0AAAAAAA5', 'Catalog Title DE', '', 'https://img/de5.png', 'x'),
  ('US',  'B0AAAAAAA2', 'Catalog Tank',     '', '',                    'x'),
  ('IT',  'B0AAAAAAA3', 'Catalog Dog IT',   '', 'https://img/it3.png', 'x'),
  ('FR',  'B0AAAAAAA3', 'Catalog Dog FR',   '', 'https://img/fr3.png', 'x');
INSERT INTO Metric(profileId, kind, date, dimensionKey, cost) VALUES
  ('p1', 'campaign', '2026-03-01', 'c1', 1.0),
  ('p2', 'campaign', '2026-03-01', 'c1', 0.5),
  ('p1', 'keyword',  '2026-03-01', 'k1', 100.0),
  ('p1', 'campaign', '2026-02-28', 'c1', 0.334),
  ('p1', 'campaign', '2026-02-25', 'c1', 1.0);
)sql";

// Builds one expected period. json equality compares objects by key, so the order of the members
// here does not matter.
nlohmann::json period(const char* key, const char* label, const char* start, const char* end,
                      std::int64_t units, std::int64_t returned, double royalties, double spend,
                      double net) {
  return {{"endDate", end},       {"key", key},       {"label", label},
          {"netAfterAds", net},   {"returned", returned}, {"royalties", royalties},
          {"spend", spend},       {"startDate", start}, {"units", units}};
}

// Units of each marketplace entry, in table order.
std::vector<std::int64_t> marketplace_units(const nlohmann::json& today) {
  std::vector<std::int64_t> units;
  for (const nlohmann::json& entry : today["marketplaces"]) units.push_back(entry["units"]);
  return units;
}

TEST(MobileDashboardTest, OneDayWithMarketplacesPeriodsTrendAndRecentItems) {
  MobileServer mobile;
  mobile.db.exec(kDashboardFixture);

  HttpAnswer answer = mobile.get("/api/mobile/sales/dashboard?date=2026-03-01&timezone=Asia/Tokyo");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  const nlohmann::json body = json_of(answer);
  EXPECT_EQ(body["currency"], "USD");
  // lastUpdated is only a clock time of the form HH:MM, so its value is not compared.
  EXPECT_TRUE(RE2::FullMatch(body["lastUpdated"].get<std::string>(), R"(\d\d:\d\d)"));

  const nlohmann::json& today = body["today"];
  EXPECT_EQ(today["date"], "2026-03-01");
  EXPECT_EQ(today["dateFormatted"], "Mar 1, 2026");
  // 13 is the net units for 03-01: (3-1) + 2 + 4 + 5. CA counts toward the total even though it
  // has no marketplace entry.
  EXPECT_EQ(today["unitsSold"], 13);
  EXPECT_EQ(today["cancelled"], 1);
  EXPECT_EQ(today["returned"], 1);
  // The rounded value 2.68 comes from the one non-null royalty that day, 2.675.
  EXPECT_EQ(today["royalties"], 2.68);  // 2.675 * 100 is exactly 267.5: away from zero
  EXPECT_EQ(today["adSpend"], 1.5);     // campaigns of every profile, not keywords
  // 2.68 - 1.5 = 1.18.
  EXPECT_EQ(today["netAfterAds"], 1.18);
  // US (" us " and "US" together), UK from GB, DE, FR, IT, ES, JP; CA nowhere.
  EXPECT_EQ(marketplace_units(today), (std::vector<std::int64_t>{4, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(today["marketplaces"][1],
            nlohmann::json::parse(R"({"code":"UK","currency":"GBP","flag":"🇬🇧","name":"United Kingdom","units":4})"));

  // 1.005 rounds to 1.0 (1.005 * 100 is just below 100.5); 0.334 to 0.33.
  const nlohmann::json expected_periods = {
      period("previous_day", "Previous day", "2026-02-28", "2026-02-28", 1, 0, 1.0, 0.33, 0.67),
      period("last_7_days", "Last 7 days", "2026-02-23", "2026-03-01", 16, 1, 3.68, 2.83, 0.85),
      period("this_month", "This month", "2026-03-01", "2026-03-01", 13, 1, 2.68, 1.5, 1.18),
      period("previous_month", "Previous month", "2026-02-01", "2026-02-28", 10, 0, 1.0, 1.33, -0.33),
      period("all_time", "All time", "2018-01-01", "2026-03-01", 24, 1, 3.68, 2.83, 0.85),
  };
  EXPECT_EQ(body["periods"], expected_periods);

  // Days with rows only, ascending; the cancelled-only day is there with 0 units.
  const nlohmann::json expected_trend = nlohmann::json::parse(R"([
    {"adSpend":0.0,"cancelled":0,"date":"2026-02-23","label":"Mon, Feb 23","returns":0,"royalties":0.0,"units":2},
    {"adSpend":1.0,"cancelled":1,"date":"2026-02-25","label":"Wed, Feb 25","returns":0,"royalties":0.0,"units":0},
    {"adSpend":0.33,"cancelled":0,"date":"2026-02-28","label":"Sat, Feb 28","returns":0,"royalties":1.0,"units":1},
    {"adSpend":1.5,"cancelled":1,"date":"2026-03-01","label":"Sun, Mar 1","returns":1,"royalties":2.68,"units":13}])");
  EXPECT_EQ(body["trends"], expected_trend);

  // Newest first; a product listed in two marketplaces appears once, with the
  // listing of the sale's own marketplace (" de" matches "DE"); a sale from a
  // marketplace without listing takes the first listing by marketplace (FR).
  const nlohmann::json& recent = body["recentSoldItems"];
  // Ids are asin, date and position in the list. The list spans all rows, even those after the
  // chosen day or before the window.
  std::vector<std::string> ids;
  for (const nlohmann::json& item : recent) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "B0AAAAAAA6_2026-03-02_0", "B0AAAAAAA1_2026-03-01_1", "B0AAAAAAA3_2026-03-01_2",
                     "B0AAAAAAA4_2026-03-01_3", "B0AAAAAAA2_2026-03-01_4", "B0AAAAAAA5_2026-02-28_5",
                     "B0AAAAAAA1_2026-02-23_6", "B0AAAAAAA1_2026-02-22_7", "B0AAAAAAA1_2026-01-31_8"}));
  EXPECT_EQ(recent[0]["title"], "Graphic T-Shirt");
  // The time is the clock time of observedAt as stored, not shifted to the requested zone; the
  // same holds for 09:05 below.
  EXPECT_EQ(recent[0]["time"], "23:59");
  // The row is net of one cancellation. The productType Unknown is replaced, a null royalty gives
  // 0.0, and with no listing the image falls back to the artwork route for marketplace and asin.
  EXPECT_EQ(recent[1], nlohmann::json::parse(R"({"asin":"B0AAAAAAA1","id":"B0AAAAAAA1_2026-03-01_1",
      "imageUrl":"/api/browser/artwork/US/B0AAAAAAA1","marketplace":"US","productType":"Pullover hoodie",
      "royalty":0.0,"time":"09:05","title":"Cat Hoodie","units":2})"));
  // A GB sale with listings only in FR and IT takes the FR image, but keeps its own non-empty
  // title.
  EXPECT_EQ(recent[2]["imageUrl"], "https://img/fr3.png");
  EXPECT_EQ(recent[2]["title"], "Dog Tee");
  // The marketplace text is kept as stored. The empty sale title takes the catalog title, the
  // catalog's empty image stays empty, and an observedAt that is not in the T form shows as Today.
  EXPECT_EQ(recent[4], nlohmann::json::parse(R"({"asin":"B0AAAAAAA2","id":"B0AAAAAAA2_2026-03-01_4",
      "imageUrl":"","marketplace":" us ","productType":"Tank Top","royalty":2.68,"time":"Today",
      "title":"Catalog Tank","units":2})"));
  EXPECT_EQ(recent[5]["imageUrl"], "https://img/de5.png");
  EXPECT_EQ(recent[5]["title"], "Catalog Title DE");
  // 1.005 rounds to 1.0, and a null observedAt also shows as Today.
  EXPECT_EQ(recent[5]["royalty"], 1.0);
  EXPECT_EQ(recent[5]["time"], "Today");

  // itemsSold has one entry per recent item, in the shape of items_sold_entry.
  ASSERT_EQ(body["itemsSold"].size(), recent.size());
  EXPECT_EQ(body["itemsSold"][4], nlohmann::json::parse(R"({"adSpend":0.0,"asin":"B0AAAAAAA2",
      "cancelled":0,"currency":"USD","imageUrl":"","marketplace":" us ","price":19.99,
      "productType":"Tank Top","returned":0,"royalties":2.68,"title":"Catalog Tank","unitsSold":2})"));

  // The other path answers alike.
  HttpAnswer other =
      mobile.get("/api/platforms/mobile/sales/dashboard?date=2026-03-01&timezone=Asia/Tokyo");
  nlohmann::json other_body = json_of(other);
  // lastUpdated is removed from both answers because the clock can change between the two calls.
  other_body.erase("lastUpdated");
  nlohmann::json first_body = body;
  first_body.erase("lastUpdated");
  EXPECT_EQ(other_body, first_body);
}

TEST(MobileDashboardTest, ChoosesTheDayInTheSellersZone) {
  MobileServer mobile;
  auto day_of = [&](const std::string& query) {
    HttpAnswer answer = mobile.get("/api/mobile/sales/dashboard" + query);
    EXPECT_EQ(answer.status, 200u) << query << answer.body;
    return json_of(answer)["today"];
  };
  // The expected local date right now in the named zone, computed the same way the server does.
  auto today_in = [](const char* zone) {
    return local_day(std::chrono::system_clock::now(), *find_time_zone(zone));
  };

  // UTC+14 and UTC-11 are never on the same date.
  EXPECT_EQ(day_of("?timezone=Pacific/Kiritimati")["date"], today_in("Pacific/Kiritimati"));
  // The encoded slash is decoded, and unknown parameters are ignored.
  EXPECT_EQ(day_of("?timezone=Pacific%2FPago_Pago&foo=1")["date"], today_in("Pacific/Pago_Pago"));
  // With no zone in the query, the stored preference zone is used.
  mobile.db.exec(
      "INSERT INTO WorkspacePreference(name, value, updatedAt) "
      "VALUES ('quorvex_sales_timezone', 'Pacific/Kiritimati', 'x')");
  EXPECT_EQ(day_of("")["date"], today_in("Pacific/Kiritimati"));
  // A query zone that does not exist falls back to New York, not to the preference.
  EXPECT_EQ(day_of("?timezone=pacific/kiritimati")["date"], today_in("America/New_York"));
  EXPECT_EQ(day_of("?timezone=")["date"], today_in("America/New_York"));

  // A date that is not 10 bytes is ignored; a 10-byte one is taken as written,
  // and when it does not parse the periods come from the UTC date.
  EXPECT_EQ(day_of("?date=2026-3-1&timezone=Pacific/Kiritimati")["date"],
            today_in("Pacific/Kiritimati"));
  // The date is 10 bytes but does not parse. It is echoed as written, while previous_day starts on
  // the UTC yesterday and all_time ends on the raw text.
  const nlohmann::json odd = json_of(mobile.get("/api/mobile/sales/dashboard?date=2026%2F03%2F01"));
  EXPECT_EQ(odd["today"]["date"], "2026/03/01");
  const auto utc_today = utc_date(std::chrono::system_clock::now());
  const auto utc_yesterday = date::year_month_day(date::sys_days(utc_today) - date::days(1));
  EXPECT_EQ(odd["periods"][0]["startDate"], format_day(utc_yesterday));
  EXPECT_EQ(odd["periods"][4]["endDate"], "2026/03/01");

  // Without a date, a sales day later than today wins.
  mobile.db.exec(
      "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, lastSeenAt) "
      "VALUES ('US', 'B0FUTURE01', '2099-12-31', 1, 'x')");
  const nlohmann::json later = day_of("");
  EXPECT_EQ(later["date"], "2099-12-31");
  EXPECT_EQ(later["dateFormatted"], "Dec 31, 2099");
  EXPECT_EQ(later["unitsSold"], 1);

  // A repeated date parameter is refused before any lookup.
  HttpAnswer twice = mobile.get("/api/mobile/sales/dashboard?date=2026-03-01&date=2026-03-02");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `date`");
}

TEST(MobileDashboardTest, EmptyDatabaseAnswersZerosOrTheStoredSnapshot) {
  MobileServer mobile;
  const std::string today =
      local_day(std::chrono::system_clock::now(), *find_time_zone("America/New_York"));

  nlohmann::json body = json_of(mobile.get("/api/mobile/sales/dashboard"));
  EXPECT_EQ(body["today"]["date"], today);
  EXPECT_EQ(body["today"]["unitsSold"], 0);
  EXPECT_EQ(body["today"]["royalties"], 0.0);
  // The seven marketplace entries and five periods are present even when every value is zero.
  EXPECT_EQ(marketplace_units(body["today"]), std::vector<std::int64_t>(7, 0));
  ASSERT_EQ(body["periods"].size(), 5u);
  for (const nlohmann::json& entry : body["periods"]) EXPECT_EQ(entry["units"], 0);
  EXPECT_EQ(body["trends"], nlohmann::json::array());
  EXPECT_EQ(body["recentSoldItems"], nlohmann::json::array());
  EXPECT_EQ(body["itemsSold"], nlohmann::json::array());

  // A snapshot without `periods` does not look like a dashboard.
  mobile.post("/api/mobile/sync", R"({"salesData": {"today": {"unitsSold": 9}}})");
  EXPECT_EQ(json_of(mobile.get("/api/mobile/sales/dashboard"))["today"]["unitsSold"], 0);

  // With a periods member, even a null one, the snapshot is served in place of the computed
  // answer, re-serialised compact with sorted keys.
  mobile.post("/api/mobile/sync",
              R"({"salesData": {"today": {"unitsSold": 9, "b": 1, "a": 2}, "periods": null, "x": [1.50]}})");
  const std::string snapshot = R"({"periods":null,"today":{"a":2,"b":1,"unitsSold":9},"x":[1.5]})";
  EXPECT_EQ(mobile.get("/api/mobile/sales/dashboard").body, snapshot);

  // Sales whose net units are 0, or a day before every sale: still the snapshot.
  mobile.db.exec(kDashboardFixture);
  // 2017-06-01 is before every sale, so both that day and all time up to it have 0 units.
  EXPECT_EQ(mobile.get("/api/mobile/sales/dashboard?date=2017-06-01").body, snapshot);
  // The day or all time has units: the computed answer.
  EXPECT_EQ(json_of(mobile.get("/api/mobile/sales/dashboard?date=2026-03-01"))["today"]["unitsSold"], 13);
  // 02-24 has no sales, but all time up to it has 1 + 7 + 2 = 10 units, so the computed answer is
  // used.
  const nlohmann::json quiet_day = json_of(mobile.get("/api/mobile/sales/dashboard?date=2026-02-24"));
  EXPECT_EQ(quiet_day["today"]["unitsSold"], 0);
  EXPECT_EQ(quiet_day["periods"][4]["units"], 10);

  // The rows left all have cancellations. Up to 02-25 only the fully cancelled row remains, which
  // nets 0 units, so the snapshot returns.
  mobile.db.exec("DELETE FROM PlenkSalesDaily WHERE cancelled = 0");
  EXPECT_EQ(mobile.get("/api/mobile/sales/dashboard?date=2026-02-25").body, snapshot);
}

}  // namespace
}  // namespace quorvex::server
