#pragma once
// A large seller's history.sqlite, for measuring the routes on the shape a
// seller with years of history and a big catalog has. At scale 1:
// - 1,095 days ending on `last_day`; 50,000 designs listed as 77,000
//   products over 7 marketplaces (60% of them in the US), each in the
//   catalog listing;
// - 1,000,000 daily sales rows, skewed: a few products sell every day, most
//   rarely, and later days are busier;
// - 1,080,000 import facts: 400k sales, 200k royalties, 200k campaign and
//   100k search-term rows, 100k returns spread so that nearly every (date,
//   product) pair holds its own fact, a catalog fact per product, and 3,000
//   rank imports carrying the rank snapshots; 1% of them undone;
// - 850,000 ads metrics: 3 profiles of 60 campaigns a day, the rest keyword
//   rows; the campaigns' entities;
// - 50,000 outside ad records, 20,000 watched products with 30 daily rank
//   snapshots each, 100,000 price updates (5,000 pending), 30,000 deletions
//   (3,000 pending), 50,000 optimizer proposals (half pending), 20 rules
//   with 200,000 automation logs, 20,000 reviews, sync jobs, errors and
//   audits, and royalty settings with three thresholds.
// Scale N multiplies every count but the days. The long watched history
// (a third size, at scale 1) watches 30,000 products with a rank snapshot
// each every day for two years instead: about 22 million snapshots. The
// same options always give the same database.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvex::bench {

struct LargeSellerOptions {
  // Multiplies every count but the days (fractions give a small fixture).
  double scale = 1.0;
  // The last day of the history ("%Y-%m-%d"); the routes' windows end today.
  std::string last_day;
  // 30,000 watched products with two years of daily rank snapshots.
  bool long_watch = false;
};

// The rows of each table, in the order the tables were written.
using TableCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Creates `db_path` with the server's schema and fills it as described
// above in one transaction, then adds the server's indexes and change marks.
// The row count of every filled table, or SQLite's error text.
Result<TableCounts> write_large_seller_fixture(const std::filesystem::path& db_path,
                                               const LargeSellerOptions& options);

}  // namespace quorvex::bench
