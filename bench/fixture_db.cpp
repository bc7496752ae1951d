#include "bench/fixture_db.h"

#include <chrono>
#include <cstdio>

#include "common/time_util.h"
#include "server/store/background_indexes.h"
#include "server/store/db.h"
#include "server/store/snapshot_order.h"

namespace quorvex::bench::fixture {

Status open_for_filling(Database& db, const std::filesystem::path& db_path) {
  std::filesystem::create_directories(db_path.parent_path());
  if (sqlite3_open(db_path.c_str(), &db.handle) != SQLITE_OK) return db.fail();
  // The page cache holds the indexes being filled; a lost fill is written
  // again, so nothing waits for the disk.
  if (sqlite3_exec(db.handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.handle, server::db::kSchemaBatch, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db.fail();
  }
  return ok_status();
}

Status prepare(const Database& db, Prepared& statement, std::string_view sql) {
  if (sqlite3_prepare_v2(db.handle, sql.data(), static_cast<int>(sql.size()), &statement.handle, nullptr) !=
      SQLITE_OK) {
    return db.fail();
  }
  return ok_status();
}

Status exec(const Database& db, const std::string& sql) {
  if (sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return db.fail();
  return ok_status();
}

Status step(const Database& db, Prepared& statement) {
  const int rc = sqlite3_step(statement.handle);
  sqlite3_reset(statement.handle);
  if (rc != SQLITE_DONE) return db.fail();
  return ok_status();
}

Status commit_and_finish(const Database& db) {
  if (sqlite3_exec(db.handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return db.fail();
  for (const char* statement : server::db::kServerSchemaStatements) {
    if (sqlite3_exec(db.handle, statement, nullptr, nullptr, nullptr) != SQLITE_OK) return db.fail();
  }
  for (const server::db::BackgroundIndex& index : server::db::kBackgroundIndexes) {
    if (sqlite3_exec(db.handle, index.sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db.fail();
  }
  // The snapshots' copy in product order, filled as the server fills it but
  // without its pauses: nobody else writes.
  if (sqlite3_exec(db.handle, "PRAGMA temp_store=FILE", nullptr, nullptr, nullptr) != SQLITE_OK) return db.fail();
  Status copied = server::db::snapshot_order::begin(db.handle);
  if (copied) copied = server::db::snapshot_order::fill(db.handle, [](std::chrono::milliseconds) { return true; });
  if (copied) copied = server::db::snapshot_order::finish(db.handle);
  if (!copied) return copied;
  if (sqlite3_exec(db.handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db.fail();
  }
  return ok_status();
}

std::string asin_of(std::size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "B0%08zu", index % 100'000'000);
  return text;
}

std::vector<std::string> days_ending(std::string_view last_day, std::size_t count) {
  std::optional<date::year_month_day> last = parse_day(last_day);
  std::vector<std::string> days;
  if (!last) return days;
  for (std::size_t i = 0; i < count; ++i) {
    days.push_back(format_day(
        date::year_month_day(date::sys_days(*last) - date::days(static_cast<int>(count - 1 - i)))));
  }
  return days;
}

const char* const kInsertSaleSql =
    "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned,"
    " grossSales, royalties, productType, title, lastSeenAt, royalty, observedAt)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

Status insert_sale(const Database& db, Prepared& sale, const char* marketplace, const std::string& asin,
                   const std::string& day, std::uint64_t r) {
  const std::int64_t units = 1 + static_cast<std::int64_t>(r % 4);
  const std::int64_t cancelled = r % 13 == 0 ? 1 : 0;
  const std::int64_t returned = r % 17 == 0 ? 1 : 0;
  const double royalty = static_cast<double>(r % 500) / 100.0;
  char observed[40];
  std::snprintf(observed, sizeof observed, "%sT%02u:%02u:%02uZ", day.c_str(), static_cast<unsigned>(r % 24),
                static_cast<unsigned>((r / 24) % 60), static_cast<unsigned>((r / 1440) % 60));
  sqlite3_stmt* s = sale.handle;
  sqlite3_bind_text(s, 1, marketplace, -1, SQLITE_STATIC);
  bind_text(s, 2, asin);
  bind_text(s, 3, day);
  sqlite3_bind_int64(s, 4, units);
  sqlite3_bind_int64(s, 5, cancelled);
  sqlite3_bind_int64(s, 6, returned);
  sqlite3_bind_double(s, 7, static_cast<double>(units) * 19.99);
  sqlite3_bind_double(s, 8, royalty);
  sqlite3_bind_text(s, 9, r % 3 == 0 ? "" : "Standard t-shirt", -1, SQLITE_STATIC);
  bind_text(s, 10, "Design " + asin);
  bind_text(s, 11, day);
  sqlite3_bind_double(s, 12, royalty);
  sqlite3_bind_text(s, 13, observed, -1, SQLITE_TRANSIENT);
  return step(db, sale);
}

}  // namespace quorvex::bench::fixture
