// The sales routes' sums and newest rows and the dashboard's campaign costs,
// read through the server's indexes and kept sums, against the plain
// statements on a twin database without them: the same random rows, written in the same order by another
// connection (as the script worker writes), must give the same values bit
// for bit, also after updates, replacements and deletions between reads.

#include "server/store/sales_sums.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/routes/mobile_dashboard.h"
#include "server/routes/sales.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/sold_products.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"

namespace quorvex::server::db {
namespace {

// The routes' own statements, compared below with the plain ones.
using routes::kDaySpendSql;
using routes::kDayUnitsByMarketplaceSql;
using routes::kLatestCancellationSql;
using routes::kLatestEventSql;
using routes::kLatestReturnSql;
using routes::kLatestSaleDaySql;
using routes::kLatestSaleSql;
using routes::kPeriodSpendSql;
using routes::kTrendSpendSql;

using testing::SqliteFile;
using testing::TempDir;

// The statements as the routes ran them before the indexes and kept sums.
const char* const kDaySumsSql =
    "SELECT COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
    " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(grossSales), 0),"
    " COALESCE(SUM(royalty), 0) FROM PlenkSalesDaily WHERE saleDate = ?1";
const char* const kTotalSumsSql =
    "SELECT COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
    " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(royalty), 0)"
    " FROM PlenkSalesDaily";
const char* const kPeriodSumsSql =
    "SELECT COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
    " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(royalty), 0.0)"
    " FROM PlenkSalesDaily WHERE saleDate >= ?1 AND saleDate <= ?2";
const char* const kTrendSql =
    "SELECT saleDate, COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
    " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(royalty), 0.0)"
    " FROM PlenkSalesDaily WHERE saleDate >= ?1 AND saleDate <= ?2 GROUP BY saleDate ORDER BY saleDate ASC";
const char* const kLatestSqls[] = {
    "SELECT asin, title, productType, marketplace, (units - cancelled) AS units, royalty, observedAt"
    " FROM PlenkSalesDaily WHERE (units - cancelled) > 0 ORDER BY observedAt DESC, saleDate DESC LIMIT 1",
    "SELECT asin, title, productType, marketplace, cancelled, royalty, observedAt FROM PlenkSalesDaily"
    " WHERE cancelled > 0 ORDER BY observedAt DESC, saleDate DESC LIMIT 1",
    "SELECT asin, title, productType, marketplace, returned, royalty, observedAt FROM PlenkSalesDaily"
    " WHERE returned > 0 ORDER BY observedAt DESC, saleDate DESC LIMIT 1",
    "SELECT asin, title, productType, marketplace, units, cancelled, returned, royalty, observedAt"
    " FROM PlenkSalesDaily ORDER BY observedAt DESC, saleDate DESC LIMIT 1",
};
const char* const kPlainRecentSalesSql =
    "SELECT d.asin, COALESCE(NULLIF(d.title, ''), NULLIF(m.title, ''), 'Graphic T-Shirt') as title,"
    " COALESCE(NULLIF(d.productType, ''), NULLIF(m.productType, ''), 'Standard T-Shirt') as productType,"
    " COALESCE(d.marketplace, 'US'), m.imageUrl, (d.units - d.cancelled) as netUnits,"
    " COALESCE(d.royalty, 0.0), d.observedAt, d.saleDate"
    " FROM (SELECT asin, title, productType, marketplace, units, cancelled, royalty, observedAt, saleDate"
    "       FROM PlenkSalesDaily WHERE (units - cancelled) > 0"
    "       ORDER BY saleDate DESC, observedAt DESC LIMIT 30) d"
    " LEFT JOIN PlenkProductMetadata m ON m.rowid = COALESCE("
    "   (SELECT c.rowid FROM PlenkProductMetadata c WHERE c.asin = d.asin"
    "      AND UPPER(TRIM(c.marketplace)) = UPPER(TRIM(COALESCE(d.marketplace, 'US')))"
    "    ORDER BY c.marketplace LIMIT 1),"
    "   (SELECT c.rowid FROM PlenkProductMetadata c WHERE c.asin = d.asin ORDER BY c.marketplace LIMIT 1))"
    " ORDER BY d.saleDate DESC, d.observedAt DESC";

// One column value as SQLite gives it: kind and bytes, so that doubles
// compare bit for bit.
struct Value {
  int type = SQLITE_NULL;
  std::string bytes;
  bool operator==(const Value&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << "(type " << value.type << ") " << value.bytes;
}

Value column_value(sqlite3_stmt* statement, int index) {
  Value value{sqlite3_column_type(statement, index), {}};
  if (value.type == SQLITE_INTEGER) {
    value.bytes = std::to_string(sqlite3_column_int64(statement, index));
  } else if (value.type == SQLITE_FLOAT) {
    const double number = sqlite3_column_double(statement, index);
    value.bytes.assign(reinterpret_cast<const char*>(&number), sizeof number);
  } else if (value.type != SQLITE_NULL) {
    value.bytes.assign(static_cast<const char*>(sqlite3_column_blob(statement, index)),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
  }
  return value;
}

using Rows = std::vector<std::vector<Value>>;

// The rows a statement gave, and whether its step failed after them.
struct Outcome {
  Rows rows;
  bool failed = false;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << (outcome.failed ? "failed after " : "") << outcome.rows.size() << " rows:";
  for (const auto& row : outcome.rows) {
    out << "\n ";
    for (const Value& value : row) out << " " << value;
  }
  return out;
}

Outcome all_rows(sqlite3* db, std::string_view sql, const std::vector<std::string>& parameters = {}) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    return Outcome{{}, true};
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    sqlite3_bind_text(statement, static_cast<int>(i + 1), parameters[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  Outcome outcome;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<Value> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) row.push_back(column_value(statement, i));
    outcome.rows.push_back(std::move(row));
  }
  outcome.failed = rc != SQLITE_DONE;
  sqlite3_finalize(statement);
  return outcome;
}

// A sum as COALESCE(SUM(x), `fallback`) gives it.
Value sum_value(const SumResult& sum, const Value& fallback) {
  if (sum.kind == SumResult::Kind::kNull) return fallback;
  if (sum.kind == SumResult::Kind::kInteger) return Value{SQLITE_INTEGER, std::to_string(sum.integer)};
  Value value{SQLITE_FLOAT, std::string(sizeof sum.real, '\0')};
  std::memcpy(value.bytes.data(), &sum.real, sizeof sum.real);
  return value;
}

const Value kIntegerZero{SQLITE_INTEGER, "0"};
const Value kRealZero = sum_value(SumResult{SumResult::Kind::kReal, 0, 0.0}, kIntegerZero);

// The sums as the plain statement's single row holds them: gross sales
// where `with_gross`, royalty's fallback 0.0 where `royalty_real_zero`. A
// statement that fails has no row.
Outcome sums_outcome(const SalesSums& sums, bool with_gross, bool royalty_real_zero) {
  std::vector<const SumResult*> parts = {&sums.net_units, &sums.cancelled, &sums.returned};
  if (with_gross) parts.push_back(&sums.gross_sales);
  parts.push_back(&sums.royalty);
  std::vector<Value> row;
  for (const SumResult* part : parts) {
    if (part->kind == SumResult::Kind::kFailed) return Outcome{{}, true};
    const bool royalty = part == &sums.royalty;
    row.push_back(sum_value(*part, royalty && royalty_real_zero ? kRealZero : kIntegerZero));
  }
  return Outcome{{row}, false};
}

// The same for a read: none is the statement's failure; the database never
// fails here.
Outcome sums_outcome(const Result<std::optional<SalesSums>>& sums, bool with_gross, bool royalty_real_zero) {
  EXPECT_TRUE(sums.ok()) << sums.error().message;
  if (!sums || !*sums) return Outcome{{}, true};
  return sums_outcome(**sums, with_gross, royalty_real_zero);
}

// A cost sum as COALESCE(SUM(cost), 0.0) gives it.
Outcome cost_outcome(const SumResult& cost) {
  if (cost.kind == SumResult::Kind::kFailed) return Outcome{{}, true};
  return Outcome{{{sum_value(cost, kRealZero)}}, false};
}

Outcome cost_outcome(const Result<std::optional<SumResult>>& cost) {
  EXPECT_TRUE(cost.ok()) << cost.error().message;
  if (!cost || !*cost) return Outcome{{}, true};
  return cost_outcome(**cost);
}

class SalesSumsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plain twin: the contract tables only.
    plain_db_ = std::make_unique<SqliteFile>(folder_.path() / "plain.sqlite");
    plain_db_->exec(db::kSchemaBatch);
    Result<std::shared_ptr<db::Pool>> pool = db::init_pool(folder_.path() / "indexed.sqlite");
    ASSERT_TRUE(pool.ok()) << pool.error().message;
    pool_ = pool.value();
    // The worker's side of the indexed file.
    writer_ = std::make_unique<SqliteFile>(folder_.path() / "indexed.sqlite");
  }

