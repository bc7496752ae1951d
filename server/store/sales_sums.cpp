#include "server/store/sales_sums.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/time_util.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"

namespace quorvex::server::db {

namespace {

// The summed columns, each row's rowid first. The CASE is the routes' own,
// so SQLite computes each row's net units exactly as their statements do.
#define QUORVEX_SUMMED_COLUMNS                                                        \
  "rowid, CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END,"  \
  " cancelled, returned, royalty"

// The statements below without ORDER BY read an index in its own order;
// their rows are put back into table order here (sorting in SQL is several
// times slower).

// ?1 day: rowid, net units, cancelled, returned, royalty, gross sales.
constexpr std::string_view kDayRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS ", grossSales FROM PlenkSalesDaily WHERE saleDate = ?1";

// A table whose sums are kept between calls: its change mark (per block of
// rowids, rowid >> kBlockShift as the triggers compute it, a version) and
// the statements that read its summed values, each row's rowid first.
struct SummedTable {
  std::string_view name;
  std::string_view mark_sql;      // block, version
  std::string_view triggers_sql;  // how many of its change triggers exist
  std::int64_t trigger_count;
  // ?1 first rowid, ?2 first day, ?3 last day: through the index, any order.
  std::string_view range_rows_sql;
  // The same in table order, read from the table itself (a sum over most
  // rows is cheapest as one pass over the table).
  std::string_view tail_range_rows_sql;
  // ?1 first rowid: every row from there in table order (empty: no such
  // sum is asked for).
  std::string_view tail_rows_sql;
  // ?1 first day, ?2 last day: the least day of the summed rows in the
  // range; next_day_sql the same above ?1 (exclusive).
  std::string_view first_day_sql;
  std::string_view next_day_sql;
  int values;  // summed columns after the rowid
};

#define QUORVEX_CHANGE_TRIGGERS(table, change)                                                 \
  "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = '" table "'"       \
  " AND name IN ('" change "_insert', '" change "_replace', '" change "_update', '" change       \
  "_update_replace', '" change "_delete')"

// Net units, cancelled, returned and royalty of the sales rows.
constexpr SummedTable kSalesTable = {
    "PlenkSalesDaily",
    "SELECT block, version FROM PlenkSalesDailyChange",
    QUORVEX_CHANGE_TRIGGERS("PlenkSalesDaily", "PlenkSalesDailyChange"),
    5,
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily"
    " WHERE rowid >= ?1 AND saleDate >= ?2 AND saleDate <= ?3",
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily NOT INDEXED"
    " WHERE rowid >= ?1 AND saleDate >= ?2 AND saleDate <= ?3 ORDER BY rowid",
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily NOT INDEXED"
    " WHERE rowid >= ?1 ORDER BY rowid",
    "SELECT MIN(saleDate) FROM PlenkSalesDaily WHERE saleDate >= ?1 AND saleDate <= ?2",
    "SELECT MIN(saleDate) FROM PlenkSalesDaily WHERE saleDate > ?1 AND saleDate <= ?2",
    4,
};

// The campaigns' cost of all profiles.
constexpr SummedTable kCampaignCostTable = {
    "Metric",
    "SELECT block, version FROM MetricChange",
    QUORVEX_CHANGE_TRIGGERS("Metric", "MetricChange"),
    5,
    "SELECT rowid, cost FROM Metric"
    " WHERE rowid >= ?1 AND kind = 'campaign' AND date >= ?2 AND date <= ?3",
    "SELECT rowid, cost FROM Metric NOT INDEXED"
    " WHERE rowid >= ?1 AND kind = 'campaign' AND date >= ?2 AND date <= ?3 ORDER BY rowid",
    "",
    "SELECT MIN(date) FROM Metric WHERE kind = 'campaign' AND date >= ?1 AND date <= ?2",
    "SELECT MIN(date) FROM Metric WHERE kind = 'campaign' AND date > ?1 AND date <= ?2",
    1,
};

#undef QUORVEX_CHANGE_TRIGGERS
#undef QUORVEX_SUMMED_COLUMNS

// Ranges of at most this many days may be read through the index and
// sorted back into table order; wider ones (and ranges that are not two
// dates) are read from the table in its order, without holding the rows.
constexpr int kIndexedRangeDays = 62;

constexpr int kBlockShift = kChangeBlockShift;

// One value as SUM() takes it in: NULL values are skipped, integers are
// summed exactly, anything else (text or a blob after numeric affinity, a
// real) as a double.
struct SumInput {
  enum class Kind : std::uint8_t { kNull, kInteger, kReal };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;

