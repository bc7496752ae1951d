#pragma once
// Statements on a connection the store opens for itself, outside the pool
// (the builds after start, server/store/background_indexes.h): a bare SQLite
// handle, with none of the pool's Connection around it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

struct sqlite3;

namespace quorvex::server::db {

// SQLite's text for `rc`: the handle's own message when `rc` is its latest
// error, else the code's.
Error sqlite_error(sqlite3* handle, int rc);

// Runs the statements of `sql` one after another; on a failure, rolls back
// a transaction they left open and gives SQLite's message.
Status exec_statements(sqlite3* handle, const char* sql);

// The first column of the first row of `sql` (`text` bound to ?1 when not
// empty) as an integer; nullopt when there is no row.
Result<std::optional<std::int64_t>> first_integer(sqlite3* handle, std::string_view sql, std::string_view text = {});

}  // namespace quorvex::server::db