  // Runs `sql` with `values` on both files.
  void write(const std::string& sql, const std::vector<std::variant<std::nullptr_t, std::int64_t, double, std::string>>& values) {
    for (sqlite3* db : {writer_->handle(), plain_db_->handle()}) {
      sqlite3_stmt* statement = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& value) {
              using T = std::decay_t<decltype(value)>;
              if constexpr (std::is_same_v<T, std::nullptr_t>) sqlite3_bind_null(statement, index);
              else if constexpr (std::is_same_v<T, std::int64_t>) sqlite3_bind_int64(statement, index, value);
              else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(statement, index, value);
              else sqlite3_bind_text(statement, index, value.c_str(), -1, SQLITE_TRANSIENT);
            },
            values[i]);
      }
      const int rc = sqlite3_step(statement);
      EXPECT_TRUE(rc == SQLITE_DONE || rc == SQLITE_CONSTRAINT) << sqlite3_errmsg(db);
      sqlite3_finalize(statement);
    }
  }

  void exec_both(const std::string& sql) {
    writer_->exec(sql);
    plain_db_->exec(sql);
  }

  // `count` random sales rows the way the worker writes them: most as an
  // upsert of the day's row, some replaced, some plain inserts that may
  // collide with the key.
  void write_random_rows(std::mt19937_64& random, int count) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const char* marketplaces[] = {"US", "UK", "DE", " us ", "GB"};
    for (int i = 0; i < count; ++i) {
      const std::string asin = "B0" + std::to_string(1000 + pick(40));
      const int day_of_month = 1 + pick(28);
      std::string day = "2026-02-" + std::string(day_of_month < 10 ? "0" : "") + std::to_string(day_of_month);
      if (pick(200) == 0) day = pick(2) ? "" : "  ";
      const std::int64_t units = pick(6) - (pick(50) == 0 ? 3 : 0);
      const std::int64_t cancelled = pick(4) == 0 ? pick(4) : 0;
      const std::int64_t returned = pick(5) == 0 ? pick(3) : 0;
      std::variant<std::nullptr_t, std::int64_t, double, std::string> royalty;
      switch (pick(20)) {
        case 0: royalty = nullptr; break;
        case 1: royalty = static_cast<std::int64_t>(pick(9)); break;
        case 2: royalty = static_cast<double>(random() % 100000) / 7.0; break;
        default: royalty = static_cast<double>(pick(4000)) / 1000.0 + 0.005;
      }
      std::variant<std::nullptr_t, std::int64_t, double, std::string> observed =
          "2026-02-20T0" + std::to_string(pick(8)) + ":00:00Z";
      if (pick(25) == 0) observed = nullptr;
      const double gross = static_cast<double>(random() % 100000) / 100.0 + 1e-3 * pick(10);
      const char* insert =
          pick(10) == 0 ? "INSERT OR REPLACE INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled,"
                          " returned, grossSales, title, productType, lastSeenAt, royalty, observedAt)"
                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 't', ?10, ?11)"
          : pick(5) == 0 ? "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled,"
                           " returned, grossSales, title, productType, lastSeenAt, royalty, observedAt)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 't', ?10, ?11)"
                         : "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled,"
                           " returned, grossSales, title, productType, lastSeenAt, royalty, observedAt)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 't', ?10, ?11)"
                           " ON CONFLICT(marketplace, asin, saleDate) DO UPDATE SET units = units + excluded.units,"
                           " cancelled = excluded.cancelled, royalty = excluded.royalty,"
                           " observedAt = excluded.observedAt, grossSales = grossSales + excluded.grossSales";
      write(insert, {std::string(marketplaces[pick(5)]), asin, day, units, cancelled, returned, gross,
                     "Design " + asin, std::string(pick(3) ? "Standard t-shirt" : ""), royalty, observed});
    }
  }

  // `count` random campaign (and other) metric rows the way the ads sync
  // writes them: replaced or upserted per key, with costs that are missing,
  // whole, fractional or not a number.
  void write_random_metrics(std::mt19937_64& random, int count) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int i = 0; i < count; ++i) {
      const int day_of_month = 1 + pick(28);
      std::string day = "2026-02-" + std::string(day_of_month < 10 ? "0" : "") + std::to_string(day_of_month);
      if (pick(100) == 0) day = pick(2) ? "" : "2026-02-0";
      std::variant<std::nullptr_t, std::int64_t, double, std::string> cost;
      switch (pick(25)) {
        case 0: cost = nullptr; break;
        case 1: cost = static_cast<std::int64_t>(pick(9)); break;
        case 2: cost = std::string("n/a"); break;
        default: cost = static_cast<double>(pick(100000)) / 100.0 + 0.001 * pick(3);
      }
      std::variant<std::nullptr_t, std::int64_t, double, std::string> profile = "p" + std::to_string(pick(3));
      if (pick(50) == 0) profile = nullptr;
      const char* insert =
          pick(3) == 0 ? "INSERT OR REPLACE INTO Metric(profileId, kind, date, dimensionKey, cost)"
                         " VALUES (?1, ?2, ?3, ?4, ?5)"
                       : "INSERT INTO Metric(profileId, kind, date, dimensionKey, cost) VALUES (?1, ?2, ?3, ?4, ?5)"
                         " ON CONFLICT(profileId, kind, date, dimensionKey) DO UPDATE SET cost = cost + excluded.cost";
      write(insert, {profile, std::string(pick(4) == 0 ? "keyword" : "campaign"), day,
                     "c" + std::to_string(pick(12)), cost});
    }
  }

  // Every figure of both routes, read both ways.
  void expect_same_answers(const std::string& stage) {
    SCOPED_TRACE(stage);
    Result<db::Connection> connection = db::acquire(pool_);
    ASSERT_TRUE(connection.ok());
    sqlite3* indexed = connection->handle();
    sqlite3* reference = plain_db_->handle();

    EXPECT_EQ(all_rows(indexed, kLatestSaleDaySql), all_rows(reference, kLatestSaleDaySql));
    for (int d = 0; d <= 29; ++d) {
      const std::string day = d == 0 ? "" : "2026-02-" + std::string(d < 10 ? "0" : "") + std::to_string(d);
      EXPECT_EQ(sums_outcome(day_sales_sums(*connection, day), true, false),
                all_rows(reference, kDaySumsSql, {day}))
          << day;
      EXPECT_EQ(all_rows(indexed, kDayUnitsByMarketplaceSql, {day}),
                all_rows(reference, kDayUnitsByMarketplaceSql, {day}));
    }
    EXPECT_EQ(sums_outcome(kept_sales_sums(*connection, std::nullopt), false, false),
              all_rows(reference, kTotalSumsSql));
    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"2026-02-01", "2026-02-28"}, {"2026-02-10", "2026-02-16"}, {"2018-01-01", "2026-02-20"},
        {"", "2026-02-03"}, {"2026-03-01", "2026-03-31"}};
    for (const auto& [first, last] : ranges) {
      const Outcome expected = all_rows(reference, kPeriodSumsSql, {first, last});
      EXPECT_EQ(sums_outcome(range_sales_sums(*connection, first, last), false, true), expected) << first;
      EXPECT_EQ(sums_outcome(kept_sales_sums(*connection, DayRange{first, last}), false, true), expected)
          << first;
      // The trend's rows up to where the statement stopped.
      Rows trend;
      Result<std::vector<DaySums>> days = grouped_day_sums(*connection, first, last);
      ASSERT_TRUE(days.ok()) << first;
      for (const DaySums& day : *days) {
        std::vector<Value> values{Value{SQLITE_TEXT, day.day}};
        const Outcome sums = sums_outcome(day.sums, false, true);
        for (const Value& value : sums.rows.at(0)) values.push_back(value);
        trend.push_back(values);
      }
      EXPECT_EQ(trend, all_rows(reference, kTrendSql, {first, last}).rows) << first;
    }
    // The campaigns' cost per day, over ranges and by day.
    for (int d = 0; d <= 29; ++d) {
      const std::string day = d == 0 ? "" : "2026-02-" + std::string(d < 10 ? "0" : "") + std::to_string(d);
      EXPECT_EQ(cost_outcome(campaign_cost_sum(*connection, DayRange{day, day})),
                all_rows(reference, kDaySpendSql, {day}))
          << day;
    }
    for (const auto& [first, last] : ranges) {
      EXPECT_EQ(cost_outcome(campaign_cost_sum(*connection, DayRange{first, last})),
                all_rows(reference, kPeriodSpendSql, {first, last}))
          << first;
      Rows by_day;
      Result<std::vector<DayCost>> costs = campaign_cost_by_day(*connection, first, last);
      ASSERT_TRUE(costs.ok()) << first;
      for (const DayCost& day : *costs) {
        by_day.push_back({Value{SQLITE_TEXT, day.day}, cost_outcome(day.cost).rows.at(0).at(0)});
      }
      EXPECT_EQ(by_day, all_rows(reference, kTrendSpendSql, {first, last}).rows) << first;
    }
    // The newest rows through the routes' statements against the plain ones.
    const std::string_view latest[] = {kLatestSaleSql, kLatestCancellationSql, kLatestReturnSql,
                                       kLatestEventSql};
    for (std::size_t i = 0; i < std::size(latest); ++i) {
      EXPECT_EQ(all_rows(indexed, latest[i]), all_rows(reference, kLatestSqls[i])) << i;
    }
    EXPECT_EQ(all_rows(indexed, routes::kRecentSalesSql), all_rows(reference, kPlainRecentSalesSql));
  }

  TempDir folder_;
  std::unique_ptr<SqliteFile> plain_db_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<SqliteFile> writer_;
};

