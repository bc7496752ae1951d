#pragma once
// The sums the sales routes report over PlenkSalesDaily (net units,
// cancelled, returned, gross sales, royalty) and the campaigns' cost over
// Metric, computed exactly as SQLite's SUM() computes them but without its
// full-table scans.
//
// SUM() adds integers exactly until they overflow and doubles one after the
// other, in the order the rows arrive; without an index that is table
// (rowid) order. A double sum therefore depends on the order, and so may
// its rounded cents. These functions read the same rows through the
// server's indexes, sorted back into rowid order, and fold them as SUM()
// does, so that every figure is bit for bit the one the plain statement
// gives. The all-time, period, day and cost sums are also kept between
// calls, per block of 4096 rowids, and refolded only from the first block the
// change mark (PlenkSalesDailyChange and MetricChange, kept by triggers) says
// was touched since.
//
// Every function reads on the caller's connection and blocks. The sums read
// as a single-row read does (server/store/db_rows.h): none where the plain
// statement fails for a reason of its own (an old table without `royalty`),
// and an error only for a failure of the database (a damaged page, a lock
// held past the busy wait, ...), which no caller may answer as zeros.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvex::server::db {

class Connection;

// The change mark of a table: per block of rowids (rowid >>
// kChangeBlockShift, as its triggers compute it), how often rows of that
// block were inserted, updated or deleted. Two reads that agree on a block
// saw the same rows in it.
using ChangeMark = std::map<std::int64_t, std::int64_t>;  // block -> version
inline constexpr int kChangeBlockShift = 12;

// What results kept between calls are kept under: the database's file name
// (empty for an in-memory or temporary database) and the random identity the
// server's schema stores in the database itself (DatabaseIdentity), or
// none when it has none (then nothing may be kept); an error when the
// database failed. The file name alone would let two in-memory databases, or
// a file recreated at the same path, be served one another's results when
// their change marks agree.
struct KeptKey {
  std::string file;
  std::string identity;
};
Result<std::optional<KeptKey>> kept_key(const Connection& connection);

// The change mark of PlenkSalesDaily, or none when its triggers are not all
// there (then no result over its rows can be kept); an error when the
// database failed. Read it inside the caller's snapshot, with the rows it is
// to vouch for.
Result<std::optional<ChangeMark>> sales_change_mark(const db::Connection& connection);

// What SUM(x) gives: NULL when no value was summed, an integer, a double once
// any value was not an integer, or a failure when integers overflowed.
struct SumResult {
  enum class Kind { kNull, kInteger, kReal, kFailed };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;

  // Strict reads of COALESCE(SUM(x), 0) as the row readers do them: an
  // integer only from an integer result (or 0 for NULL); a double from any
  // result but a failure.
  bool read(std::int64_t& out) const;
  bool read(double& out) const;
};

// The sums over one set of rows. Net units add each row's units less its
// cancellations where that difference is positive (the routes' CASE).
struct SalesSums {
  SumResult net_units;
  SumResult cancelled;
  SumResult returned;
  SumResult gross_sales;  // only filled by day_sales_sums
  SumResult royalty;
};

// The rows whose saleDate equals `day`.
Result<std::optional<SalesSums>> day_sales_sums(const db::Connection& connection, std::string_view day);

// The rows with `first` <= saleDate <= `last` (text comparison).
Result<std::optional<SalesSums>> range_sales_sums(const db::Connection& connection, std::string_view first,
                                                  std::string_view last);

// One sales day of a range and its sums (no gross sales).
struct DaySums {
  std::string day;
  SalesSums sums;
};

// Per saleDate with `first` <= saleDate <= `last`, days ascending, as
// GROUP BY saleDate gives them (within a text range every saleDate is text),
// and ending before a day whose integer sums overflow, as the statement's
// would. A statement that cannot be prepared ends the list; a failure of the
// database (db_rows.h) is an error, never a shorter list. Kept between calls
// as kept_sales_sums is.
Result<std::vector<DaySums>> grouped_day_sums(const db::Connection& connection, std::string_view first,
                                      std::string_view last);

// The sums over all rows (`range` absent) or over a range of days, kept
// between calls for the database file of `connection` and brought up to date
// from the change mark: only the rows from the first touched block of rowids
// on are read again. Without the change mark's triggers every call folds
// all rows afresh. Safe to call from several threads.
struct DayRange {
  std::string first;
  std::string last;
  auto operator<=>(const DayRange&) const = default;
};
Result<std::optional<SalesSums>> kept_sales_sums(const db::Connection& connection,
                                                 const std::optional<DayRange>& range);

// SUM(cost) over the Metric rows of kind 'campaign' with `range.first` <=
// date <= `range.last`, kept as kept_sales_sums is.
Result<std::optional<SumResult>> campaign_cost_sum(const db::Connection& connection, const DayRange& range);

// The same per date, dates ascending, as GROUP BY date gives them, failing
// as grouped_day_sums does.
struct DayCost {
  std::string day;
  SumResult cost;
};
Result<std::vector<DayCost>> campaign_cost_by_day(const db::Connection& connection, std::string_view first,
                                          std::string_view last);

}  // namespace quorvex::server::db
