#include "server/store/snapshot_order.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/store/own_connection.h"

namespace quorvex::server::db::snapshot_order {

namespace {

using Clock = std::chrono::steady_clock;

// The copy's key holds the whole key of BsrSnapshot, so that one snapshot
// is one row of the copy however it is written. Its columns take no type,
// so that each holds the value BsrSnapshot holds.
//
// Every trigger deletes a key before it inserts it: a statement's own
// conflict policy (INSERT OR IGNORE, UPDATE OR REPLACE) overrides those of
// the statements in its triggers, so theirs cannot be relied on. A replace
// in BsrSnapshot deletes its old row without firing the delete trigger
// (unless recursive triggers are on); the insert trigger then puts the new
// row in its place under the same key.
// clang-format off
#define QUORVEX_KEY_OF(row)                                                                           \
  "productMarketplace = UPPER(TRIM(" row ".marketplace)) AND productAsin = UPPER(TRIM(" row ".asin))" \
  " AND observedAt = " row ".observedAt AND factId = " row ".factId"                                  \
  " AND marketplace = " row ".marketplace AND asin = " row ".asin"
#define QUORVEX_VALUES_OF(row, rank, snapshot_row)                                   \
  "(UPPER(TRIM(" row ".marketplace)), UPPER(TRIM(" row ".asin)), " row ".observedAt, " \
  rank ", " row ".factId, " row ".marketplace, " row ".asin, " snapshot_row ")"
#define QUORVEX_REMOVE(table, row) " DELETE FROM " table " WHERE " QUORVEX_KEY_OF(row) ";"
#define QUORVEX_PUT(table, row) \
  QUORVEX_REMOVE(table, row) " INSERT INTO " table " VALUES" QUORVEX_VALUES_OF(row, row ".rank", row ".rowid") ";"
// While the copy fills, a snapshot deleted leaves its key behind with no
// row (snapshotRow NULL; no snapshot has a NULL rowid), so that the fill,
// which inserts only keys the copy lacks, does not bring back a row deleted
// since its sort. A snapshot inserted again takes its key back.
#define QUORVEX_LEAVE_GONE(table, row) \
  QUORVEX_REMOVE(table, row) " INSERT INTO " table " VALUES" QUORVEX_VALUES_OF(row, "NULL", "NULL") ";"
#define QUORVEX_TRIGGERS(table, on_delete)                                                                    \
  "CREATE TRIGGER BsrSnapshot_copyInsert AFTER INSERT ON BsrSnapshot BEGIN" QUORVEX_PUT(table, "new") " END;" \
  "CREATE TRIGGER BsrSnapshot_copyDelete AFTER DELETE ON BsrSnapshot BEGIN" on_delete(table, "old") " END;"   \
  "CREATE TRIGGER BsrSnapshot_copyUpdate AFTER UPDATE ON BsrSnapshot BEGIN" on_delete(table, "old")           \
  QUORVEX_PUT(table, "new") " END;"

constexpr const char* kBeginSql =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE BsrSnapshotByProductFill(productMarketplace, productAsin, observedAt, rank, factId,"
    " marketplace, asin, snapshotRow,"
    " PRIMARY KEY(productMarketplace, productAsin, observedAt, factId, marketplace, asin)) WITHOUT ROWID;"
    "CREATE INDEX BsrSnapshotByProduct_unusualKey ON BsrSnapshotByProductFill(marketplace, asin)"
    " WHERE marketplace GLOB '*[^ -~]*' OR asin GLOB '*[^ -~]*';"
    "CREATE INDEX BsrSnapshotByProductFill_gone ON BsrSnapshotByProductFill(snapshotRow)"
    " WHERE snapshotRow IS NULL;"
    QUORVEX_TRIGGERS("BsrSnapshotByProductFill", QUORVEX_LEAVE_GONE)
    "COMMIT;";

// The keys left by deletes go, and the triggers become those of a whole
// copy, which delete outright. The indexes dropped are those an earlier
// version kept in the copy's place.
constexpr const char* kFinishSql =
    "BEGIN IMMEDIATE;"
    "DROP TRIGGER IF EXISTS BsrSnapshot_copyInsert; DROP TRIGGER IF EXISTS BsrSnapshot_copyDelete;"
    "DROP TRIGGER IF EXISTS BsrSnapshot_copyUpdate;"
    "DELETE FROM BsrSnapshotByProductFill WHERE snapshotRow IS NULL;"
    "DROP INDEX IF EXISTS BsrSnapshotByProductFill_gone;"
    "ALTER TABLE BsrSnapshotByProductFill RENAME TO BsrSnapshotByProduct;"
    QUORVEX_TRIGGERS("BsrSnapshotByProduct", QUORVEX_REMOVE)
    "DROP INDEX IF EXISTS BsrSnapshot_product;"
    "DROP INDEX IF EXISTS BsrSnapshot_unusualKey;"
    "COMMIT;";

#undef QUORVEX_TRIGGERS
#undef QUORVEX_LEAVE_GONE
#undef QUORVEX_REMOVE
#undef QUORVEX_PUT
#undef QUORVEX_VALUES_OF
#undef QUORVEX_KEY_OF
// clang-format on

// The sort, into a database of the connection's own that SQLite deletes
// when it is detached. Its rowids are the order.
constexpr const char* kSortSql =
    "ATTACH DATABASE '' AS sorted;"
    "PRAGMA sorted.journal_mode=OFF; PRAGMA sorted.synchronous=OFF; PRAGMA sorted.cache_size=-16000;"
    // Two helper threads sort and merge runs beside the reading, each with
    // a buffer of the page cache's size: half the time of one thread.
    "PRAGMA threads=2;"
    "CREATE TABLE sorted.byProduct AS SELECT UPPER(TRIM(marketplace)) AS productMarketplace,"
    " UPPER(TRIM(asin)) AS productAsin, observedAt, rank, factId, marketplace, asin, rowid AS snapshotRow"
    " FROM main.BsrSnapshot ORDER BY 1, 2, 3, 5, 6, 7;";

// A row whose key the copy holds already, with a row or as deleted, is
// newer than the sort's.
constexpr const char* kBatchSql =
    "INSERT OR IGNORE INTO main.BsrSnapshotByProductFill SELECT s.productMarketplace, s.productAsin,"
    " s.observedAt, s.rank, s.factId, s.marketplace, s.asin, s.snapshotRow FROM sorted.byProduct s"
    " WHERE s.rowid > ?1 AND s.rowid <= ?2";

// Rows per fill transaction: some tens of milliseconds of the write lock.
constexpr std::int64_t kBatchRows = 8000;
// The least pause after a batch; otherwise as long as the batch took.
constexpr std::chrono::milliseconds kLeastPause{5};

constexpr std::string_view kTableCountSql =
    "SELECT count(*) FROM main.sqlite_schema WHERE type = 'table' AND name = ?1";

// Copies sorted rows (first, last] in one transaction.
Status copy_batch(sqlite3* handle, sqlite3_stmt* batch, std::int64_t first, std::int64_t last) {
  if (Status begun = exec_statements(handle, "BEGIN IMMEDIATE"); !begun) return begun;
  sqlite3_bind_int64(batch, 1, first);
  sqlite3_bind_int64(batch, 2, last);
  const int rc = sqlite3_step(batch);
  sqlite3_reset(batch);
  if (rc != SQLITE_DONE) {
    Error error = sqlite_error(handle, rc);
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  }
  return exec_statements(handle, "COMMIT");
}

}  // namespace

Result<State> state(sqlite3* handle) {
  Result<std::optional<std::int64_t>> whole = first_integer(handle, kTableCountSql, kTable);
  if (!whole) return std::move(whole).take_error();
  if (whole->value_or(0) > 0) return State::whole;
  Result<std::optional<std::int64_t>> filling = first_integer(handle, kTableCountSql, kFillingTable);
  if (!filling) return std::move(filling).take_error();
  return filling->value_or(0) > 0 ? State::filling : State::absent;
}

Status begin(sqlite3* handle) {
  Result<State> now = state(handle);
  if (!now) return std::move(now).take_error();
  if (*now != State::absent) return ok_status();
  Status begun = exec_statements(handle, kBeginSql);
  // Another server on the same file may have begun it first.
  if (!begun) {
    Result<State> after = state(handle);
    if (after && *after != State::absent) return ok_status();
  }
  return begun;
}

Status fill(sqlite3* handle, const std::function<bool(std::chrono::milliseconds)>& pause) {
  if (Status sorted = exec_statements(handle, kSortSql); !sorted) {
    sqlite3_exec(handle, "DETACH DATABASE sorted", nullptr, nullptr, nullptr);
    return sorted;
  }
  Status filled = [&]() -> Status {
    Result<std::optional<std::int64_t>> counted = first_integer(handle, "SELECT count(*) FROM sorted.byProduct");
    if (!counted) return std::move(counted).take_error();
    const std::int64_t rows = counted->value_or(0);
    sqlite3_stmt* batch = nullptr;
    if (const int rc = sqlite3_prepare_v2(handle, kBatchSql, -1, &batch, nullptr); rc != SQLITE_OK) {
      return sqlite_error(handle, rc);
    }
    Status status = ok_status();
    for (std::int64_t done = 0; done < rows && status;) {
      const Clock::time_point start = Clock::now();
      const std::int64_t last = std::min(done + kBatchRows, rows);
      status = copy_batch(handle, batch, done, last);
      done = last;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (status && !pause(std::max(took, kLeastPause))) status = Error{"stopped"};
    }
    sqlite3_finalize(batch);
    return status;
  }();
  sqlite3_exec(handle, "DETACH DATABASE sorted", nullptr, nullptr, nullptr);
  return filled;
}

Status finish(sqlite3* handle) { return exec_statements(handle, kFinishSql); }

}  // namespace quorvex::server::db::snapshot_order