TEST_F(SalesSumsTest, SameFiguresAsThePlainStatementsAsRowsChange) {
  std::mt19937_64 random(20261213);
  exec_both(
      "INSERT INTO PlenkProductMetadata(marketplace, asin, title, imageUrl, lastSeenAt) VALUES"
      " ('US', 'B01001', 'Listed', 'https://i/1.png', 't'), ('DE', 'B01001', '', NULL, 't'),"
      " ('UK', 'B01002', 'Other', '', 't')");
  // More rows than one block of the change mark, so that kept blocks and
  // refolded ones meet.
  exec_both("BEGIN");
  write_random_rows(random, 14000);
  write_random_metrics(random, 9000);
  exec_both("COMMIT");
  expect_same_answers("first fill");
  expect_same_answers("nothing changed");

  write_random_rows(random, 300);
  write_random_metrics(random, 300);
  expect_same_answers("new and upserted rows");

  exec_both("UPDATE Metric SET cost = cost * 3 WHERE rowid IN (5, 4200, 6000)");
  exec_both("DELETE FROM Metric WHERE rowid % 89 = 2");
  expect_same_answers("metrics updated and deleted");

  exec_both("UPDATE PlenkSalesDaily SET royalty = royalty * 3, units = units + 1 WHERE rowid IN (7, 4100, 9000)");
  expect_same_answers("rows of early blocks updated in place");

  exec_both("DELETE FROM PlenkSalesDaily WHERE rowid % 97 = 3");
  expect_same_answers("rows deleted");

  // A sum that overflows fails both ways; a royalty that is not a number
  // turns the sum into a double.
  const std::string twentieth =
      "(SELECT rowid FROM PlenkSalesDaily WHERE saleDate = '2026-02-10' ORDER BY rowid LIMIT 1 OFFSET 2)";
  exec_both("UPDATE PlenkSalesDaily SET units = 9223372036854775000, cancelled = 0 WHERE rowid = " + twentieth);
  exec_both("UPDATE PlenkSalesDaily SET royalty = 'n/a' WHERE rowid = 30");
  expect_same_answers("overflow and text");
  exec_both("UPDATE PlenkSalesDaily SET units = 1 WHERE units = 9223372036854775000");
  expect_same_answers("overflow mended");
}

