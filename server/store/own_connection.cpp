#include "server/store/own_connection.h"

#include <sqlite3.h>

#include <string>

#include "server/store/wal_keeper.h"

namespace quorvex::server::db {

void CloseOwnConnection::operator()(sqlite3* handle) const noexcept { sqlite3_close_v2(handle); }

Result<OwnConnection> open_own_connection(const std::filesystem::path& path, const char* settings) {
  static const std::string kLimit = "PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimitBytes);
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  OwnConnection connection(opened);
  if (rc != SQLITE_OK) return sqlite_error(opened, rc);
  if (Status set = exec_statements(opened, settings); !set) return set.error();
  if (Status set = exec_statements(opened, kLimit.c_str()); !set) return set.error();
  return connection;
}

Error sqlite_error(sqlite3* handle, int rc) {
  return Error{handle != nullptr && sqlite3_errcode(handle) == rc ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)};
}

Status exec_statements(sqlite3* handle, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  Error error{message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  return error;
}

Result<std::optional<std::int64_t>> first_integer(sqlite3* handle, std::string_view sql, std::string_view text) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc == SQLITE_OK && !text.empty()) {
    rc = sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  Result<std::optional<std::int64_t>> value =
      rc == SQLITE_ROW    ? Result<std::optional<std::int64_t>>(sqlite3_column_int64(statement, 0))
      : rc == SQLITE_DONE ? Result<std::optional<std::int64_t>>(std::nullopt)
                          : Result<std::optional<std::int64_t>>(sqlite_error(handle, rc));
  sqlite3_finalize(statement);
  return value;
}

}  // namespace quorvex::server::db
