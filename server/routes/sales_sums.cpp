#include "server/routes/sales_sums.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "server/store/db.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

// The summed columns, each row's rowid first. The CASE is the routes' own,
// so SQLite computes each row's net units exactly as their statements do.
#define QUORVEX_SUMMED_COLUMNS                                                        \
  "rowid, CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END,"  \
  " cancelled, returned, royalty"

// ?1 day: rowid, net units, cancelled, returned, royalty, gross sales.
constexpr std::string_view kDayRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS ", grossSales FROM PlenkSalesDaily"
    " WHERE saleDate = ?1 ORDER BY rowid";

// ?1 first day, ?2 last day: rowid, net units, cancelled, returned, royalty.
constexpr std::string_view kRangeRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily"
    " WHERE saleDate >= ?1 AND saleDate <= ?2 ORDER BY rowid";

// ?1 first day, ?2 last day: as kRangeRowsSql, then saleDate, by day and rowid.
constexpr std::string_view kGroupedRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS ", saleDate FROM PlenkSalesDaily"
    " WHERE saleDate >= ?1 AND saleDate <= ?2 ORDER BY saleDate, rowid";

// ?1 first rowid: the rows from there in table order, read from the table
// itself (a sum over most rows is cheapest as one pass over the table).
constexpr std::string_view kTailRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily NOT INDEXED"
    " WHERE rowid >= ?1 ORDER BY rowid";

// ?1 first rowid, ?2 first day, ?3 last day.
constexpr std::string_view kTailRangeRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily NOT INDEXED"
    " WHERE rowid >= ?1 AND saleDate >= ?2 AND saleDate <= ?3 ORDER BY rowid";

#undef QUORVEX_SUMMED_COLUMNS

// The change mark: per block of rowids (rowid >> kBlockShift, as the
// triggers compute it), how often rows in it changed.
constexpr int kBlockShift = 12;
constexpr std::string_view kChangeMarkSql = "SELECT block, version FROM PlenkSalesDailyChange";
constexpr std::string_view kChangeTriggersSql =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = 'PlenkSalesDaily'"
    " AND name IN ('PlenkSalesDailyChange_insert', 'PlenkSalesDailyChange_replace',"
    " 'PlenkSalesDailyChange_update', 'PlenkSalesDailyChange_update_replace',"
    " 'PlenkSalesDailyChange_delete')";
constexpr std::int64_t kChangeTriggerCount = 5;

// One SUM() in progress, as SQLite 3.40's sumStep/sumFinalize keep it: the
// exact integer sum until it overflows, and beside it the double sum of
// every value in arrival order.
class SumFold {
 public:
  void add(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_NULL:
        return;
      case SQLITE_INTEGER:
        add_integer(sqlite3_column_int64(statement, column));
        return;
      case SQLITE_FLOAT:
        add_real(sqlite3_column_double(statement, column));
        return;
      default: {
        // Text or blob: SUM() sees it after numeric affinity, as an integer,
        // a real, or (not a number) a real 0 that makes the sum a double.
        sqlite3_value* value = sqlite3_value_dup(sqlite3_column_value(statement, column));
        if (value == nullptr) return;
        const int type = sqlite3_value_numeric_type(value);
        if (type == SQLITE_INTEGER) {
          add_integer(sqlite3_value_int64(value));
        } else if (type != SQLITE_NULL) {
          add_real(sqlite3_value_double(value));
        }
        sqlite3_value_free(value);
      }
    }
  }

  SumResult result() const {
    if (count_ == 0) return SumResult{};
    if (overflow_) return SumResult{SumResult::Kind::kFailed};
    if (approx_) return SumResult{SumResult::Kind::kReal, 0, real_};
    return SumResult{SumResult::Kind::kInteger, integer_};
  }

 private:
  void add_integer(std::int64_t value) {
    ++count_;
    real_ += static_cast<double>(value);
    if (!approx_ && !overflow_ && __builtin_add_overflow(integer_, value, &integer_)) {
      approx_ = overflow_ = true;
    }
  }
  void add_real(double value) {
    ++count_;
    real_ += value;
    approx_ = true;
  }

  double real_ = 0;
  std::int64_t integer_ = 0;
  std::int64_t count_ = 0;
  bool approx_ = false;
  bool overflow_ = false;
};

// The five sums in progress.
struct SalesFold {
  SumFold net_units, cancelled, returned, royalty, gross_sales;