  static SumInput read(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_NULL:
        return {};
      case SQLITE_INTEGER:
        return {Kind::kInteger, sqlite3_column_int64(statement, column), 0};
      case SQLITE_FLOAT:
        return {Kind::kReal, 0, sqlite3_column_double(statement, column)};
      default: {
        // Text or blob: SUM() sees it after numeric affinity, as an integer,
        // a real, or (not a number) a real 0 that makes the sum a double.
        sqlite3_value* value = sqlite3_value_dup(sqlite3_column_value(statement, column));
        if (value == nullptr) return {};
        SumInput input;
        const int type = sqlite3_value_numeric_type(value);
        if (type == SQLITE_INTEGER) {
          input = {Kind::kInteger, sqlite3_value_int64(value), 0};
        } else if (type != SQLITE_NULL) {
          input = {Kind::kReal, 0, sqlite3_value_double(value)};
        }
        sqlite3_value_free(value);
        return input;
      }
    }
  }
};

// One SUM() in progress, as SQLite 3.40's sumStep/sumFinalize keep it: the
// exact integer sum until it overflows, and beside it the double sum of
// every value in arrival order.
class SumFold {
 public:
  void add(const SumInput& input) {
    if (input.kind == SumInput::Kind::kNull) return;
    ++count_;
    if (input.kind == SumInput::Kind::kInteger) {
      real_ += static_cast<double>(input.integer);
      if (!approx_ && !overflow_ && __builtin_add_overflow(integer_, input.integer, &integer_)) {
        approx_ = overflow_ = true;
      }
    } else {
      real_ += input.real;
      approx_ = true;
    }
  }

  SumResult result() const {
    if (count_ == 0) return SumResult{};
    if (overflow_) return SumResult{SumResult::Kind::kFailed};
    if (approx_) return SumResult{SumResult::Kind::kReal, 0, real_};
    return SumResult{SumResult::Kind::kInteger, integer_};
  }

 private:
  double real_ = 0;
  std::int64_t integer_ = 0;
  std::int64_t count_ = 0;
  bool approx_ = false;
  bool overflow_ = false;
};

// One row of the statements above: its rowid and its summed values (for the
// sales rows net units, cancelled, returned, royalty, and gross sales where
// read; for the campaigns their cost).
struct SummedRow {
  std::int64_t rowid = 0;
  std::array<SumInput, 5> values;

  static SummedRow read(sqlite3_stmt* statement, int value_count) {
    SummedRow row;
    row.rowid = sqlite3_column_int64(statement, 0);
    for (int i = 0; i < value_count; ++i) row.values[i] = SumInput::read(statement, i + 1);
    return row;
  }
};

// The sums of one set of rows in progress, one per summed column.
struct RowFold {
  std::array<SumFold, 5> sums;

  void add(const SummedRow& row) {
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i].add(row.values[i]);
  }

  SalesSums sales() const {
    return SalesSums{sums[0].result(), sums[1].result(), sums[2].result(), sums[4].result(),
                     sums[3].result()};
  }
};

void sort_by_rowid(std::vector<SummedRow>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const SummedRow& a, const SummedRow& b) { return a.rowid < b.rowid; });
}

// Prepares `sql` and binds `params`; the error is SQLite's.
template <class... Params>
Result<db::Statement> prepare_bound(const db::Connection& connection, std::string_view sql,
                                    const Params&... params) {
  Result<db::Statement> statement = db::Statement::prepare(connection, sql);
  if (!statement) return statement;
  if (Status bound = db::bind_all(statement->handle(), params...); !bound) return bound.error();
  return statement;
}

// The reads below give none where the plain statement would fail for a
// reason of its own (an old table without `royalty`), and an error only for
// a failure of the database (db_rows.h), as a single-row read does.

// Every row of `sql` (a statement above), in the order the statement gives.
template <class... Params>
Result<std::optional<std::vector<SummedRow>>> read_rows(const db::Connection& connection, std::string_view sql,
                                                        int value_count, const Params&... params) {
  using Rows = std::vector<SummedRow>;
  Result<db::Statement> statement = prepare_bound(connection, sql, params...);
  if (!statement) return db::none_unless_the_database<Rows>(connection, std::move(statement).take_error());
  Rows rows;
  for (;;) {
    Result<bool> row = db::step(connection, statement->handle());
    if (!row) return db::none_unless_the_database<Rows>(connection, std::move(row).take_error());
    if (!*row) break;
    rows.push_back(SummedRow::read(statement->handle(), value_count));
  }
  return std::optional<Rows>(std::move(rows));
}