TEST_F(SalesSumsTest, WithoutTheChangeMarkEveryReadFoldsAfresh) {
  std::mt19937_64 random(7);
  write_random_rows(random, 500);
  write_random_metrics(random, 500);
  expect_same_answers("marked");
  writer_->exec("DROP TRIGGER PlenkSalesDailyChange_update; DROP TRIGGER MetricChange_update");
  // Unseen by any change mark: the kept sums must not be trusted.
  exec_both("UPDATE PlenkSalesDaily SET royalty = 1.125, units = 4 WHERE rowid <= 50");
  exec_both("UPDATE Metric SET cost = 2.375 WHERE rowid <= 50");
  expect_same_answers("unmarked update");
}

// The plain statement fails for a reason of its own: the sums are none (the
// routes' defaults), not a failure of the database.
TEST_F(SalesSumsTest, AnOldTableWithoutRoyaltyFailsAsThePlainStatementDoes) {
  for (SqliteFile* file : {writer_.get(), plain_db_.get()}) {
    file->exec(
        "DROP TABLE PlenkSalesDaily; CREATE TABLE PlenkSalesDaily(marketplace TEXT NOT NULL, asin TEXT NOT NULL,"
        " saleDate TEXT NOT NULL, units INTEGER NOT NULL DEFAULT 0, cancelled INTEGER NOT NULL DEFAULT 0,"
        " returned INTEGER NOT NULL DEFAULT 0, grossSales REAL NOT NULL DEFAULT 0, lastSeenAt TEXT NOT NULL,"
        " PRIMARY KEY(marketplace, asin, saleDate));"
        " INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, lastSeenAt) VALUES ('US', 'A', '2026-02-01', 2, 't')");
  }
  Result<db::Connection> connection = db::acquire(pool_);
  ASSERT_TRUE(connection.ok());
  EXPECT_EQ(day_sales_sums(*connection, "2026-02-01").value(), std::nullopt);
  EXPECT_EQ(kept_sales_sums(*connection, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(range_sales_sums(*connection, "2026-02-01", "2026-02-02").value(), std::nullopt);
  // The trend's statement cannot be prepared either: no days, not a failure.
  Result<std::vector<DaySums>> days = grouped_day_sums(*connection, "2026-02-01", "2026-02-02");
  ASSERT_TRUE(days.ok());
  EXPECT_TRUE(days->empty());
}

// A database recreated at the same path, written the same way (so with the
// same change mark) but with other values, must not be answered with what
// was kept for the one before it.
TEST(KeptResultsTest, ADatabaseRecreatedAtTheSamePathIsNotServedItsPredecessorsResults) {
  TempDir folder;
  const std::filesystem::path path = folder.path() / "history.sqlite";
  struct Answers {
    SalesSums total;
    std::vector<std::string> sold;
  };
  auto fill_and_read = [&path](std::int64_t units, const std::string& asin) {
    Result<std::shared_ptr<Pool>> pool = init_pool(path);
    EXPECT_TRUE(pool.ok()) << pool.error().message;
    {
      SqliteFile writer(path);
      writer.exec("INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, lastSeenAt, royalty) VALUES"
                  " ('US', '" + asin + "', '2026-02-01', " + std::to_string(units) + ", 't', 1.5)");
    }
    Result<Connection> connection = acquire(pool.value());
    EXPECT_TRUE(connection.ok());
    Answers answers;
    Result<std::optional<SalesSums>> total = kept_sales_sums(*connection, std::nullopt);
    EXPECT_TRUE(total.ok() && *total);
    if (total && *total) answers.total = **total;
    Result<std::vector<SoldProductRow>> sold = read_sold_products(*connection);
    EXPECT_TRUE(sold.ok());
    for (const SoldProductRow& row : sold.value_or({})) answers.sold.push_back(row.asin);
    return answers;
  };
  const Answers first = fill_and_read(2, "B0FIRST");
  EXPECT_EQ(first.total.net_units.integer, 2);
  EXPECT_EQ(first.sold, std::vector<std::string>{"B0FIRST"});
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix);
  }
  const Answers second = fill_and_read(7, "B0SECOND");
  EXPECT_EQ(second.total.net_units.integer, 7);
  EXPECT_EQ(second.sold, std::vector<std::string>{"B0SECOND"});
}

}  // namespace
}  // namespace quorvex::server::db