  // Adds a row of the statements above (columns 1 to 4, and gross sales at
  // 5 when `with_gross`).
  void add(sqlite3_stmt* statement, bool with_gross) {
    net_units.add(statement, 1);
    cancelled.add(statement, 2);
    returned.add(statement, 3);
    royalty.add(statement, 4);
    if (with_gross) gross_sales.add(statement, 5);
  }

  SalesSums result() const {
    return SalesSums{net_units.result(), cancelled.result(), returned.result(),
                     gross_sales.result(), royalty.result()};
  }
};

// Prepares `sql` and binds `params`; the error is SQLite's.
template <class... Params>
Result<db::Statement> prepare_bound(const db::Connection& connection, std::string_view sql,
                                    const Params&... params) {
  Result<db::Statement> statement = db::Statement::prepare(connection, sql);
  if (!statement) return statement;
  if (Status bound = db::bind_all(statement->handle(), params...); !bound) return bound.error();
  return statement;
}

template <class... Params>
Result<SalesSums> fold_rows(const db::Connection& connection, std::string_view sql, bool with_gross,
                            const Params&... params) {
  Result<db::Statement> statement = prepare_bound(connection, sql, params...);
  if (!statement) return std::move(statement).take_error();
  SalesFold fold;
  for (;;) {
    Result<bool> row = db::step(connection, statement->handle());
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    fold.add(statement->handle(), with_gross);
  }
  return fold.result();
}

// The bytes of a text or blob value.
std::string_view value_bytes(sqlite3_value* value) {
  const void* bytes = sqlite3_value_blob(value);
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// ---- Sums kept between calls ----

using ChangeMark = std::map<std::int64_t, std::int64_t>;  // block -> version

// A fold of all rows (or a range of days) with its state after each block.
struct KeptFold {
  std::vector<std::pair<std::int64_t, SalesFold>> after_block;  // ascending blocks
  ChangeMark seen;
};

struct KeptFolds {
  std::mutex mutex;
  // Per database file, per range (absent: all rows). Few ranges are asked
  // for (the day moves once a day): the oldest beyond kMaxRanges goes.
  std::map<std::string, std::map<std::optional<DayRange>, KeptFold>> files;
};
constexpr std::size_t kMaxRanges = 4;

KeptFolds& kept_folds() {
  static KeptFolds folds;
  return folds;
}

// The first block whose version differs between the two marks (a block
// present in only one counts), or nullopt when they agree.
std::optional<std::int64_t> first_changed_block(const ChangeMark& seen, const ChangeMark& now) {
  auto a = seen.begin();
  auto b = now.begin();
  while (a != seen.end() && b != now.end()) {
    if (a->first != b->first) return std::min(a->first, b->first);
    if (a->second != b->second) return a->first;
    ++a;
    ++b;
  }
  if (a != seen.end()) return a->first;
  if (b != now.end()) return b->first;
  return std::nullopt;
}

// Folds the rows from `from_block` on into `fold`, whose checkpoints before
// that block stay, and returns the sums of all its rows.
Result<SalesSums> refold(const db::Connection& connection, const std::optional<DayRange>& range,
                         std::optional<std::int64_t> from_block, KeptFold& fold) {
  SalesFold state;
  std::int64_t first_rowid = INT64_MIN;
  if (from_block) {
    while (!fold.after_block.empty() && fold.after_block.back().first >= *from_block) {
      fold.after_block.pop_back();
    }
    if (!fold.after_block.empty()) state = fold.after_block.back().second;
    // A block far out of range cannot be shifted back: fold everything.
    if (*from_block > (INT64_MIN >> kBlockShift) && *from_block < (INT64_MAX >> kBlockShift)) {
      first_rowid = *from_block << kBlockShift;
    } else {
      fold.after_block.clear();
      state = SalesFold{};
    }
  }
  Result<db::Statement> statement =
      range ? prepare_bound(connection, kTailRangeRowsSql, first_rowid, range->first, range->last)
            : prepare_bound(connection, kTailRowsSql, first_rowid);
  if (!statement) return std::move(statement).take_error();
  std::optional<std::int64_t> block;
  for (;;) {
    Result<bool> row = db::step(connection, statement->handle());
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    const std::int64_t row_block = sqlite3_column_int64(statement->handle(), 0) >> kBlockShift;
    if (block && *block != row_block) fold.after_block.emplace_back(*block, state);
    block = row_block;
    state.add(statement->handle(), false);
  }
  if (block) fold.after_block.emplace_back(*block, state);
  return state.result();
}

}  // namespace

bool SumResult::read(std::int64_t& out) const {
  if (kind != Kind::kInteger && kind != Kind::kNull) return false;
  out = kind == Kind::kNull ? 0 : integer;
  return true;
}

