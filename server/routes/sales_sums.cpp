#include "server/routes/sales_sums.h"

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

namespace quorvex::server::routes {

namespace {

// The summed columns, each row's rowid first. The CASE is the routes' own,
// so SQLite computes each row's net units exactly as their statements do.
#define QUORVEX_SUMMED_COLUMNS                                                        \
  "rowid, CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END,"  \
  " cancelled, returned, royalty"

// The statements below without ORDER BY read the saleDate index in its own
// order; their rows are put back into table order here (sorting in SQL is
// several times slower).

// ?1 day: rowid, net units, cancelled, returned, royalty, gross sales.
constexpr std::string_view kDayRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS ", grossSales FROM PlenkSalesDaily WHERE saleDate = ?1";

// ?1 first rowid, ?2 first day, ?3 last day: rowid, net units, cancelled,
// returned, royalty.
constexpr std::string_view kRangeRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily"
    " WHERE rowid >= ?1 AND saleDate >= ?2 AND saleDate <= ?3";

// ?1 first day, ?2 last day: as kRangeRowsSql, then saleDate, by day.
constexpr std::string_view kGroupedRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS ", saleDate FROM PlenkSalesDaily"
    " WHERE saleDate >= ?1 AND saleDate <= ?2 ORDER BY saleDate";

// ?1 first rowid: the rows from there in table order, read from the table
// itself (a sum over most rows is cheapest as one pass over the table).
constexpr std::string_view kTailRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily NOT INDEXED"
    " WHERE rowid >= ?1 ORDER BY rowid";

// ?1 first rowid, ?2 first day, ?3 last day: as kTailRowsSql, over a range
// of days too wide for the index to pay.
constexpr std::string_view kTailRangeRowsSql =
    "SELECT " QUORVEX_SUMMED_COLUMNS " FROM PlenkSalesDaily NOT INDEXED"
    " WHERE rowid >= ?1 AND saleDate >= ?2 AND saleDate <= ?3 ORDER BY rowid";

#undef QUORVEX_SUMMED_COLUMNS

// Ranges of at most this many days are read through the saleDate index and
// sorted back into table order; wider ones (and ranges that are not two
// dates) are read from the table in its order, without holding the rows.
constexpr int kIndexedRangeDays = 62;
// A refold that starts within this many blocks of the last marked one reads
// the table's tail rather than the range's index entries.
constexpr std::int64_t kShortTailBlocks = 8;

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

// One row of the statements above: its rowid and its summed values (net
// units, cancelled, returned, royalty, and gross sales where read).
struct SummedRow {
  std::int64_t rowid = 0;
  std::array<SumInput, 5> values;

  static SummedRow read(sqlite3_stmt* statement, bool with_gross) {
    SummedRow row;
    row.rowid = sqlite3_column_int64(statement, 0);
    for (int i = 0; i < (with_gross ? 5 : 4); ++i) row.values[i] = SumInput::read(statement, i + 1);
    return row;
  }
};

// The five sums in progress.
struct SalesFold {
  std::array<SumFold, 5> sums;  // net units, cancelled, returned, royalty, gross sales

  void add(const SummedRow& row) {
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i].add(row.values[i]);
  }

  SalesSums result() const {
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

// Every row of `sql` (a statement above), in the order the statement gives.
template <class... Params>
Result<std::vector<SummedRow>> read_rows(const db::Connection& connection, std::string_view sql,
                                         bool with_gross, const Params&... params) {
  Result<db::Statement> statement = prepare_bound(connection, sql, params...);
  if (!statement) return std::move(statement).take_error();
  std::vector<SummedRow> rows;
  for (;;) {
    Result<bool> row = db::step(connection, statement->handle());
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    rows.push_back(SummedRow::read(statement->handle(), with_gross));
  }
  return rows;
}

// The sums of the rows of `sql` in table order.
template <class... Params>
Result<SalesSums> fold_rows(const db::Connection& connection, std::string_view sql, bool with_gross,
                            const Params&... params) {
  Result<std::vector<SummedRow>> rows = read_rows(connection, sql, with_gross, params...);
  if (!rows) return std::move(rows).take_error();
  sort_by_rowid(*rows);
  SalesFold fold;
  for (const SummedRow& row : *rows) fold.add(row);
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
  // for (the mobile dashboard's five periods, which move once a day): past
  // kMaxRanges one other than the all-rows fold and the one just used goes.
  std::map<std::string, std::map<std::optional<DayRange>, KeptFold>> files;
};
constexpr std::size_t kMaxRanges = 8;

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
// that block stay, and returns the sums of all its rows.
Result<SalesSums> refold(const db::Connection& connection, const std::optional<DayRange>& range,
                         std::optional<std::int64_t> from_block, std::optional<std::int64_t> last_block,
                         KeptFold& fold) {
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
  std::optional<std::int64_t> block;
  auto add = [&](const SummedRow& row) {
    const std::int64_t row_block = row.rowid >> kBlockShift;
    if (block && *block != row_block) fold.after_block.emplace_back(*block, state);
    block = row_block;
    state.add(row);
  };
  // A short range is read through the index, unless only the table's last
  // few blocks are to be read again (the usual case: the day's rows change).
  const bool short_tail = from_block && last_block && *last_block - *from_block < kShortTailBlocks;
  if (range && !short_tail && narrow(*range)) {
    Result<std::vector<SummedRow>> rows =
        read_rows(connection, kRangeRowsSql, false, first_rowid, range->first, range->last);
    if (!rows) return std::move(rows).take_error();
    sort_by_rowid(*rows);
    for (const SummedRow& row : *rows) add(row);
  } else {
    Result<db::Statement> statement =
        range ? prepare_bound(connection, kTailRangeRowsSql, first_rowid, range->first, range->last)
              : prepare_bound(connection, kTailRowsSql, first_rowid);
    if (!statement) return std::move(statement).take_error();
    for (;;) {
      Result<bool> row = db::step(connection, statement->handle());
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      add(SummedRow::read(statement->handle(), false));
    }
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
  return fold_rows(connection, kRangeRowsSql, false, INT64_MIN, first, last);
}

std::vector<DaySums> grouped_day_sums(const db::Connection& connection, std::string_view first,
                                      std::string_view last) {
  std::vector<DaySums> days;
  Result<db::Statement> statement = prepare_bound(connection, kGroupedRowsSql, first, last);
  if (!statement) return days;
  sqlite3_stmt* handle = statement->handle();
  // Rows of one group share a saleDate value; a group that is not text is
  // read all the same (to keep the groups apart) and dropped at the end.
  struct Group {
    sqlite3_value* key = nullptr;
    std::vector<SummedRow> rows;
  };
  Group group;
  bool overflowed = false;
  auto close_group = [&] {
    if (group.key == nullptr) return;
    sort_by_rowid(group.rows);
    SalesFold fold;
    for (const SummedRow& row : group.rows) fold.add(row);
    SalesSums sums = fold.result();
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
    group.rows.push_back(SummedRow::read(handle, false));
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
    return range ? fold_rows(connection, kRangeRowsSql, false, INT64_MIN, range->first, range->last)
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
  std::optional<std::int64_t> last_block;
  if (!now.empty()) last_block = now.rbegin()->first;
  Result<SalesSums> sums = refold(connection, range, from_block, last_block, fold);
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
