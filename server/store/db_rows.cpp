#include "server/store/db_rows.h"

#include <sqlite3.h>

#include "common/unicode.h"

namespace quorvex::server::db {
namespace {

Status bind_result(sqlite3_stmt* statement, int rc) {
  if (rc == SQLITE_OK) return ok_status();
  return Error{sqlite3_errmsg(sqlite3_db_handle(statement))};
}

}  // namespace

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(handle_); }

Result<Statement> Statement::prepare(const Connection& connection, std::string_view sql) {
  sqlite3_stmt* handle = nullptr;
  int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &handle,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(handle);
    return Error{sqlite3_errmsg(connection.handle())};
  }
  if (handle == nullptr) return Error{"empty statement"};
  return Statement(handle);
}

Status bind_value(sqlite3_stmt* statement, int index, std::int64_t value) {
  return bind_result(statement, sqlite3_bind_int64(statement, index, value));
}

Status bind_value(sqlite3_stmt* statement, int index, double value) {
  return bind_result(statement, sqlite3_bind_double(statement, index, value));
}

Status bind_value(sqlite3_stmt* statement, int index, std::string_view value) {
  return bind_result(statement, sqlite3_bind_text64(statement, index, value.data(), value.size(),
                                                    SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status bind_value(sqlite3_stmt* statement, int index, std::nullopt_t) {
  return bind_result(statement, sqlite3_bind_null(statement, index));
}

bool column_is_null(sqlite3_stmt* statement, int index) {
  return sqlite3_column_type(statement, index) == SQLITE_NULL;
}

bool read_column(sqlite3_stmt* statement, int index, std::int64_t& out) {
  if (index >= sqlite3_column_count(statement)) return false;
  if (sqlite3_column_type(statement, index) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(statement, index);
  return true;
}

bool read_column(sqlite3_stmt* statement, int index, double& out) {
  if (index >= sqlite3_column_count(statement)) return false;
  int type = sqlite3_column_type(statement, index);
  if (type == SQLITE_FLOAT) {
    out = sqlite3_column_double(statement, index);
    return true;
  }
  if (type == SQLITE_INTEGER) {
    out = static_cast<double>(sqlite3_column_int64(statement, index));
    return true;
  }
  return false;
}

bool read_column(sqlite3_stmt* statement, int index, std::string_view& out) {
  if (index >= sqlite3_column_count(statement)) return false;
  if (sqlite3_column_type(statement, index) != SQLITE_TEXT) return false;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
  if (!quorvex::is_valid_utf8(view)) return false;
  out = view;
  return true;
}

bool read_column(sqlite3_stmt* statement, int index, std::string& out) {
  std::string_view view;
  if (!read_column(statement, index, view)) return false;
  out.assign(view);
  return true;
}

Result<bool> step(const Connection& connection, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error{sqlite3_errmsg(connection.handle())};
}

void reset(Statement& statement) {
  sqlite3_reset(statement.handle());
  sqlite3_clear_bindings(statement.handle());
}

bool in_transaction(const Connection& connection) {
  return sqlite3_get_autocommit(connection.handle()) == 0;
}

bool last_error_was_the_database(const Connection& connection) {
  switch (sqlite3_errcode(connection.handle()) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_NOTADB:
    case SQLITE_PERM:
    case SQLITE_ABORT:
      return true;
    default:
      return false;
  }
}

std::int64_t changes(const Connection& connection) { return sqlite3_changes64(connection.handle()); }

std::int64_t last_insert_rowid(const Connection& connection) {
  return sqlite3_last_insert_rowid(connection.handle());
}

Transaction::~Transaction() { rollback(); }

Result<Transaction> Transaction::begin(const Connection& connection) {
  char* message = nullptr;
  if (sqlite3_exec(connection.handle(), "BEGIN DEFERRED", nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(connection.handle());
    sqlite3_free(message);
    return Error{text};
  }
  return Transaction(&connection);
}

Status Transaction::commit() {
  if (connection_ == nullptr) return Error{"transaction already finished"};
  char* message = nullptr;
  if (sqlite3_exec(connection_->handle(), "COMMIT", nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(connection_->handle());
    sqlite3_free(message);
    rollback();
    return Error{text};
  }
  connection_ = nullptr;
  return ok_status();
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  sqlite3* handle = connection_->handle();
  connection_ = nullptr;
  if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quorvex::server::db
