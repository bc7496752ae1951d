// The desktop's sales-status routes through the real server over a small
// PlenkSalesDaily fixture.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <utility>

#include "server/routes/sales.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"

namespace quorvex::server {
namespace {

using nlohmann::json;

constexpr const char* kPath = "/api/platforms/desktop/sales-status";

class SalesStatusTest : public ::testing::Test, protected testing::NativeRoutesServer {
 protected:
  // Adds one daily row; royalty and observedAt are SQL expressions.
  void add(const std::string& marketplace, const std::string& asin, const std::string& day,
           const std::string& units, const std::string& cancelled, const std::string& returned,
           const std::string& gross, const std::string& royalty, const std::string& observed_at,
           const std::string& title = "'Tee'") {
    db.exec("INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned,"
            " grossSales, productType, title, lastSeenAt, royalty, observedAt) VALUES('" +
            marketplace + "', '" + asin + "', '" + day + "', " + units + ", " + cancelled + ", " +
            returned + ", " + gross + ", 'T-Shirt', " + title + ", '', " + royalty + ", " +
            observed_at + ")");
  }

  std::string day_in(const std::string& zone) { return get_json(std::string(kPath) + "?timezone=" + zone)["today"]; }
};

TEST_F(SalesStatusTest, EmptyTableAnswersZerosAndNullsOnBothPaths) {
  for (const char* path : {"/api/platforms/desktop/sales-status", "/api/desktop/sales-status"}) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    json answer = get_json(path);
    for (const char* key : {"latestCancellation", "latestEvent", "latestReturn", "latestSale"}) {
      EXPECT_TRUE(answer[key].is_null()) << key;
    }
    for (const char* key : {"todayCancelled", "todayReturned", "todayUnits", "totalCancelled",
                            "totalReturned", "totalUnits"}) {
      EXPECT_TRUE(answer[key].is_number_integer()) << key;
      EXPECT_EQ(answer[key], 0) << key;
    }
    for (const char* key : {"todayGrossSales", "todayRoyalties", "totalRoyalties"}) {
      EXPECT_TRUE(answer[key].is_number_float()) << key;
      EXPECT_EQ(answer[key], 0.0) << key;
    }
    ASSERT_TRUE(answer["timestamp"].is_number_integer());
    EXPECT_GE(answer["timestamp"].get<std::int64_t>(), before);
    EXPECT_LT(answer["timestamp"].get<std::int64_t>(), before + 60000);
    EXPECT_EQ(answer["today"].get<std::string>().size(), 10u);
    EXPECT_EQ(answer.size(), 15u);
  }
}

TEST_F(SalesStatusTest, TheDayIsCountedInTheSellersZone) {
  // Kiritimati (UTC+14) is always a day or two ahead of Pago Pago (UTC-11).
  const std::string pago = day_in("Pacific/Pago_Pago");
  const std::string kiritimati = day_in("Pacific/Kiritimati");
  EXPECT_GT(kiritimati, pago);

  // Whichever of the two differs from New York's day shows which zone was used.
  const std::string new_york_before = day_in("America/New_York");
  const std::string stored = kiritimati != new_york_before ? "Pacific/Kiritimati" : "Pacific/Pago_Pago";
  const std::string stored_day = stored == "Pacific/Kiritimati" ? kiritimati : pago;
  db.exec("INSERT INTO WorkspacePreference(name, value, updatedAt) VALUES('quorvex_sales_timezone', '" +
            stored + "', '')");

  EXPECT_EQ(get_json(kPath)["today"], stored_day);
  // An explicit zone wins over the preference.
  const std::string other = stored == "Pacific/Kiritimati" ? "Pacific/Pago_Pago" : "Pacific/Kiritimati";
  EXPECT_EQ(day_in(other), stored == "Pacific/Kiritimati" ? pago : kiritimati);
  // Unknown, wrong-case and empty names give New York, not the preference.
  for (const std::string query : {"?timezone=Mars/Olympus", "?timezone=pacific/kiritimati",
                                  "?timezone=", "?timezone", "?timezone=%2Fetc%2Flocaltime"}) {
    std::string day = get_json(kPath + query)["today"];
    EXPECT_NE(day, stored_day) << query;
    EXPECT_EQ(day, new_york_before) << query;
  }
}

TEST_F(SalesStatusTest, CountsTheChosenDayAndAllTime) {
  // Today's candidates: a far-future latest day wins over the clock.
  add("US", "B000000001", "9999-12-30", "4", "1", "0", "40.0", "0.125", "'2026-01-01T00:00:01Z'");
  // More cancellations than units: adds 0 units, its cancellations count.
  add("UK", "B000000002", "9999-12-30", "2", "3", "1", "10.005", "0.0", "'2026-01-01T00:00:02Z'");
  add("US", "B000000003", "2024-01-01", "5", "0", "2", "50.0", "-0.125", "'2025-01-01T00:00:00Z'");
  add("US", "B000000004", "   ", "1", "0", "0", "1.0", "1.0", "NULL");

  json answer = get_json(kPath);
  EXPECT_EQ(answer["today"], "9999-12-30");
  EXPECT_EQ(answer["todayUnits"], 3);
  EXPECT_EQ(answer["todayCancelled"], 4);
  EXPECT_EQ(answer["todayReturned"], 1);
  EXPECT_EQ(answer["todayGrossSales"], 40.0 + 10.005);
  EXPECT_EQ(answer["todayRoyalties"], 0.13);
  EXPECT_EQ(answer["totalUnits"], 3 + 5 + 1);
  EXPECT_EQ(answer["totalCancelled"], 4);
  EXPECT_EQ(answer["totalReturned"], 3);
  EXPECT_EQ(answer["totalRoyalties"], 1.0);

  // An explicit date is taken unchanged; its royalties round halves away from zero.
  json day = get_json(std::string(kPath) + "?date=2024-01-01");
  EXPECT_EQ(day["today"], "2024-01-01");
  EXPECT_EQ(day["todayUnits"], 5);
  EXPECT_EQ(day["todayRoyalties"], -0.13);
  EXPECT_EQ(day["todayGrossSales"], 50.0);
  json empty = get_json(std::string(kPath) + "?date=");
  EXPECT_EQ(empty["today"], "");
  EXPECT_EQ(empty["todayUnits"], 0);
  EXPECT_EQ(empty["totalUnits"], 9);

  // A gross sum that is not a whole number of cents is written as summed.
  json gross = get_json(std::string(kPath) + "?date=9999-12-30&timezone=Asia/Tokyo&other=x");
  EXPECT_EQ(gross["todayGrossSales"], 50.005);
}

TEST_F(SalesStatusTest, LatestObjectsComeFromTheNewestQualifyingRow) {
  add("US", "B0SALE0001", "2026-01-01", "3", "1", "0", "30.0", "4.5", "'2026-01-01T10:00:00Z'", "'Sale'");
  add("DE", "B0RETURN01", "2026-01-01", "2", "0", "1", "20.0", "3", "'2026-01-01T11:00:00Z'", "'Return'");
  add("FR", "B0CANCEL01", "2026-01-01", "1", "2", "1", "10.0", "1.25", "'2026-01-01T12:00:00Z'", "'Cancel'");
  // Same observedAt as the cancellation, earlier saleDate: never the newest.
  add("JP", "B0OLDER001", "2025-12-31", "9", "0", "0", "90.0", "9.0", "'2026-01-01T12:00:00Z'", "'Older'");

  json answer = get_json(kPath);
  EXPECT_EQ(answer["latestEvent"],
            json::parse(R"({"asin":"B0CANCEL01","cancelled":2,"marketplace":"FR","observedAt":"2026-01-01T12:00:00Z",
                          "productType":"T-Shirt","returned":1,"royalty":1.25,"title":"Cancel",
                          "type":"cancellation","units":0})"));
  EXPECT_EQ(answer["latestCancellation"],
            json::parse(R"({"asin":"B0CANCEL01","cancelled":2,"marketplace":"FR","observedAt":"2026-01-01T12:00:00Z",
                          "productType":"T-Shirt","royalty":1.25,"title":"Cancel"})"));
  EXPECT_EQ(answer["latestReturn"]["asin"], "B0CANCEL01");
  EXPECT_EQ(answer["latestSale"],
            json::parse(R"({"asin":"B0OLDER001","marketplace":"JP","observedAt":"2026-01-01T12:00:00Z",
                          "productType":"T-Shirt","royalty":9.0,"title":"Older","units":9})"));

  // The event type: returns without cancellations, then plain sales.
  add("US", "B0RETURN02", "2026-01-02", "2", "0", "1", "20.0", "3", "'2026-01-02T00:00:00Z'");
  json event = get_json(kPath)["latestEvent"];
  EXPECT_EQ(event["type"], "return");
  EXPECT_EQ(event["units"], 2);
  // An integer royalty reads as a number; the text of the answer shows it as a double.
  testing::HttpAnswer raw = get(kPath);
  EXPECT_NE(raw.body.find(R"("royalty":3.0,"title":"Tee","type":"return")"), std::string::npos) << raw.body;
}

// The newest cancellation and the newest return are looked up in the
// partial indexes of the rows that have one, so that a history with none, or
// only old ones, is not walked from its newest row to its oldest.
TEST_F(SalesStatusTest, NewestCancellationAndReturnAreFoundThroughTheirOwnIndexes) {
  for (const auto& [sql, index] : {std::pair{routes::kLatestCancellationSql, "PlenkSalesDaily_cancelled"},
                                   std::pair{routes::kLatestReturnSql, "PlenkSalesDaily_returned"}}) {
    sqlite3_stmt* plan = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + std::string(sql);
    ASSERT_EQ(sqlite3_prepare_v2(db.handle(), explain.c_str(), -1, &plan, nullptr), SQLITE_OK);
    std::string steps;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      steps.append(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))).append("\n");
    }
    sqlite3_finalize(plan);
    EXPECT_NE(steps.find(std::string("SCAN PlenkSalesDaily USING INDEX ") + index), std::string::npos) << steps;
  }
}

