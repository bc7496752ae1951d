#pragma once
// Connections the store opens for itself, outside the pool (the builds
// after start, server/store/background_indexes.h; the log's keeper,
// server/store/wal_keeper.h): a bare SQLite handle, with none of the pool's
// Connection around it, and the statements run on it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"

struct sqlite3;

namespace quorvex::server::db {

struct CloseOwnConnection {
  void operator()(sqlite3* handle) const noexcept;
};

// A connection of the store's own; closed when it goes.
using OwnConnection = std::unique_ptr<sqlite3, CloseOwnConnection>;

// Opens the database at `path`, which the server has opened already
// (init_pool: never created here), for reading and writing by one thread at
// a time, and runs the statements of `settings` on it. Like the pool's
// connections it cuts the write-ahead log back to kJournalSizeLimitBytes
// (server/store/wal_keeper.h) whenever it starts the log over. The error
// gives SQLite's message.
Result<OwnConnection> open_own_connection(const std::filesystem::path& path, const char* settings = "");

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
