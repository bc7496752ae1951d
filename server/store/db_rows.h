#pragma once
// Statements, strict row reads and transactions over a pooled connection:
// the plumbing every database route uses.
//
// Columns are read by position with strict kinds: a 64-bit integer only from
// an SQLite integer, a double from a real or an integer, text only from valid
// UTF-8 text; NULL fails all three unless the column is read as std::optional.
// On top of that sit the two reading rules of the routes:
//  - query_row / query_value: a single-row read that fails for any reason (no
//    row, a column of another kind, a statement that cannot be prepared)
//    gives an error, which the caller replaces by its default (value_or).
//  - query_rows / for_each_row: in a many-row read a row that cannot be read
//    is skipped; a statement that cannot be prepared for a reason of its own
//    (a missing table or column) gives no rows. A failure of the database
//    (a damaged page, an I/O error, a lock held past the busy wait, no
//    memory, an interrupt), whether in preparing or part-way through the
//    rows, is the read's error: the rows read before it are not the whole,
//    and the caller must not answer them as if they were.
//
// Every SQL text is a named constant next to the code reading its columns;
// parameters are positional (?1, ?2, ...) and bound in order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "server/store/db.h"

struct sqlite3_stmt;

namespace quorvex::server::db {

// A prepared statement; finalized when destroyed. Move-only.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Prepares `sql` (one statement) on `connection`; the error is SQLite's text.
  static Result<Statement> prepare(const Connection& connection, std::string_view sql);

  sqlite3_stmt* handle() const { return handle_; }

 private:
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  sqlite3_stmt* handle_ = nullptr;
};

// Binding one parameter (index counts from 1). Integers bind as 64-bit
// integers, floating-point as doubles, text as UTF-8 text (copied), nullopt
// and empty optionals as NULL.
Status bind_value(sqlite3_stmt* statement, int index, std::int64_t value);
Status bind_value(sqlite3_stmt* statement, int index, double value);
Status bind_value(sqlite3_stmt* statement, int index, std::string_view value);
Status bind_value(sqlite3_stmt* statement, int index, std::nullopt_t);

template <class T>
Status bind_value(sqlite3_stmt* statement, int index, const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return bind_value(statement, index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_value(statement, index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_value(statement, index, std::string_view(value));
  } else {
    // std::optional<U>
    if (!value) return bind_value(statement, index, std::nullopt);
    return bind_value(statement, index, *value);
  }
}

// Binds `params` to ?1, ?2, ... in order.
template <class... Params>
Status bind_all([[maybe_unused]] sqlite3_stmt* statement, const Params&... params) {
  Status result = ok_status();
  int index = 0;
  ((result.ok() ? (result = bind_value(statement, ++index, params), 0) : 0), ...);
  return result;
}

// Strict reads of column `index` (from 0) of the current row; false when the
// value is not of the kind asked for (see the header comment).
bool read_column(sqlite3_stmt* statement, int index, std::int64_t& out);
bool read_column(sqlite3_stmt* statement, int index, double& out);
bool read_column(sqlite3_stmt* statement, int index, std::string& out);
// Text without a copy: valid until the statement steps again or is reset,
// so only for rows read as they are stepped (for_each_row).
bool read_column(sqlite3_stmt* statement, int index, std::string_view& out);
bool column_is_null(sqlite3_stmt* statement, int index);

template <class T>
bool read_column(sqlite3_stmt* statement, int index, std::optional<T>& out) {
  if (column_is_null(statement, index)) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_column(statement, index, value)) return false;
  out = std::move(value);
  return true;
}

// Reads columns 0.. of the current row into a tuple; nullopt when any fails.
template <class... Columns>
std::optional<std::tuple<Columns...>> read_row(sqlite3_stmt* statement) {
  std::tuple<Columns...> row;
  bool ok = std::apply(
      [&](auto&... column) {
        int index = 0;
        return (read_column(statement, index++, column) && ...);
      },
      row);
  if (!ok) return std::nullopt;
  return row;
}

// True when the latest failed call on `connection` failed for a reason of the
// database rather than of the statement's values: another connection held a
// lock past the busy wait, the file is read-only, the disk is full, an I/O
// error, a damaged, missing or unopenable file, no memory, an interrupt. Such
// a failure would fail every later statement alike, so a loop that files
// failures per item stops at it. A constraint, a value of the wrong kind or
// size, or a trigger's RAISE(ABORT) is the item's own (false).
bool last_error_was_the_database(const Connection& connection);

// Steps once: true for a row, false when done, the error text otherwise.
Result<bool> step(const Connection& connection, sqlite3_stmt* statement);

// The first row of `sql`, read strictly; an error when the statement cannot
// be prepared, bound or run, has no row, or the row cannot be read.
template <class... Columns, class... Params>
Result<std::tuple<Columns...>> query_row(const Connection& connection, std::string_view sql,
                                         const Params&... params) {
  Result<Statement> statement = Statement::prepare(connection, sql);
  if (!statement) return std::move(statement).take_error();
  if (Status bound = bind_all(statement->handle(), params...); !bound) return bound.error();
  Result<bool> has_row = step(connection, statement->handle());
  if (!has_row) return std::move(has_row).take_error();
  if (!*has_row) return Error{"query returned no rows"};
  std::optional<std::tuple<Columns...>> row = read_row<Columns...>(statement->handle());
  if (!row) return Error{"invalid column type"};
  return std::move(*row);
}

