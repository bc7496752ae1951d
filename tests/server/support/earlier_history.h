#pragma once
// Rows in the tables of every index the server builds after start, as a
// history written by an earlier version holds them: a thousand rank
// snapshots of a hundred products and a sale with a cancellation and a
// return.

namespace quorvex::server::testing {

inline constexpr const char* kEarlierHistoryRows = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
SELECT 'f', 'US', 'B0' || printf('%08d', i % 100), printf('2024-%04d', i), i, 's', 'p' FROM n;
INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned, lastSeenAt, observedAt)
VALUES ('US', 'B0A', '2024-01-01', 2, 1, 1, 't', '2024-01-01T10:00:00Z');
)sql";

}  // namespace quorvex::server::testing
