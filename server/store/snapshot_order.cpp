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
// in BsrSnapshot deletes the rows it displaces without firing the delete
// trigger (unless recursive triggers are on). A row displaced on the
// table's key has the new row's key in the copy, which the insert trigger
// puts in its place. A row displaced on its rowid (a writer that sets the
// rowid onto another snapshot's) has a key of its own: the before triggers
// note the key of the row at the rowid written, and the after triggers
// take out of the copy each noted key the table no longer holds. The
// notes of a write that replaced nothing (ignored, failed) name keys the
// table still holds, and the next write clears them.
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
// The note of the row a write may displace on its rowid (none when the
// rowid is new, or left for SQLite to choose: -1 then).
#define QUORVEX_NOTE_DISPLACED                                                        \
  " INSERT INTO BsrSnapshotByProductDisplaced SELECT factId, marketplace, asin, observedAt" \
  " FROM BsrSnapshot WHERE rowid = new.rowid;"
// The noted rows the table no longer holds, by their key in the copy.
#define QUORVEX_DISPLACED_FROM                                                             \
  " FROM BsrSnapshotByProductDisplaced d WHERE NOT EXISTS (SELECT 1 FROM BsrSnapshot b"    \
  " WHERE b.factId = d.factId AND b.marketplace = d.marketplace AND b.asin = d.asin"        \
  " AND b.observedAt = d.observedAt)"
#define QUORVEX_REMOVE_DISPLACED(table)                                                              \
  " DELETE FROM " table " WHERE (productMarketplace, productAsin, observedAt, factId, marketplace," \
  " asin) IN (SELECT UPPER(TRIM(d.marketplace)), UPPER(TRIM(d.asin)), d.observedAt, d.factId,"      \
  " d.marketplace, d.asin" QUORVEX_DISPLACED_FROM ");"
// Without a WHERE clause the delete would clear the table's page, and so
// write it, on every write.
#define QUORVEX_CLEAR_NOTES " DELETE FROM BsrSnapshotByProductDisplaced WHERE true;"
#define QUORVEX_DROP_DISPLACED(table) QUORVEX_REMOVE_DISPLACED(table) QUORVEX_CLEAR_NOTES
#define QUORVEX_LEAVE_DISPLACED_GONE(table)                                                            \
  QUORVEX_REMOVE_DISPLACED(table) " INSERT INTO " table " SELECT DISTINCT UPPER(TRIM(d.marketplace)),"  \
  " UPPER(TRIM(d.asin)), d.observedAt, NULL, d.factId, d.marketplace, d.asin, NULL"                    \
  QUORVEX_DISPLACED_FROM ";" QUORVEX_CLEAR_NOTES
#define QUORVEX_TRIGGERS(table, on_delete, on_displaced)                                                       \
  "CREATE TRIGGER BsrSnapshot_copyNoteInsert BEFORE INSERT ON BsrSnapshot BEGIN" QUORVEX_NOTE_DISPLACED " END;" \
  "CREATE TRIGGER BsrSnapshot_copyNoteUpdate BEFORE UPDATE ON BsrSnapshot WHEN new.rowid IS NOT old.rowid"     \
  " BEGIN" QUORVEX_NOTE_DISPLACED " END;"                                                                       \
  "CREATE TRIGGER BsrSnapshot_copyInsert AFTER INSERT ON BsrSnapshot BEGIN" on_displaced(table)                \
  QUORVEX_PUT(table, "new") " END;"                                                                              \
  "CREATE TRIGGER BsrSnapshot_copyDelete AFTER DELETE ON BsrSnapshot BEGIN" on_delete(table, "old") " END;"      \
  "CREATE TRIGGER BsrSnapshot_copyUpdate AFTER UPDATE ON BsrSnapshot BEGIN" on_delete(table, "old")              \
  on_displaced(table) QUORVEX_PUT(table, "new") " END;"

