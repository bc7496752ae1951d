#pragma once
// Rows in the tables of what the server builds after start, as a
// history written by an earlier version holds them: a thousand rank
// snapshots of a hundred products and a sale with a cancellation and a
// return; and the builds after start (server/store/background_indexes.h)
// run to their end, as a test waits for them.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/store/background_indexes.h"
#include "server/store/snapshot_order.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/support/waiting.h"

namespace quorvex::server::testing {

// The triggers on BsrSnapshot that keep the snapshots' copy, and the table
// of their notes, as the database holds them.
inline constexpr std::string_view kCopyTriggers[] = {"BsrSnapshot_copyNoteInsert", "BsrSnapshot_copyNoteUpdate",
                                                     "BsrSnapshot_copyInsert", "BsrSnapshot_copyDelete",
                                                     "BsrSnapshot_copyUpdate"};
inline constexpr std::string_view kCopyNotesTable = "BsrSnapshotByProductDisplaced";

// The indexes by product an interim version built in the copy's place, as
// it built them.
inline constexpr const char* kInterimIndexesSql =
    "CREATE INDEX IF NOT EXISTS BsrSnapshot_product ON BsrSnapshot"
    "(UPPER(TRIM(marketplace)),UPPER(TRIM(asin)),observedAt,rank,factId,marketplace,asin);"
    "CREATE INDEX IF NOT EXISTS BsrSnapshot_unusualKey ON BsrSnapshot(marketplace,asin) "
    "WHERE marketplace GLOB '*[^ -~]*' OR asin GLOB '*[^ -~]*';";

// Takes a database the server has opened back to the schema of a version
// without what is built after start (server/store/background_indexes.h), nor
// (unless kept) the indexes by product an interim version built in the
// copy's place.
inline std::string undo_builds_after_start_sql(bool keep_interim_indexes = false) {
  std::string sql = keep_interim_indexes
                        ? ""
                        : "DROP INDEX IF EXISTS BsrSnapshot_product; DROP INDEX IF EXISTS BsrSnapshot_unusualKey;";
  for (std::string_view trigger : kCopyTriggers) sql.append("DROP TRIGGER IF EXISTS ").append(trigger).append(";");
  sql.append("DROP TABLE IF EXISTS ").append(kCopyNotesTable).append(";");
  sql.append("DROP TABLE IF EXISTS ").append(db::snapshot_order::kTable).append(";");
  sql.append("DROP TABLE IF EXISTS ").append(db::snapshot_order::kFillingTable).append(";");
  for (const db::BackgroundIndex& index : db::kBackgroundIndexes) {
    sql.append("DROP INDEX IF EXISTS ").append(index.name).append(";");
  }
  return sql;
}

// Whether the database holds any part of the snapshots' copy: its tables
// or its triggers.
inline bool holds_copy(SqliteFile& file) {
  std::string names = "'BsrSnapshotByProduct', 'BsrSnapshotByProductFill', '" + std::string(kCopyNotesTable) + "'";
  for (std::string_view trigger : kCopyTriggers) names.append(", '").append(trigger).append("'");
  return file.text("SELECT count(*) FROM sqlite_schema WHERE name IN (" + names + ")") != "0";
}

// Whether everything built after start is there: the indexes, and either
// the copy whole with its triggers and no interim index, or the interim
// indexes kept as they were made and no part of a copy.
inline bool built_after_start(SqliteFile& file) {
  for (const db::BackgroundIndex& index : db::kBackgroundIndexes) {
    if (!file.text(std::string("SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = '") + index.name + "'")) {
      return false;
    }
  }
  if (db::snapshot_order::source(file.handle()).value() == db::snapshot_order::Source::interim_index) {
    return !holds_copy(file);
  }
  return file.text(std::string(db::snapshot_order::kWholeSql)) == "1" &&
         !file.text("SELECT 1 FROM sqlite_schema WHERE name IN ('BsrSnapshot_product', 'BsrSnapshot_unusualKey')");
}

// Builds what is built after start on `path` as the server does, and waits
// until all of it is there; throws when it is not within the event ceiling.
inline void build_after_start(const std::filesystem::path& path) {
  db::BackgroundIndexBuilds builds(path);
  builds.start();
  SqliteFile file(path);
  if (!quorvex::testing::wait_until([&] { return built_after_start(file); })) {
    throw std::runtime_error("the builds after start did not end");
  }
}

inline constexpr const char* kEarlierHistoryRows = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
SELECT 'f', 'US', 'B0' || printf('%08d', i % 100), printf('2024-%04d', i), i, 's', 'p' FROM n;
INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned, lastSeenAt, observedAt)
VALUES ('US', 'B0A', '2024-01-01', 2, 1, 1, 't', '2024-01-01T10:00:00Z');
)sql";

}  // namespace quorvex::server::testing