// The sums of the rows of `sql` in table order.
template <class... Params>
Result<std::optional<RowFold>> fold_rows(const db::Connection& connection, std::string_view sql,
                                         int value_count, const Params&... params) {
  Result<std::optional<std::vector<SummedRow>>> rows = read_rows(connection, sql, value_count, params...);
  if (!rows) return std::move(rows).take_error();
  if (!*rows) return std::optional<RowFold>();
  sort_by_rowid(**rows);
  RowFold fold;
  for (const SummedRow& row : **rows) fold.add(row);
  return std::optional<RowFold>(fold);
}

// ---- Sums kept between calls ----


// A fold of one range of days (or all rows) with its state after each block.
struct KeptFold {
  std::vector<std::pair<std::int64_t, RowFold>> after_block;  // ascending blocks
  ChangeMark seen;
  std::int64_t rows = 0;  // rows folded in all
};

// The folds of one table of one database, per range (absent: all rows).
// Few ranges are asked for (the mobile dashboard's day, periods and trend
// days, which move once a day): past kMaxRanges one other than the all-rows
// fold and the one just used goes.
struct KeptTable {
  std::string identity;  // of the database the folds were made on
  std::map<std::optional<DayRange>, KeptFold> ranges;
};

struct KeptFolds {
  std::mutex mutex;
  // Per database file and table. Another database at the same file name (a
  // new in-memory one, a file recreated) replaces the folds made on the last.
  std::map<std::pair<std::string, std::string_view>, KeptTable> files;
};
constexpr std::size_t kMaxRanges = 32;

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

// Whether `range` is two dates at most kIndexedRangeDays apart.
bool narrow(const DayRange& range) {
  const std::optional<date::year_month_day> first = parse_day(range.first);
  const std::optional<date::year_month_day> last = parse_day(range.last);
  if (!first || !last) return false;
  return (date::sys_days(*last) - date::sys_days(*first)).count() <= kIndexedRangeDays;
}

// Folds the rows from `from_block` on into `fold`, whose checkpoints before
// that block stay, and returns the state after all its rows (none as
// read_rows gives it; `fold` is then not to be kept).
Result<std::optional<RowFold>> refold(const db::Connection& connection, const SummedTable& table,
                       const std::optional<DayRange>& range, std::optional<std::int64_t> from_block,
                       std::optional<std::int64_t> last_block, KeptFold& fold) {
  RowFold state;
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
      state = RowFold{};
    }
  }
  std::optional<std::int64_t> block;
  std::int64_t rows = 0;
  auto add = [&](const SummedRow& row) {
    const std::int64_t row_block = row.rowid >> kBlockShift;
    if (block && *block != row_block) fold.after_block.emplace_back(*block, state);
    block = row_block;
    state.add(row);
    ++rows;
  };
  // A short range is read through the index, unless the table's blocks
  // to read again hold fewer rows than the range did last time (the usual
  // case when only the newest rows changed and the range is wide).
  bool by_index = range && narrow(*range);
  if (by_index && from_block && last_block && *last_block >= *from_block &&
      *last_block - *from_block < (INT64_MAX >> kBlockShift)) {
    by_index = fold.rows < ((*last_block - *from_block + 1) << kBlockShift);
  }
  if (by_index) {
    Result<std::optional<std::vector<SummedRow>>> read =
        read_rows(connection, table.range_rows_sql, table.values, first_rowid, range->first, range->last);
    if (!read) return std::move(read).take_error();
    if (!*read) return std::optional<RowFold>();
    sort_by_rowid(**read);
    for (const SummedRow& row : **read) add(row);
  } else {
    Result<db::Statement> statement =
        range ? prepare_bound(connection, table.tail_range_rows_sql, first_rowid, range->first, range->last)
              : prepare_bound(connection, table.tail_rows_sql, first_rowid);
    if (!statement) return db::none_unless_the_database<RowFold>(connection, std::move(statement).take_error());
    for (;;) {
      Result<bool> row = db::step(connection, statement->handle());
      if (!row) return db::none_unless_the_database<RowFold>(connection, std::move(row).take_error());
      if (!*row) break;
      add(SummedRow::read(statement->handle(), table.values));
    }
  }
  if (block) fold.after_block.emplace_back(*block, state);
  // Rows before the first refolded block are not counted again: an estimate
  // of the range's size for the next choice above, not an exact count.
  fold.rows = from_block ? std::max(fold.rows, rows) : rows;
  return std::optional<RowFold>(state);
}