bool SumResult::read(double& out) const {
  if (kind == Kind::kFailed) return false;
  out = kind == Kind::kReal ? real : static_cast<double>(kind == Kind::kNull ? 0 : integer);
  return true;
}

Result<SalesSums> day_sales_sums(const db::Connection& connection, std::string_view day) {
  return fold_rows(connection, kDayRowsSql, true, day);
}

Result<SalesSums> range_sales_sums(const db::Connection& connection, std::string_view first,
                                   std::string_view last) {
  return fold_rows(connection, kRangeRowsSql, false, first, last);
}

std::vector<DaySums> grouped_day_sums(const db::Connection& connection, std::string_view first,
                                      std::string_view last) {
  std::vector<DaySums> days;
  Result<db::Statement> statement = prepare_bound(connection, kGroupedRowsSql, first, last);
  if (!statement) return days;
  sqlite3_stmt* handle = statement->handle();
  // Rows of one group share a saleDate value; a group that is not text is
  // folded all the same (to keep the groups apart) and dropped at the end.
  struct Group {
    sqlite3_value* key = nullptr;
    SalesFold fold;
  };
  Group group;
  bool overflowed = false;
  auto close_group = [&] {
    if (group.key == nullptr) return;
    SalesSums sums = group.fold.result();
    // An overflow fails the statement's step at the end of this group.
    for (const SumResult* sum : {&sums.net_units, &sums.cancelled, &sums.returned, &sums.royalty}) {
      if (sum->kind == SumResult::Kind::kFailed) overflowed = true;
    }
    if (!overflowed && sqlite3_value_type(group.key) == SQLITE_TEXT) {
      days.push_back(DaySums{std::string(value_bytes(group.key)), std::move(sums)});
    }
    sqlite3_value_free(group.key);
    group = Group{};
  };
  for (;;) {
    if (overflowed) break;
    Result<bool> row = db::step(connection, handle);
    if (!row || !*row) {
      if (row && !*row) close_group();
      break;
    }
    // saleDate has TEXT affinity: a value is text or a blob, and two are
    // one group when kind and bytes agree.
    sqlite3_value* key = sqlite3_column_value(handle, 5);
    if (group.key == nullptr || sqlite3_value_type(group.key) != sqlite3_value_type(key) ||
        value_bytes(group.key) != value_bytes(key)) {
      close_group();
      group.key = sqlite3_value_dup(key);
    }
    group.fold.add(handle, false);
  }
  if (group.key != nullptr) sqlite3_value_free(group.key);
  return days;
}

Result<SalesSums> kept_sales_sums(const db::Connection& connection,
                                  const std::optional<DayRange>& range) {
  // The change mark and the rows are read in one snapshot, so the kept
  // blocks and the refolded ones never mix two states of the table.
  Result<db::Transaction> snapshot = db::Transaction::begin(connection);
  if (!snapshot) return std::move(snapshot).take_error();

  const bool marked =
      db::query_value<std::int64_t>(connection, kChangeTriggersSql).value_or(0) == kChangeTriggerCount;
  if (!marked) {
    return range ? fold_rows(connection, kRangeRowsSql, false, range->first, range->last)
                 : fold_rows(connection, kTailRowsSql, false, INT64_MIN);
  }
  ChangeMark now;
  for (auto& [block, version] :
       db::query_rows<std::int64_t, std::int64_t>(connection, kChangeMarkSql)) {
    now.emplace(block, version);
  }

  const char* file = sqlite3_db_filename(connection.handle(), "main");
  KeptFolds& folds = kept_folds();
  std::lock_guard lock(folds.mutex);
  auto& ranges = folds.files[file ? file : ""];
  auto [entry, created] = ranges.try_emplace(range);
  KeptFold& fold = entry->second;
  std::optional<std::int64_t> from_block;
  if (!created) {
    from_block = first_changed_block(fold.seen, now);
    if (!from_block) {
      return fold.after_block.empty() ? SalesFold{}.result() : fold.after_block.back().second.result();
    }
  }
  Result<SalesSums> sums = refold(connection, range, from_block, fold);
  if (!sums) {
    ranges.erase(entry);
    return sums;
  }
  fold.seen = std::move(now);
  while (ranges.size() > kMaxRanges) {
    // Keep the all-rows fold and the range just used; drop another.
    auto victim = ranges.begin();
    while (victim != ranges.end() && (!victim->first || victim->first == range)) ++victim;
    if (victim == ranges.end()) break;
    ranges.erase(victim);
  }
  return sums;
}

}  // namespace quorvex::server::routes