// The triggers' names, as a list for SQL.
#define QUORVEX_TRIGGER_NAMES                                                                      \
  "'BsrSnapshot_copyNoteInsert', 'BsrSnapshot_copyNoteUpdate', 'BsrSnapshot_copyInsert',"          \
  " 'BsrSnapshot_copyDelete', 'BsrSnapshot_copyUpdate'"
#define QUORVEX_DROP_TRIGGERS                                                                            \
  "DROP TRIGGER IF EXISTS BsrSnapshot_copyNoteInsert; DROP TRIGGER IF EXISTS BsrSnapshot_copyNoteUpdate;" \
  "DROP TRIGGER IF EXISTS BsrSnapshot_copyInsert; DROP TRIGGER IF EXISTS BsrSnapshot_copyDelete;"         \
  "DROP TRIGGER IF EXISTS BsrSnapshot_copyUpdate;"

constexpr const char* kBeginSql =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE BsrSnapshotByProductFill(productMarketplace, productAsin, observedAt, rank, factId,"
    " marketplace, asin, snapshotRow,"
    " PRIMARY KEY(productMarketplace, productAsin, observedAt, factId, marketplace, asin)) WITHOUT ROWID;"
    "CREATE INDEX BsrSnapshotByProduct_unusualKey ON BsrSnapshotByProductFill(marketplace, asin)"
    " WHERE marketplace GLOB '*[^ -~]*' OR asin GLOB '*[^ -~]*';"
    "CREATE INDEX BsrSnapshotByProductFill_gone ON BsrSnapshotByProductFill(snapshotRow)"
    " WHERE snapshotRow IS NULL;"
    "DROP TABLE IF EXISTS BsrSnapshotByProductDisplaced;"
    "CREATE TABLE BsrSnapshotByProductDisplaced(factId, marketplace, asin, observedAt);"
    QUORVEX_DROP_TRIGGERS
    QUORVEX_TRIGGERS("BsrSnapshotByProductFill", QUORVEX_LEAVE_GONE, QUORVEX_LEAVE_DISPLACED_GONE)
    "COMMIT;";

// The triggers become those of a whole copy, which delete outright, and
// the table takes its name. The keys left by deletes go first, in steps of
// their own (kGoneBatchSql), and again here for those left since.
constexpr const char* kFinishSql =
    "BEGIN IMMEDIATE;"
    QUORVEX_DROP_TRIGGERS
    "DELETE FROM BsrSnapshotByProductFill WHERE snapshotRow IS NULL;"
    "DROP INDEX IF EXISTS BsrSnapshotByProductFill_gone;"
    "ALTER TABLE BsrSnapshotByProductFill RENAME TO BsrSnapshotByProduct;"
    QUORVEX_TRIGGERS("BsrSnapshotByProduct", QUORVEX_REMOVE, QUORVEX_DROP_DISPLACED)
    "COMMIT;";

// The state of the copy: 2 whole, 1 filling, 0 none; -1 a copy without
// all of its five triggers or the table of their notes.
#define QUORVEX_STATE                                                                                             \
    "CASE WHEN (SELECT count(*) FROM main.sqlite_schema WHERE type = 'table'"                                     \
    " AND name IN ('BsrSnapshotByProduct', 'BsrSnapshotByProductFill')) = 0 THEN 0"                               \
    " WHEN (SELECT count(*) FROM main.sqlite_schema WHERE type = 'trigger' AND tbl_name = 'BsrSnapshot'"          \
    " AND name IN (" QUORVEX_TRIGGER_NAMES ")) != 5"                                                              \
    " OR (SELECT count(*) FROM main.sqlite_schema WHERE type = 'table'"                                           \
    " AND name = 'BsrSnapshotByProductDisplaced') = 0 THEN -1"                                                    \
    " WHEN (SELECT count(*) FROM main.sqlite_schema WHERE type = 'table' AND name = 'BsrSnapshotByProduct') > 0"  \
    " THEN 2 ELSE 1 END"
// 1 when both interim indexes are there with the definitions the interim
// version gave them (SQLite keeps the text from the index's name on as it
// was written, after "CREATE INDEX ").
#define QUORVEX_INTERIM_TRUSTED                                                                                  \
    "(SELECT count(*) FROM main.sqlite_schema WHERE type = 'index' AND tbl_name = 'BsrSnapshot' AND"              \
    " ((name = 'BsrSnapshot_product' AND sql = 'CREATE INDEX BsrSnapshot_product ON BsrSnapshot"                  \
    "(UPPER(TRIM(marketplace)),UPPER(TRIM(asin)),observedAt,rank,factId,marketplace,asin)')"                     \
    " OR (name = 'BsrSnapshot_unusualKey' AND sql = 'CREATE INDEX BsrSnapshot_unusualKey ON BsrSnapshot"          \
    "(marketplace,asin) WHERE marketplace GLOB ''*[^ -~]*'' OR asin GLOB ''*[^ -~]*'''))) = 2"
constexpr std::string_view kStateSql = "SELECT " QUORVEX_STATE;
// 2 the interim indexes, 1 the copy, 0 the table (source()).
constexpr std::string_view kSourceSql =
    "SELECT CASE WHEN " QUORVEX_INTERIM_TRUSTED " THEN 2 WHEN (" QUORVEX_STATE ") = 2 THEN 1 ELSE 0 END";
constexpr std::string_view kWholeSqlText = "SELECT (" QUORVEX_STATE ") = 2";

// The first step of discarding a copy without all of its triggers: none
// of them is left to write to it. Its rows go in steps (kDiscardRows),
// then the empty table.
constexpr const char* kDiscardBeginSql =
    "BEGIN IMMEDIATE;" QUORVEX_DROP_TRIGGERS "DROP TABLE IF EXISTS BsrSnapshotByProductDisplaced; COMMIT;";

#undef QUORVEX_DROP_TRIGGERS
#undef QUORVEX_TRIGGER_NAMES
#undef QUORVEX_INTERIM_TRUSTED
#undef QUORVEX_STATE
#undef QUORVEX_TRIGGERS
#undef QUORVEX_LEAVE_DISPLACED_GONE
#undef QUORVEX_DROP_DISPLACED
#undef QUORVEX_CLEAR_NOTES
#undef QUORVEX_REMOVE_DISPLACED
#undef QUORVEX_DISPLACED_FROM
#undef QUORVEX_NOTE_DISPLACED
#undef QUORVEX_LEAVE_GONE
#undef QUORVEX_REMOVE
#undef QUORVEX_PUT
#undef QUORVEX_VALUES_OF
#undef QUORVEX_KEY_OF
// clang-format on

// The statements that delete the rows of a copy some thousands at a time;
// each deletes no more once none is left.
#define QUORVEX_KEY_COLUMNS "productMarketplace, productAsin, observedAt, factId, marketplace, asin"
#define QUORVEX_DELETE_SOME(table, where)                                                              \
  "DELETE FROM " table " WHERE (" QUORVEX_KEY_COLUMNS ") IN (SELECT " QUORVEX_KEY_COLUMNS " FROM " table \
  where " LIMIT 8000)"
struct CopyRows {
  std::string_view table;
  const char* delete_some;
};
constexpr CopyRows kDiscardRows[] = {{kTable, QUORVEX_DELETE_SOME("BsrSnapshotByProduct", "")},
                                     {kFillingTable, QUORVEX_DELETE_SOME("BsrSnapshotByProductFill", "")}};
constexpr const char* kGoneRowsSql = QUORVEX_DELETE_SOME("BsrSnapshotByProductFill", " WHERE snapshotRow IS NULL");
#undef QUORVEX_DELETE_SOME
#undef QUORVEX_KEY_COLUMNS

constexpr const char* kDiscardEndSql =
    "BEGIN IMMEDIATE; DROP TABLE IF EXISTS BsrSnapshotByProduct; DROP TABLE IF EXISTS BsrSnapshotByProductFill;"
    " COMMIT;";

// Reads every page of the interim index by product under a read
// transaction only, so that its drop, which visits each page under the
// write lock, finds them in memory rather than on the disk.
constexpr const char* kReadReplacedIndexSql = "SELECT count(*) FROM BsrSnapshot INDEXED BY BsrSnapshot_product";

// The indexes an interim version kept in the copy's place.
constexpr const char* kDropReplacedIndexesSql =
    "BEGIN IMMEDIATE; DROP INDEX IF EXISTS BsrSnapshot_product; DROP INDEX IF EXISTS BsrSnapshot_unusualKey;"
    " COMMIT;";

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

// Runs `sql`, a statement that changes at most kBatchRows rows, each time
// in a transaction of its own followed by a pause, until it changes fewer.
Status in_steps(sqlite3* handle, const char* sql, const Pause& pause) {
  sqlite3_stmt* statement = nullptr;
  if (const int rc = sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr); rc != SQLITE_OK) {
    return sqlite_error(handle, rc);
  }
  Status status = ok_status();
  for (bool more = true; more && status;) {
    const Clock::time_point start = Clock::now();
    status = exec_statements(handle, "BEGIN IMMEDIATE");
    if (!status) break;
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
      status = sqlite_error(handle, rc);
      sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
      break;
    }
    more = sqlite3_changes64(handle) >= kBatchRows;
    status = exec_statements(handle, "COMMIT");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (status && more && !pause(std::max(took, kLeastPause))) status = Error{"stopped"};
  }
  sqlite3_finalize(statement);
  return status;
}

}  // namespace