// The change mark of `table`, or none when its triggers are not all there
// (then nothing can be kept); an error when the database failed. Read
// inside the caller's snapshot.
Result<std::optional<ChangeMark>> read_change_mark(const db::Connection& connection, const SummedTable& table) {
  Result<std::optional<std::int64_t>> triggers = db::query_value<std::int64_t>(connection, table.triggers_sql);
  if (!triggers) return std::move(triggers).take_error();
  if (*triggers != table.trigger_count) return std::optional<ChangeMark>();
  // A mark read in part would vouch for blocks it never saw: query_rows
  // gives none of it then.
  auto rows = db::query_rows<std::int64_t, std::int64_t>(connection, table.mark_sql);
  if (!rows) return std::move(rows).take_error();
  ChangeMark mark;
  for (auto& [block, version] : *rows) mark.emplace(block, version);
  return std::optional<ChangeMark>(std::move(mark));
}

// The sums of `table` over `range` (absent: all rows) as of `mark`, kept
// between calls and brought up to date from the first changed block; folded
// afresh without a mark. None and errors as read_rows gives them. Call
// inside one snapshot with the mark's read.
Result<std::optional<RowFold>> kept_fold(const db::Connection& connection, const SummedTable& table,
                                         const std::optional<DayRange>& range,
                                         const std::optional<ChangeMark>& mark) {
  std::optional<KeptKey> key;
  if (mark) {
    Result<std::optional<KeptKey>> read = kept_key(connection);
    if (!read) return std::move(read).take_error();
    key = std::move(*read);
  }
  if (!key) {
    return range ? fold_rows(connection, table.range_rows_sql, table.values, INT64_MIN, range->first,
                             range->last)
                 : fold_rows(connection, table.tail_rows_sql, table.values, INT64_MIN);
  }
  KeptFolds& folds = kept_folds();
  std::lock_guard lock(folds.mutex);
  KeptTable& kept = folds.files[{std::move(key->file), table.name}];
  if (kept.identity != key->identity) {
    kept.ranges.clear();
    kept.identity = std::move(key->identity);
  }
  auto& ranges = kept.ranges;
  auto [entry, created] = ranges.try_emplace(range);
  KeptFold& fold = entry->second;
  std::optional<std::int64_t> from_block;
  if (!created) {
    from_block = first_changed_block(fold.seen, *mark);
    if (!from_block) {
      return std::optional<RowFold>(fold.after_block.empty() ? RowFold{} : fold.after_block.back().second);
    }
  }
  std::optional<std::int64_t> last_block;
  if (!mark->empty()) last_block = mark->rbegin()->first;
  Result<std::optional<RowFold>> sums = refold(connection, table, range, from_block, last_block, fold);
  if (!sums || !*sums) {
    ranges.erase(entry);
    return sums;
  }
  fold.seen = *mark;
  while (ranges.size() > kMaxRanges) {
    // Keep the all-rows fold and the range just used; drop another.
    auto victim = ranges.begin();
    while (victim != ranges.end() && (!victim->first || victim->first == range)) ++victim;
    if (victim == ranges.end()) break;
    ranges.erase(victim);
  }
  return sums;
}

// Whether any integer sum of a fold overflowed (the statement's step fails).
bool overflowed(const RowFold& fold) {
  for (const SumFold& sum : fold.sums) {
    if (sum.result().kind == SumResult::Kind::kFailed) return true;
  }
  return false;
}

// Per day of `table` with `first` <= day <= `last`, days ascending, as
// GROUP BY over the range gives them, from kept sums: each day is found by
// one index seek and summed as the range [day, day], which holds exactly the
// rows of that day (a day in a text range is text). `visit(day, fold)`
// returns false to stop. A read that fails for a reason of its own (a
// missing column) ends the list; one that fails for a reason of the database
// is the list's error.
template <class Visit>
Status for_each_kept_day(const db::Connection& connection, const SummedTable& table,
                         std::string_view first, std::string_view last, Visit&& visit) {
  Result<db::Transaction> snapshot = db::Transaction::begin(connection);
  if (!snapshot) {
    // Asked at once, while the failed call is still the connection's latest.
    if (db::last_error_was_the_database(connection)) return std::move(snapshot).take_error();
    return ok_status();
  }
  const Result<std::optional<ChangeMark>> mark = read_change_mark(connection, table);
  if (!mark) return mark.error();
  std::optional<std::string> day;
  for (;;) {
    // None (the statement cannot run) or NULL (no further day) ends the list.
    Result<std::optional<std::optional<std::string>>> next =
        day ? db::query_value<std::optional<std::string>>(connection, table.next_day_sql, *day, last)
            : db::query_value<std::optional<std::string>>(connection, table.first_day_sql, first, last);
    if (!next) return std::move(next).take_error();
    if (!*next || !**next) return ok_status();
    day = std::move(***next);
    Result<std::optional<RowFold>> fold = kept_fold(connection, table, DayRange{*day, *day}, *mark);
    if (!fold) return std::move(fold).take_error();
    if (!*fold || !visit(*day, **fold)) return ok_status();
  }
}