// The single column of the first row of `sql` (see query_row).
template <class Column, class... Params>
Result<Column> query_value(const Connection& connection, std::string_view sql,
                           const Params&... params) {
  Result<std::tuple<Column>> row = query_row<Column>(connection, sql, params...);
  if (!row) return std::move(row).take_error();
  return std::get<0>(std::move(*row));
}

// Calls `visit(std::tuple<Columns...>&&)` for every readable row of the
// prepared and bound `statement` as it is stepped, without holding the rows.
// An error (SQLite's text) when a step fails for a reason of the database
// (last_error_was_the_database): the rows visited until then are only part
// of the statement's. A step that fails for the statement's own reason (its
// table dropped since it was prepared, an integer overflow in a sum) ends
// the rows as the statement itself does.
template <class... Columns, class Visit>
[[nodiscard]] Status for_each_row(const Connection& connection, Statement& statement, Visit&& visit) {
  for (;;) {
    Result<bool> has_row = step(connection, statement.handle());
    if (!has_row) {
      if (last_error_was_the_database(connection)) return std::move(has_row).take_error();
      return ok_status();
    }
    if (!*has_row) return ok_status();
    if (auto row = read_row<Columns...>(statement.handle())) visit(std::move(*row));
  }
}

// The same for `sql` with `params`, by the rules of query_rows.
template <class... Columns, class Visit, class... Params>
[[nodiscard]] Status for_each_row(const Connection& connection, std::string_view sql, Visit&& visit,
                                  const Params&... params) {
  Result<Statement> statement = Statement::prepare(connection, sql);
  if (!statement) {
    if (last_error_was_the_database(connection)) return std::move(statement).take_error();
    return ok_status();
  }
  if (!bind_all(statement->handle(), params...)) return ok_status();
  return for_each_row<Columns...>(connection, *statement, visit);
}

// Every readable row of `sql` in the query's order. Rows that cannot be read
// are skipped; a statement that cannot be prepared (for a reason of its own)
// or bound gives an empty list; a failure of the database, in preparing or
// in any step, is an error (SQLite's text) and no rows (see for_each_row).
template <class... Columns, class... Params>
Result<std::vector<std::tuple<Columns...>>> query_rows(const Connection& connection, std::string_view sql,
                                                       const Params&... params) {
  std::vector<std::tuple<Columns...>> rows;
  Status read = for_each_row<Columns...>(
      connection, sql, [&rows](std::tuple<Columns...>&& row) { rows.push_back(std::move(row)); },
      params...);
  if (!read) return std::move(read).take_error();
  return rows;
}

// Rows changed by the latest completed statement on `connection`.
std::int64_t changes(const Connection& connection);

// The rowid of the latest successful INSERT on `connection`.
std::int64_t last_insert_rowid(const Connection& connection);

// Makes a prepared statement ready to run again: resets it and clears its
// parameters.
void reset(Statement& statement);

// Runs a prepared statement that returns no rows it matters to read (INSERT,
// UPDATE, DELETE) with `params`, after resetting it, so one statement can
// serve a loop of writes: the number of rows it changed, or SQLite's error
// text.
template <class... Params>
Result<std::int64_t> execute_prepared(const Connection& connection, Statement& statement,
                                      const Params&... params) {
  reset(statement);
  if (Status bound = bind_all(statement.handle(), params...); !bound) return bound.error();
  for (;;) {
    Result<bool> has_row = step(connection, statement.handle());
    if (!has_row) return std::move(has_row).take_error();
    if (!*has_row) break;
  }
  return changes(connection);
}

// As execute_prepared, preparing `sql` first.
template <class... Params>
Result<std::int64_t> execute(const Connection& connection, std::string_view sql,
                             const Params&... params) {
  Result<Statement> statement = Statement::prepare(connection, sql);
  if (!statement) return std::move(statement).take_error();
  return execute_prepared(connection, *statement, params...);
}

// True while `connection` is inside a transaction it began. Some failures
// end a transaction on their own (a trigger's RAISE(ROLLBACK), a full disk,
// an I/O error); a caller that goes on writing after one would be writing
// outside it.
bool in_transaction(const Connection& connection);


// A deferred transaction that is rolled back unless committed: every early
// return, error or exception leaves the database as it was.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // BEGIN DEFERRED on `connection`, which must outlive the transaction.
  static Result<Transaction> begin(const Connection& connection);

  // COMMIT. On failure the transaction is rolled back and the error returned.
  Status commit();

  // ROLLBACK now (the destructor does it too).
  void rollback();

 private:
  explicit Transaction(const Connection* connection) : connection_(connection) {}
  const Connection* connection_ = nullptr;  // null once committed or rolled back
};

}  // namespace quorvex::server::db
