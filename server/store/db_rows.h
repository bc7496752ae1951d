#pragma once
// Statements, strict row reads and transactions over a pooled connection:
// the plumbing every database route uses.
//
// Columns are read by position with strict kinds: a 64-bit integer only from
// an SQLite integer, a double from a real or an integer, text only from valid
// UTF-8 text; NULL fails all three unless the column is read as std::optional.
// On top of that sit the two reading rules of the routes. In both, a failure
// of the database (a damaged page, an I/O error, a lock held past the busy
// wait, no memory, an interrupt: last_error_was_the_database), whether in
// preparing or in stepping, is the read's error, and the caller answers it
// as its failure, never as its default or as the rows read before it.
//  - query_row / query_value: a single-row read gives the row, or none
//    (nullopt) when there is no row, the row cannot be read as the columns
//    asked for, or the statement cannot be prepared, bound or run for a
//    reason of its own (a missing table or column); the caller replaces none
//    by its default. Many statements read one row made of many (a COUNT or
//    a SUM): a default in place of the database's failure would answer a
//    damaged table as an empty one.
//  - query_rows / for_each_row: in a many-row read a row that cannot be read
//    is skipped; a statement that cannot be prepared for a reason of its own
//    gives no rows; the database's failure is the read's error: the rows
//    read before it are not the whole.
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

// `error`, the text of a call on `connection` that has just failed, when it
// failed for a reason of the database (last_error_was_the_database); else
// none, which a single-row read gives as it gives "no row". Ask at once: the
// next call on the connection replaces what it tells.
template <class Row>
Result<std::optional<Row>> none_unless_the_database(const Connection& connection, Error error) {
  if (last_error_was_the_database(connection)) return error;
  return std::optional<Row>();
}

// The first row of `sql`, read strictly; none when the statement has no row,
// the row cannot be read, or the statement cannot be prepared, bound or run
// for a reason of its own; an error (SQLite's text) only when the database
// failed (see the header comment).
template <class... Columns, class... Params>
Result<std::optional<std::tuple<Columns...>>> query_row(const Connection& connection, std::string_view sql,
                                                        const Params&... params) {
  using Row = std::tuple<Columns...>;
  Result<Statement> statement = Statement::prepare(connection, sql);
  if (!statement) return none_unless_the_database<Row>(connection, std::move(statement).take_error());
  if (Status bound = bind_all(statement->handle(), params...); !bound) {
    return none_unless_the_database<Row>(connection, bound.error());
  }
  Result<bool> has_row = step(connection, statement->handle());
  if (!has_row) return none_unless_the_database<Row>(connection, std::move(has_row).take_error());
  if (!*has_row) return std::optional<Row>();
  return read_row<Columns...>(statement->handle());
}

// The single column of the first row of `sql` (see query_row).
template <class Column, class... Params>
Result<std::optional<Column>> query_value(const Connection& connection, std::string_view sql,
                                          const Params&... params) {
  Result<std::optional<std::tuple<Column>>> row = query_row<Column>(connection, sql, params...);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<Column>();
  return std::optional<Column>(std::get<0>(std::move(**row)));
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
