#include "server/store/sold_products.h"

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/sales_sums.h"

namespace quorvex::server::db {

namespace {

// The plain grouping, for a table without its change mark.
constexpr std::string_view kGroupedSql =
    "SELECT asin, marketplace, title FROM PlenkSalesDaily"
    " WHERE (units - cancelled) > 0"
    " GROUP BY UPPER(TRIM(asin)), UPPER(TRIM(marketplace))";

// The same groups with their keys and first rowids: with MIN(), the other
// columns come from the row holding the least rowid. One pass over the table
// (its own order is the cheapest to read whole), for a table without the
// index on the key.
constexpr std::string_view kFirstRowsSql =
    "SELECT UPPER(TRIM(asin)), UPPER(TRIM(marketplace)), MIN(rowid), asin, marketplace, title"
    " FROM PlenkSalesDaily NOT INDEXED WHERE (units - cancelled) > 0 GROUP BY 1, 2";

// ?1 first rowid, ?2 last rowid: the sold rows of a run of blocks.
constexpr std::string_view kBlockRowsSql =
    "SELECT UPPER(TRIM(asin)), UPPER(TRIM(marketplace)), rowid, asin, marketplace, title"
    " FROM PlenkSalesDaily WHERE rowid >= ?1 AND rowid <= ?2 AND (units - cancelled) > 0";

// ?1, ?2 a product key: its first sold row, through the index on the key.
constexpr std::string_view kProductFirstRowSql =
    "SELECT UPPER(TRIM(asin)), UPPER(TRIM(marketplace)), MIN(rowid), asin, marketplace, title"
    " FROM PlenkSalesDaily WHERE UPPER(TRIM(asin)) IS ?1 AND UPPER(TRIM(marketplace)) IS ?2"
    " AND (units - cancelled) > 0";

// The least sold product key; the next marketplace after ?2 within the ASIN
// key ?1; the least key of an ASIN after ?1. Each is one seek in the index.
#define QUORVEX_SOLD_KEYS                                                                        \
  "SELECT UPPER(TRIM(asin)), UPPER(TRIM(marketplace)) FROM PlenkSalesDaily WHERE (units - cancelled) > 0"
constexpr std::string_view kFirstKeySql =
    QUORVEX_SOLD_KEYS " ORDER BY UPPER(TRIM(asin)), UPPER(TRIM(marketplace)) LIMIT 1";
constexpr std::string_view kNextMarketplaceSql =
    QUORVEX_SOLD_KEYS " AND UPPER(TRIM(asin)) IS ?1 AND UPPER(TRIM(marketplace)) > ?2"
    " ORDER BY UPPER(TRIM(marketplace)) LIMIT 1";
constexpr std::string_view kNextAsinSql =
    QUORVEX_SOLD_KEYS " AND UPPER(TRIM(asin)) > ?1 ORDER BY UPPER(TRIM(asin)), UPPER(TRIM(marketplace)) LIMIT 1";
#undef QUORVEX_SOLD_KEYS

constexpr std::string_view kKeyIndexSql =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = 'PlenkSalesDaily_soldProduct'"
    " AND tbl_name = 'PlenkSalesDaily'";

// False also when the database failed: the plain reads that run without the
// index then meet the same failure and report it.
bool key_index_exists(const db::Connection& connection) {
  Result<std::optional<std::int64_t>> count = db::query_value<std::int64_t>(connection, kKeyIndexSql);
  return count && *count == 1;
}

// UPPER(TRIM(asin)), UPPER(TRIM(marketplace)); NULL (absent) for a NULL
// column, which groups apart from any text and orders before it.
using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;

struct FirstRow {
  std::int64_t rowid = 0;
  std::optional<SoldProductRow> row;  // absent: the row cannot be read
};

using FirstRows = std::map<Key, FirstRow>;  // std::string orders bytes as SQLite's BINARY does

struct KeptFile {
  std::string identity;  // of the database the rows were read from
  ChangeMark seen;
  FirstRows first_rows;
};

// Per database file name; another database at the same name (a new
// in-memory one, a file recreated) replaces what was kept for the last.
struct KeptFiles {
  std::mutex mutex;
  std::map<std::string, KeptFile> files;
};

KeptFiles& kept_files() {
  static KeptFiles files;
  return files;
}

// A key column's bytes as they are (UPPER gives text for any value but NULL).
std::optional<std::string> key_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

// A row of the statements above: key, rowid, then the product's columns.
std::pair<Key, FirstRow> read_first_row(sqlite3_stmt* statement) {
  std::pair<Key, FirstRow> out{{key_text(statement, 0), key_text(statement, 1)}, {}};
  out.second.rowid = sqlite3_column_int64(statement, 2);
  SoldProductRow row;
  if (db::read_column(statement, 3, row.asin) && db::read_column(statement, 4, row.marketplace) &&
      db::read_column(statement, 5, row.title)) {
    out.second.row = std::move(row);
  }
  return out;
}

// Calls `visit(key, first_row)` for each row of the bound `statement` (a
// NULL rowid is no row: MIN() over no rows), then resets it and clears its
// parameters; false when a step failed.
template <class Visit>
bool for_each_first_row(const db::Connection& connection, sqlite3_stmt* statement, Visit&& visit) {
  for (;;) {
    Result<bool> has_row = db::step(connection, statement);
    if (!has_row || !*has_row) {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      return bool(has_row);
    }
    if (sqlite3_column_type(statement, 2) == SQLITE_NULL) continue;
    auto [key, first] = read_first_row(statement);
    visit(std::move(key), std::move(first));
  }
}

// The same for `sql` with `params`; false also when it cannot be prepared.
template <class Visit, class... Params>
bool for_each_first_row(const db::Connection& connection, std::string_view sql, Visit&& visit,
                        const Params&... params) {
  Result<db::Statement> statement = db::Statement::prepare(connection, sql);
  if (!statement || !db::bind_all(statement->handle(), params...)) return false;
  return for_each_first_row(connection, statement->handle(), visit);
}

std::optional<FirstRows> read_all_first_rows(const db::Connection& connection) {
  FirstRows rows;
  const bool read = for_each_first_row(connection, kFirstRowsSql, [&rows](Key&& key, FirstRow&& first) {
    rows.insert_or_assign(std::move(key), std::move(first));
  });
  if (!read) return std::nullopt;
  return rows;
}

// Binds a key part for `IS` (NULL as NULL) or, `after` set, as the bound
// that every value after it passes with `>`: any text is greater than any
// integer, so NULL's successors start after the least integer.
void bind_key_part(sqlite3_stmt* statement, int index, const std::optional<std::string>& part, bool after) {
  if (part) {
    sqlite3_bind_text(statement, index, part->data(), static_cast<int>(part->size()), SQLITE_TRANSIENT);
  } else if (after) {
    sqlite3_bind_int64(statement, index, INT64_MIN);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

// The key row of `statement` after binding, or nullopt (none, or a failed
// step, reported through `failed`).
std::optional<Key> next_key(const db::Connection& connection, sqlite3_stmt* statement, bool& failed) {
  Result<bool> has_row = db::step(connection, statement);
  std::optional<Key> key;
  if (!has_row) failed = true;
  else if (*has_row) key = Key{key_text(statement, 0), key_text(statement, 1)};
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return key;
}

// Every sold product's first row, key after key through the index: a few
// seeks a product, however long the sales history.
std::optional<FirstRows> seek_all_first_rows(const db::Connection& connection) {
  Result<db::Statement> first_key = db::Statement::prepare(connection, kFirstKeySql);
  Result<db::Statement> next_marketplace = db::Statement::prepare(connection, kNextMarketplaceSql);
  Result<db::Statement> next_asin = db::Statement::prepare(connection, kNextAsinSql);
  Result<db::Statement> first_row = db::Statement::prepare(connection, kProductFirstRowSql);
  if (!first_key || !next_marketplace || !next_asin || !first_row) return std::nullopt;
  FirstRows rows;
  const auto put = [&rows](Key&& key, FirstRow&& first) { rows.insert_or_assign(std::move(key), std::move(first)); };
  bool failed = false;
  for (std::optional<Key> key = next_key(connection, first_key->handle(), failed); key && !failed;) {
    bind_key_part(first_row->handle(), 1, key->first, false);
    bind_key_part(first_row->handle(), 2, key->second, false);
    if (!for_each_first_row(connection, first_row->handle(), put)) return std::nullopt;
    bind_key_part(next_marketplace->handle(), 1, key->first, false);
    bind_key_part(next_marketplace->handle(), 2, key->second, true);
    std::optional<Key> next = next_key(connection, next_marketplace->handle(), failed);
    if (!next && !failed) {
      bind_key_part(next_asin->handle(), 1, key->first, true);
      next = next_key(connection, next_asin->handle(), failed);
    }
    key = std::move(next);
  }
  if (failed) return std::nullopt;
  return rows;
}

// The blocks whose versions differ between the two marks (a block in only
// one of them counts).
std::set<std::int64_t> changed_blocks(const ChangeMark& seen, const ChangeMark& now) {
  std::set<std::int64_t> changed;
  for (const auto& [block, version] : seen) {
    auto found = now.find(block);
    if (found == now.end() || found->second != version) changed.insert(block);
  }
  for (const auto& [block, version] : now) {
    if (!seen.contains(block)) changed.insert(block);
  }
  return changed;
}

// Brings `kept` from the state of its mark to that of `now`; false when it
// cannot (it must then be read afresh). Only the changed blocks' sold rows
// are read: a product's first row is the earliest of them unless one of its
// rows in an unchanged block comes earlier. Those rows are as they were, so
// they all lie after its kept first row; only a product whose kept first row
// lay in a changed block and is now found nowhere at or before that rowid
// needs looking up again by its key.
bool update_first_rows(const db::Connection& connection, FirstRows& kept, const std::set<std::int64_t>& changed) {
  constexpr std::int64_t kLowest = INT64_MIN >> kChangeBlockShift;
  constexpr std::int64_t kHighest = INT64_MAX >> kChangeBlockShift;
  std::map<Key, std::int64_t> moved;  // key -> its kept first rowid
  for (auto it = kept.begin(); it != kept.end();) {
    if (changed.contains(it->second.rowid >> kChangeBlockShift)) {
      moved.emplace(it->first, it->second.rowid);
      it = kept.erase(it);
    } else {
      ++it;
    }
  }

  const auto take = [&kept](Key&& key, FirstRow&& first) {
    auto [found, inserted] = kept.try_emplace(std::move(key), std::move(first));
    if (!inserted && first.rowid < found->second.rowid) found->second = std::move(first);
  };
  for (auto block = changed.begin(); block != changed.end();) {
    // One statement for each run of consecutive blocks.
    const std::int64_t first_block = *block;
    std::int64_t last_block = first_block;
    for (++block; block != changed.end() && *block == last_block + 1; ++block) last_block = *block;
    if (first_block <= kLowest || last_block >= kHighest) return false;
    const std::int64_t first_rowid = first_block << kChangeBlockShift;
    const std::int64_t last_rowid = ((last_block + 1) << kChangeBlockShift) - 1;
    if (!for_each_first_row(connection, kBlockRowsSql, take, first_rowid, last_rowid)) return false;
  }

  std::vector<Key> lost;
  for (auto& [key, rowid] : moved) {
    auto found = kept.find(key);
    if (found != kept.end() && found->second.rowid <= rowid) continue;
    if (found != kept.end()) kept.erase(found);
    lost.push_back(key);
  }
  if (lost.empty()) return true;
  // Without the index each lookup would read the whole table.
  if (!key_index_exists(connection)) return false;
  Result<db::Statement> first_row = db::Statement::prepare(connection, kProductFirstRowSql);
  if (!first_row) return false;
  const auto put = [&kept](Key&& key, FirstRow&& first) { kept.insert_or_assign(std::move(key), std::move(first)); };
  for (const Key& key : lost) {
    bind_key_part(first_row->handle(), 1, key.first, false);
    bind_key_part(first_row->handle(), 2, key.second, false);
    if (!for_each_first_row(connection, first_row->handle(), put)) return false;
  }
  return true;
}

std::vector<SoldProductRow> rows_of(const FirstRows& first_rows) {
  std::vector<SoldProductRow> out;
  out.reserve(first_rows.size());
  for (const auto& [key, first] : first_rows) {
    if (first.row) out.push_back(*first.row);
  }
  return out;
}

Result<std::vector<SoldProductRow>> grouped_rows(const db::Connection& connection) {
  auto rows = db::query_rows<std::string, std::optional<std::string>, std::optional<std::string>>(connection,
                                                                                                 kGroupedSql);
  if (!rows) return std::move(rows).take_error();
  std::vector<SoldProductRow> out;
  for (auto& [asin, marketplace, title] : *rows) {
    out.push_back({std::move(asin), std::move(marketplace), std::move(title)});
  }
  return out;
}

}  // namespace

Result<std::vector<SoldProductRow>> read_sold_products(const db::Connection& connection) {
  // The mark and the rows it vouches for come from one snapshot: the
  // caller's read transaction, or one of its own.
  std::optional<db::Transaction> snapshot;
  if (!db::in_transaction(connection)) {
    Result<db::Transaction> begun = db::Transaction::begin(connection);
    if (!begun) return grouped_rows(connection);
    snapshot.emplace(std::move(begun).value());
  }
  const Result<std::optional<ChangeMark>> read_mark = sales_change_mark(connection);
  if (!read_mark) return read_mark.error();
  const std::optional<ChangeMark>& mark = *read_mark;
  std::optional<KeptKey> key;
  if (mark) {
    Result<std::optional<KeptKey>> read_key = kept_key(connection);
    if (!read_key) return std::move(read_key).take_error();
    key = std::move(*read_key);
  }
  KeptFiles& kept = kept_files();
  std::lock_guard lock(kept.mutex);
  if (!key) {
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    kept.files.erase(file ? file : "");
    return grouped_rows(connection);
  }
  auto [entry, created] = kept.files.try_emplace(std::move(key->file));
  KeptFile& state = entry->second;
  if (!created && state.identity != key->identity) {
    state = KeptFile{};
    created = true;
  }
  state.identity = std::move(key->identity);
  if (!created) {
    const std::set<std::int64_t> changed = changed_blocks(state.seen, *mark);
    if (changed.empty()) return rows_of(state.first_rows);
    if (update_first_rows(connection, state.first_rows, changed)) {
      state.seen = *mark;
      return rows_of(state.first_rows);
    }
  }
  std::optional<FirstRows> all =
      key_index_exists(connection) ? seek_all_first_rows(connection) : read_all_first_rows(connection);
  if (!all) {
    kept.files.erase(entry);
    return grouped_rows(connection);
  }
  state.first_rows = std::move(*all);
  state.seen = *mark;
  return rows_of(state.first_rows);
}

}  // namespace quorvex::server::db