constexpr std::string_view kIdentitySql = "SELECT token FROM DatabaseIdentity WHERE id = 1";

}  // namespace

Result<std::optional<KeptKey>> kept_key(const db::Connection& connection) {
  Result<std::optional<std::optional<std::string>>> identity =
      db::query_value<std::optional<std::string>>(connection, kIdentitySql);
  if (!identity) return std::move(identity).take_error();
  if (!*identity || !**identity || (**identity)->empty()) return std::optional<KeptKey>();
  const char* file = sqlite3_db_filename(connection.handle(), "main");
  return std::optional<KeptKey>(KeptKey{file ? file : "", std::move(***identity)});
}

Result<std::optional<ChangeMark>> sales_change_mark(const db::Connection& connection) {
  return read_change_mark(connection, kSalesTable);
}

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

namespace {

// The sales sums of a fold read as read_rows reads.
Result<std::optional<SalesSums>> sales_of(Result<std::optional<RowFold>> fold) {
  if (!fold) return std::move(fold).take_error();
  if (!*fold) return std::optional<SalesSums>();
  return std::optional<SalesSums>((*fold)->sales());
}

}  // namespace

Result<std::optional<SalesSums>> day_sales_sums(const db::Connection& connection, std::string_view day) {
  return sales_of(fold_rows(connection, kDayRowsSql, 5, day));
}

Result<std::optional<SalesSums>> range_sales_sums(const db::Connection& connection, std::string_view first,
                                                  std::string_view last) {
  return sales_of(fold_rows(connection, kSalesTable.range_rows_sql, kSalesTable.values, INT64_MIN, first, last));
}

Result<std::vector<DaySums>> grouped_day_sums(const db::Connection& connection, std::string_view first,
                                              std::string_view last) {
  std::vector<DaySums> days;
  auto visit = [&days](const std::string& day, const RowFold& fold) {
    // An overflow fails the statement's step at the end of this day.
    if (overflowed(fold)) return false;
    days.push_back(DaySums{day, fold.sales()});
    return true;
  };
  if (Status read = for_each_kept_day(connection, kSalesTable, first, last, visit); !read) return read.error();
  return days;
}

namespace {

// kept_fold with the change mark of `table`, both read in one snapshot, so
// the kept blocks and the refolded ones never mix two states of the table.
Result<std::optional<RowFold>> kept_fold_in_snapshot(const db::Connection& connection, const SummedTable& table,
                                                     const std::optional<DayRange>& range) {
  Result<db::Transaction> snapshot = db::Transaction::begin(connection);
  if (!snapshot) return std::move(snapshot).take_error();
  Result<std::optional<ChangeMark>> mark = read_change_mark(connection, table);
  if (!mark) return std::move(mark).take_error();
  return kept_fold(connection, table, range, *mark);
}

}  // namespace

Result<std::optional<SalesSums>> kept_sales_sums(const db::Connection& connection,
                                                 const std::optional<DayRange>& range) {
  return sales_of(kept_fold_in_snapshot(connection, kSalesTable, range));
}

Result<std::optional<SumResult>> campaign_cost_sum(const db::Connection& connection, const DayRange& range) {
  Result<std::optional<RowFold>> fold = kept_fold_in_snapshot(connection, kCampaignCostTable, range);
  if (!fold) return std::move(fold).take_error();
  if (!*fold) return std::optional<SumResult>();
  return std::optional<SumResult>((*fold)->sums[0].result());
}

Result<std::vector<DayCost>> campaign_cost_by_day(const db::Connection& connection, std::string_view first,
                                                  std::string_view last) {
  std::vector<DayCost> days;
  auto visit = [&days](const std::string& day, const RowFold& fold) {
    days.push_back(DayCost{day, fold.sums[0].result()});
    return true;
  };
  if (Status read = for_each_kept_day(connection, kCampaignCostTable, first, last, visit); !read) {
    return read.error();
  }
  return days;
}

}  // namespace quorvex::server::db