const std::string_view kWholeSql = kWholeSqlText;

Result<State> state(sqlite3* handle) {
  Result<std::optional<std::int64_t>> now = first_integer(handle, kStateSql);
  if (!now) return std::move(now).take_error();
  switch (now->value_or(0)) {
    case 2: return State::whole;
    case 1: return State::filling;
    case 0: return State::absent;
    default: return State::untrusted;
  }
}

Result<Source> source(sqlite3* handle) {
  Result<std::optional<std::int64_t>> now = first_integer(handle, kSourceSql);
  if (!now) return std::move(now).take_error();
  switch (now->value_or(0)) {
    case 2: return Source::interim_index;
    case 1: return Source::copy;
    default: return Source::table;
  }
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

Status discard(sqlite3* handle, const Pause& pause) {
  if (Status begun = exec_statements(handle, kDiscardBeginSql); !begun) return begun;
  for (const CopyRows& rows : kDiscardRows) {
    Result<std::optional<std::int64_t>> there = first_integer(
        handle, "SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND name = ?1", rows.table);
    if (!there) return std::move(there).take_error();
    if (!*there) continue;
    if (Status emptied = in_steps(handle, rows.delete_some, pause); !emptied) return emptied;
  }
  return exec_statements(handle, kDiscardEndSql);
}

Status drop_replaced_indexes(sqlite3* handle) {
  Result<std::optional<std::int64_t>> secure = first_integer(handle, "PRAGMA secure_delete");
  if (!secure) return std::move(secure).take_error();
  // The pages of an index hold only copies of what the table holds: none
  // of them needs overwriting. Overwritten, as secure_delete does, each
  // page would go through the log under the write lock (seconds, and
  // hundreds of MB of log, on a long history).
  if (Status off = exec_statements(handle, "PRAGMA secure_delete=OFF"); !off) return off;
  (void)exec_statements(handle, kReadReplacedIndexSql);  // gone already, perhaps
  Status dropped = exec_statements(handle, kDropReplacedIndexesSql);
  const std::string restore = "PRAGMA secure_delete=" + std::to_string(secure->value_or(1));
  if (Status back = exec_statements(handle, restore.c_str()); !back && dropped) return back;
  return dropped;
}

Status fill(sqlite3* handle, const Pause& pause) {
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
  // The keys left by deletes are needed no more once every sorted row has
  // been copied; the finish takes only those left after this.
  if (filled) filled = in_steps(handle, kGoneRowsSql, pause);
  return filled;
}

Status finish(sqlite3* handle) { return exec_statements(handle, kFinishSql); }

}  // namespace quorvex::server::db::snapshot_order
