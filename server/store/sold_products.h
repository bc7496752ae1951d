#pragma once
// The products with sold units in PlenkSalesDaily, as the momentum list
// takes them in: one row per product key (the ASIN and the marketplace, each
// trimmed of spaces and upper-cased as SQLite's TRIM and UPPER do), ordered
// by that key byte by byte, each carrying the raw texts of the product's
// first sold row (lowest rowid among rows with units beyond cancellations),
// which is the row a plain GROUP BY over those keys gives.
//
// Grouping the whole table on every request costs a scan that grows with the
// sales history. Instead the first rows are found key after key through the
// index on the product key (a few seeks a product), kept between calls, per
// database file, and brought up to date from the table's change mark: only
// the blocks of rowids written since are read again, and a product whose kept
// first row lay in such a block is looked up again by its key. Without the
// index the first rows are read in one pass over the table; without the
// change mark the plain statement runs on every call.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvex::server::db {

class Connection;

// One sold product's first row, its columns read strictly.
struct SoldProductRow {
  std::string asin;
  std::optional<std::string> marketplace;
  std::optional<std::string> title;
};

// The sold products in key order. A product whose first row cannot be read
// (an ASIN that is not text, a title that is not UTF-8 text) is left out, as
// a many-row read skips it; a statement that cannot be prepared gives no
// products; a failure of the database part-way is an error (db_rows.h),
// never some of the products. Reads in the caller's transaction when it has
// one. Blocks; safe to call from several threads.
Result<std::vector<SoldProductRow>> read_sold_products(const db::Connection& connection);

}  // namespace quorvex::server::db
