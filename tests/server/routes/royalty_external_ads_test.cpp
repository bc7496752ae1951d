// External ad records by hand and by CSV import: through the real
// quorvex-server binary, and on a pooled connection where a test needs a
// database that another writer keeps locked.

#include "server/routes/royalty_external_ads.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/time_util.h"
#include "server/store/db_rows.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/pooled_connection.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace quorvex::server {
namespace {

using testing::HttpAnswer;
using testing::json_of;

std::string today() { return utc_day(std::chrono::system_clock::now()); }

struct AdsServer : testing::NativeRoutesServer {
  HttpAnswer add(const std::string& body) { return post("/api/royalty-groups/external-ads", body); }
  HttpAnswer import(const std::string& csv, std::optional<std::string> hint = std::nullopt) {
    nlohmann::json body = {{"csvText", csv}};
    if (hint) body["channelHint"] = *hint;
    return post("/api/royalty-groups/external-ads/csv", body.dump());
  }
  HttpAnswer remove(const std::string& id) {
    return send("DELETE", "/api/royalty-groups/external-ads/" + id, "", std::nullopt);
  }

  // Every stored row as "channel|date|endDate|spend|impressions|clicks|orders|units|revenue|source|campaign|notes".
  std::string rows() {
    return db.text(
                 "SELECT COALESCE(group_concat(line, ';'), '') FROM (SELECT channel || '|' || date || '|' || "
                 "COALESCE(endDate, 'NULL') || '|' || spend || '|' || impressions || '|' || clicks || '|' || "
                 "orders || '|' || units || '|' || revenue || '|' || source || '|' || "
                 "COALESCE(campaignName, 'NULL') || '|' || COALESCE(notes, 'NULL') AS line "
                 "FROM ExternalAdRecords ORDER BY id)")
        .value_or("");
  }
  std::string count() { return db.text("SELECT COUNT(*) FROM ExternalAdRecords").value_or(""); }
};

nlohmann::json channel_of(const HttpAnswer& answer, const std::string& id) {
  const nlohmann::json body = json_of(answer);
  for (const auto& record : body["adsPerformance60d"]["channels"]) {
    if (record["channel"] == id) return record;
  }
  return nullptr;
}

// ---- Records by hand ----

TEST(ExternalAdRecordsTest, StoresNormalisedRecords) {
  AdsServer ads;
  struct Case {
    const char* body;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"date": "2024-03-05", "spend": 12.5})", "other|2024-03-05|NULL|12.5|0.0|0.0|0.0|0.0|0.0|manual|NULL|NULL"},
      {R"({"channel": " Meta ", "date": " 2024-03-05T23:10:00Z", "spend": -3, "orders": 2})",
       "meta|2024-03-05|NULL|0.0|0.0|0.0|2.0|2.0|0.0|manual|NULL|NULL"},
      {R"({"channel": "TikTok", "date": "2024-03-05", "spend": 1, "orders": 5, "units": 0, "source": ""})",
       "tiktok|2024-03-05|NULL|1.0|0.0|0.0|5.0|0.0|0.0||NULL|NULL"},
      {R"({"channel": "  ", "date": "abcdefghijk", "spend": 1, "orders": 5, "units": null,
           "endDate": " x ", "campaignName": "Spring", "notes": "n", "impressions": 7, "clicks": -1, "revenue": 9})",
       "other|abcdefghij| x |1.0|7.0|0.0|5.0|5.0|9.0|manual|Spring|n"},
      // The array form, all twelve fields in order.
      {R"(["google", "2024-03-06", null, 4, 1, 2, 3, null, 5, "api", null, null])",
       "google|2024-03-06|NULL|4.0|1.0|2.0|3.0|3.0|5.0|api|NULL|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ads.db.exec("DELETE FROM ExternalAdRecords");
    HttpAnswer answer = ads.add(c.body);
    ASSERT_EQ(answer.status, 201u) << answer.body;
    EXPECT_EQ(ads.rows(), c.stored);
    nlohmann::json body = json_of(answer);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(ads.db.text("SELECT id FROM ExternalAdRecords"), std::to_string(body["id"].get<std::int64_t>()));
    EXPECT_EQ(answer.body.rfind(R"({"adsPerformance60d":{"channels":)", 0), 0u);
  }
}