TEST_F(SalesStatusTest, UnreadableValuesGiveDefaultsNotErrors) {
  add("US", "B000000001", "2026-01-01", "1", "0", "0", "1.0", "1.0", "'2026-01-01T00:00:00Z'");
  // The newest sale row has no royalty: only latestSale and latestEvent are null.
  add("US", "B000000002", "2026-01-01", "1", "0", "0", "1.0", "NULL", "'2026-01-02T00:00:00Z'");
  json answer = get_json(kPath + std::string("?date=2026-01-01"));
  EXPECT_TRUE(answer["latestSale"].is_null());
  EXPECT_TRUE(answer["latestEvent"].is_null());
  EXPECT_EQ(answer["todayUnits"], 2);
  EXPECT_EQ(answer["todayRoyalties"], 1.0);

  // An infinite royalty is written as null inside the object.
  db.exec("UPDATE PlenkSalesDaily SET royalty = 9e999 WHERE asin = 'B000000002'");
  EXPECT_TRUE(get_json(kPath)["latestSale"]["royalty"].is_null());

  // A real number among the counters makes both sums fail as a whole.
  add("US", "B000000003", "2026-01-01", "1.5", "0", "0", "1.0", "1.0", "'2025-01-01T00:00:00Z'");
  answer = get_json(kPath + std::string("?date=2026-01-01"));
  EXPECT_EQ(answer["todayUnits"], 0);
  EXPECT_EQ(answer["todayGrossSales"], 0.0);
  EXPECT_EQ(answer["totalUnits"], 0);
  EXPECT_EQ(answer["totalRoyalties"], 0.0);
  EXPECT_FALSE(answer["latestSale"].is_null());

  // Without the royalty column (a table an older worker created) every
  // statement but the latest day fails.
  db.exec("DROP TABLE PlenkSalesDaily;"
            "CREATE TABLE PlenkSalesDaily(marketplace TEXT NOT NULL, asin TEXT NOT NULL, saleDate TEXT NOT NULL,"
            " units INTEGER NOT NULL DEFAULT 0, cancelled INTEGER NOT NULL DEFAULT 0,"
            " returned INTEGER NOT NULL DEFAULT 0, grossSales REAL NOT NULL DEFAULT 0,"
            " royalties REAL NOT NULL DEFAULT 0, productType TEXT NOT NULL DEFAULT '',"
            " title TEXT NOT NULL DEFAULT '', lastSeenAt TEXT NOT NULL, observedAt TEXT,"
            " PRIMARY KEY(marketplace, asin, saleDate));"
            "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, lastSeenAt, observedAt)"
            " VALUES('US', 'B000000001', '9999-01-01', 1, '', '2026-01-01T00:00:00Z')");
  answer = get_json(kPath);
  EXPECT_EQ(answer["today"], "9999-01-01");
  EXPECT_EQ(answer["todayUnits"], 0);
  EXPECT_EQ(answer["totalUnits"], 0);
  for (const char* key : {"latestCancellation", "latestEvent", "latestReturn", "latestSale"}) {
    EXPECT_TRUE(answer[key].is_null()) << key;
  }
}

TEST_F(SalesStatusTest, RepeatedQueryKeysAreRefused) {
  for (const char* key : {"date", "timezone"}) {
    std::string target = std::string(kPath) + "?" + key + "=a&x=1&" + key + "=b";
    testing::HttpAnswer answer = get(target);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, std::string("Failed to deserialize query string: duplicate field `") + key + "`");
  }
}

}  // namespace
}  // namespace quorvex::server
