#pragma once
// Rows in the tables of what the server builds after start, as a
// history written by an earlier version holds them: a thousand rank
// snapshots of a hundred products and a sale with a cancellation and a
// return.

#include <string>
#include <string_view>

#include "server/store/background_indexes.h"
#include "server/store/snapshot_order.h"

namespace quorvex::server::testing {

// Takes a database the server has opened back to the schema of a version
// without what is built after start (server/store/background_indexes.h), nor
// the indexes by product an interim version built in the copy's place.
inline std::string undo_builds_after_start_sql() {
  std::string sql = "DROP INDEX IF EXISTS BsrSnapshot_product; DROP INDEX IF EXISTS BsrSnapshot_unusualKey;";
  for (std::string_view trigger : db::snapshot_order::kTriggers) {
    sql.append("DROP TRIGGER IF EXISTS ").append(trigger).append(";");
  }
  sql.append("DROP TABLE IF EXISTS ").append(db::snapshot_order::kTable).append(";");
  sql.append("DROP TABLE IF EXISTS ").append(db::snapshot_order::kFillingTable).append(";");
  for (const db::BackgroundIndex& index : db::kBackgroundIndexes) {
    sql.append("DROP INDEX IF EXISTS ").append(index.name).append(";");
  }
  return sql;
}

inline constexpr const char* kEarlierHistoryRows = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
SELECT 'f', 'US', 'B0' || printf('%08d', i % 100), printf('2024-%04d', i), i, 's', 'p' FROM n;
INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned, lastSeenAt, observedAt)
VALUES ('US', 'B0A', '2024-01-01', 2, 1, 1, 't', '2024-01-01T10:00:00Z');
)sql";

}  // namespace quorvex::server::testing