TEST(ExternalAdRecordsTest, RefusalsLeaveTheTableUnchanged) {
  AdsServer ads;
  struct Case {
    const char* body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {R"({"date": "2024-3-5", "spend": 1})", 400, R"({"error":"Valid date in YYYY-MM-DD format is required."})"},
      {R"({"date": "  2024-03-5  ", "spend": 1})", 400, R"({"error":"Valid date in YYYY-MM-DD format is required."})"},
      // Ten bytes that end inside "é".
      {R"({"date": "2024-03-0é", "spend": 1})", 400, R"({"error":"Valid date in YYYY-MM-DD format is required."})"},
      {R"({"date": "2024-03-05"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `spend` at line 1 column 22"},
      {R"({"date": "2024-03-05", "spend": "12"})", 422,
       "Failed to deserialize the JSON body into the target type: spend: invalid type: string \"12\", expected f64 at line 1 column 36"},
      {R"(["other", "2024-03-05", null, 1])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 4, expected struct ExternalAdRecordPayload with 12 elements at line 1 column 32"},
      {R"({"date": "2024-03-05", "spend": 1e400})", 400,
       "Failed to parse the request body as JSON: spend: number out of range at line 1 column 37"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpAnswer answer = ads.add(c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
  }
  HttpAnswer untyped = ads.post("/api/royalty-groups/external-ads", R"({"date": "2024-03-05", "spend": 1})", std::nullopt);
  EXPECT_EQ(untyped.status, 415u);
  EXPECT_EQ(ads.count(), "0");
}

TEST(ExternalAdRecordsTest, AnswersCountTheChangeTheyMade) {
  AdsServer ads;
  HttpAnswer added = ads.add(R"({"channel": "tiktok", "date": ")" + today() + R"(", "spend": 20, "revenue": 50})");
  ASSERT_EQ(added.status, 201u) << added.body;
  EXPECT_EQ(channel_of(added, "tiktok")["spend"], 20.0);
  EXPECT_EQ(channel_of(added, "tiktok")["acos"], 40.0);
  const std::string id = std::to_string(json_of(added)["id"].get<std::int64_t>());

  HttpAnswer deleted = ads.remove(id);
  ASSERT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(json_of(deleted)["success"], true);
  EXPECT_EQ(channel_of(deleted, "tiktok")["status"], "idle");

  for (const std::string& gone : {id, std::string("-3"), std::string("+99")}) {
    HttpAnswer again = ads.remove(gone);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(json_of(again)["success"], false) << gone;
  }
  HttpAnswer bad = ads.remove("abc");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `i64`");
  EXPECT_EQ(ads.remove("99999999999999999999").status, 400u);
}

// ---- CSV import ----

TEST(ExternalAdCsvTest, ReadsEachChannelsHeaderLayout) {
  AdsServer ads;
  struct Case {
    std::string csv;
    std::optional<std::string> hint;
    std::string stored;
  };
  const std::string t = today();
  const Case cases[] = {
      // An ads manager export: no channel column, so "meta".
      {"Day,Campaign name,Amount spent (USD),Impressions,Link clicks,Results\n2024-03-05,Spring,12.34,1000,20,3\n",
       std::nullopt, "meta|2024-03-05|NULL|12.34|1000.0|20.0|3.0|3.0|0.0|csv_import|Spring|NULL"},
      // The hint wins over the channel column and is lower-cased.
      {"Date,Campaign,Cost,Clicks,Impressions,Conversions,Conversion value,Platform\r\n"
       "2024-03-05 14:00,\"Brand, US\",\"$1,234.50\",7,70,2,\"€12\",Google\r\n",
       "TikTok", "tiktok|2024-03-05|NULL|1234.5|70.0|7.0|2.0|2.0|12.0|csv_import|Brand, US|NULL"},
      // Channel from its column; "Cost per result" left of "Amount spent" takes the spend.
      {"Reporting starts,Ad group,Cost per result,Amount spent,Purchases conversion value,Source\n"
       "'2024-03-07',\"\"\"Quoted\"\"\",-5,99,4.5,PINTEREST\n",
       std::nullopt, "pinterest|2024-03-07|NULL|-5.0|0.0|0.0|4.5|4.5|4.5|csv_import|Quoted|NULL"},
      // Dates that do not look like one, an empty channel cell, unreadable amounts.
      {"Lifetime budget,Day,Spend,Orders,Channel\n100,2024-03-05,12%,USD 12,\n",
       std::nullopt, "|" + t + "|NULL|0.0|0.0|0.0|0.0|0.0|0.0|csv_import|NULL|NULL"},
      {"Date,Spend\n03/05/2024,1\n,2\n",
       std::nullopt, "meta|" + t + "|NULL|1.0|0.0|0.0|0.0|0.0|0.0|csv_import|NULL|NULL;"
                     "meta|" + t + "|NULL|2.0|0.0|0.0|0.0|0.0|0.0|csv_import|NULL|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    ads.db.exec("DELETE FROM ExternalAdRecords");
    HttpAnswer answer = ads.import(c.csv, c.hint);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(ads.rows(), c.stored);
    nlohmann::json body = json_of(answer);
    EXPECT_EQ(body["errors"], nlohmann::json::array());
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(answer.body.rfind(R"({"adsPerformance60d":{"channels":)", 0), 0u);
  }
}

TEST(ExternalAdCsvTest, RowErrorsKeepTheOtherRows) {
  AdsServer ads;
  const std::string t = today();
  // Row 2 after a blank line; an infinite amount in three spellings, a NaN,
  // and a row a trigger refuses on its own.
  ads.db.exec(
      "CREATE TRIGGER refuse_one BEFORE INSERT ON ExternalAdRecords WHEN NEW.campaignName = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  HttpAnswer answer = ads.import("Date,Spend,Revenue,Campaign\n\n" + t + ",10,40,a\n" + t + ",inf,1,b\n" + t +
                                 ",2,-Infinity,c\n" + t + ",1e400,1,d\n" + t + ",nan,1,e\n" + t +
                                 ",5,0,refused\n" + t + ",$5.55,0,f\n");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  nlohmann::json body = json_of(answer);
  EXPECT_EQ(body["imported"], 2);
  EXPECT_EQ(body["errors"], nlohmann::json::parse(R"([
      "Row 3: the spend amount is not a finite number",
      "Row 4: the revenue amount is not a finite number",
      "Row 5: the spend amount is not a finite number",
      "Row 6: NOT NULL constraint failed: ExternalAdRecords.spend",
      "Row 7: refused by trigger"])"));
  EXPECT_EQ(ads.db.text("SELECT group_concat(campaignName) FROM ExternalAdRecords"), "a,f");
  EXPECT_EQ(channel_of(answer, "meta")["spend"], 15.55);
  EXPECT_EQ(channel_of(answer, "meta")["sales"], 40.0);

  // Every row failing still answers 200.
  HttpAnswer none = ads.import("Spend,Campaign\ninf,x\n1,refused\n");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(json_of(none)["imported"], 0);
  EXPECT_EQ(json_of(none)["errors"].size(), 2u);
}

TEST(ExternalAdCsvTest, RefusesUnusableTextsBeforeWriting) {
  AdsServer ads;
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {R"({"csvText": " \n\t "})", 400, R"({"error":"csvText string is required."})"},
      {R"({"csvText": "Date,Spend\n"})", 400, R"({"error":"CSV must contain a header row and at least one data row."})"},
      {R"({"csvText": "Date,Spend\n\n , \n"})", 400,
       R"({"error":"CSV must contain a header row and at least one data row."})"},
      {R"({"csvText": "Date,Clicks\n2024-03-05,3\n"})", 400,
       R"({"error":"CSV must contain at least a Spend or Orders/Purchases column."})"},
      {R"({"csvText": "Date,Spend\n2024-03-05,\"3\n"})", 400,
       R"({"error":"CSV parse error: GenericFailure, The file contains an unclosed quoted field."})"},
      {R"({"channelHint": "meta"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `csvText` at line 1 column 23"},
      {R"(["Spend\n1\n"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct ExternalAdCsvPayload with 2 elements at line 1 column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpAnswer answer = ads.post("/api/royalty-groups/external-ads/csv", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.text);
  }

  // The body limit bounds one import.
  std::string large = "Spend\n";
  while (large.size() <= 2 * 1024 * 1024) large += "1.00\n";
  HttpAnswer too_large = ads.import(large);
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(ads.count(), "0");

  // A body just under the limit is imported whole (long rows in a column the
  // import ignores keep the row count small).
  std::string fits = "Spend,Memo\n";
  while (fits.size() < 2 * 1024 * 1024 - 10000) fits += "1.00," + std::string(500, 'x') + "\n";
  HttpAnswer imported = ads.import(fits);
  ASSERT_EQ(imported.status, 200u) << imported.body.substr(0, 200);
  EXPECT_EQ(std::to_string(json_of(imported)["imported"].get<std::int64_t>()), ads.count());
}

TEST(ExternalAdCsvTest, FailuresThatEndTheTransactionRollBackTheWholeImport) {
  AdsServer ads;
  ads.add(R"({"date": "2024-03-05", "spend": 1, "campaignName": "kept"})");

  // A trigger that rolls the transaction back at row 3: the row before it is
  // undone and the rows after it are never written on their own.
  ads.db.exec(
      "CREATE TRIGGER roll_back BEFORE INSERT ON ExternalAdRecords WHEN NEW.campaignName = 'boom' "
      "BEGIN SELECT RAISE(ROLLBACK, 'rolled back by trigger'); END");
  HttpAnswer rolled = ads.import("Spend,Campaign\n1,a\n2,boom\n3,c\n4,d\n");
  EXPECT_EQ(rolled.status, 500u);
  EXPECT_EQ(rolled.body, R"({"error":"CSV import failed at row 3 and was rolled back: rolled back by trigger"})");
  EXPECT_EQ(ads.db.text("SELECT group_concat(campaignName) FROM ExternalAdRecords"), "kept");

  // A commit that fails (a deferred foreign key left dangling) keeps nothing.
  ads.db.exec(
      "CREATE TABLE Parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE Child(parentId INTEGER REFERENCES Parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER dangle AFTER INSERT ON ExternalAdRecords WHEN NEW.campaignName = 'dangling' "
      "BEGIN INSERT INTO Child(parentId) VALUES (42); END");
  HttpAnswer uncommitted = ads.import("Spend,Campaign\n1,a\n2,dangling\n");
  EXPECT_EQ(uncommitted.status, 500u);
  EXPECT_EQ(uncommitted.body, R"({"error":"Transaction commit failed: FOREIGN KEY constraint failed"})");
  EXPECT_EQ(ads.db.text("SELECT group_concat(campaignName) FROM ExternalAdRecords"), "kept");
  EXPECT_EQ(ads.db.text("SELECT COUNT(*) FROM Child"), "0");

  // The server goes on importing afterwards.
  EXPECT_EQ(ads.import("Spend\n1\n").status, 200u);
}

// The import on a pooled connection of a fresh database, for the failures
// the real server cannot be brought into.
class PooledImportTest : public ::testing::Test, protected testing::PooledConnection {
 protected:
  PooledImportTest() : PooledConnection({.max_connections = 1, .blocking_threads = 1}) {}

  Response import(const std::string& csv) {
    return routes::import_external_ads_csv(connection, {.csvText = csv, .channelHint = std::nullopt},
                                           std::chrono::system_clock::now());
  }
  std::int64_t stored() {
    return db::query_value<std::int64_t>(connection, "SELECT COUNT(*) FROM ExternalAdRecords").value().value_or(-1);
  }
};

// A database another writer keeps locked stops the import at its first row,
// instead of waiting out the busy timeout once per row, and keeps nothing.
TEST_F(PooledImportTest, LockedDatabaseStopsAtTheFirstRow) {
  ASSERT_TRUE(db::execute(connection, "PRAGMA busy_timeout=300"));
  testing::SqliteFile writer(file);
  writer.exec("BEGIN IMMEDIATE; INSERT INTO ExternalAdRecords(channel, date, createdAt) VALUES ('x', 'd', 'c')");
  const auto started = std::chrono::steady_clock::now();
  Response answer = import("Spend\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  const auto waited = std::chrono::steady_clock::now() - started;
  writer.exec("ROLLBACK");

  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(std::get<std::string>(answer.body),
            R"({"error":"CSV import failed at row 2 and was rolled back: database is locked"})");
  EXPECT_LT(waited, std::chrono::milliseconds(300 * 5));
  EXPECT_EQ(stored(), 0);
  EXPECT_FALSE(db::in_transaction(connection));
}

// A database that refuses every write (a read-only file or disk, here a
// read-only connection) fails the import as a whole: nothing is stored and
// the answer is a failure, not one row error per row and success.
TEST_F(PooledImportTest, ReadOnlyDatabaseFailsTheImportAsAWhole) {
  ASSERT_TRUE(db::execute(connection, "PRAGMA query_only=1"));
  Response answer = import("Spend\n1\n2\n3\n");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(std::get<std::string>(answer.body),
            R"({"error":"CSV import failed at row 2 and was rolled back: attempt to write a readonly database"})");
  EXPECT_FALSE(db::in_transaction(connection));

  ASSERT_TRUE(db::execute(connection, "PRAGMA query_only=0"));
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(import("Spend\n1\n").status, 200u);
}

// ---- Column finding and amounts ----

TEST(ExternalAdCsvTest, ColumnsAndAmounts) {
  using routes::find_header_column;
  const std::vector<std::string_view> orders = {"purchases", "orders", "results", "conversions", "sales count"};
  EXPECT_EQ(find_header_column({"Date", " \"'Results'\" ", "Orders"}, orders), 1u);
  EXPECT_EQ(find_header_column({"Purchases conversion value"}, orders), 0u);
  EXPECT_EQ(find_header_column({"ÉTAT", "PURCHASES"}, orders), 1u);
  EXPECT_EQ(find_header_column({"Spend"}, orders), std::nullopt);

  struct Amount {
    std::optional<std::string_view> cell;
    double value;
  };
  const Amount amounts[] = {
      {std::nullopt, 0},     {"$1,234.50", 1234.5}, {"\"€12\"", 12},    {"-5", -5},
      {"12,50", 1250},       {"12%", 0},            {"USD 12", 0},      {" £7.25 ", 7.25},
      {"'3'", 3},            {"1e3", 1000},         {"+.5", 0.5},       {"", 0},
      {"1 000", 0},          {"abc", 0},
  };
  for (const Amount& a : amounts) {
    EXPECT_EQ(routes::parse_amount_cell(a.cell), a.value) << a.cell.value_or("(none)");
  }
  EXPECT_TRUE(std::isinf(routes::parse_amount_cell("-Infinity")));
  EXPECT_TRUE(std::isnan(routes::parse_amount_cell("NaN")));
}

}  // namespace
}  // namespace quorvex::server
