#pragma once
// What only the store's own files use, and the tests through their support
// (tests/server/support/pool_probes.h): the pool's state. The routes take
// turns on the heavy lane through heavy_turn (server/store/db.h) and never
// look at the pool itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/async_slots.h"
#include "common/blocking.h"
#include "server/store/db.h"

struct sqlite3;

namespace quorvex::server::db {

struct IdleConnection {
  sqlite3* handle;
  std::chrono::steady_clock::time_point opened;
};

struct Pool {
  std::filesystem::path path;
  PoolOptions options;
  // Sets a new connection's page cache to its share (page_cache_share_kib).
  std::string cache_pragma;

  std::mutex mutex;
  std::condition_variable returned;  // an idle connection or a free slot appeared, or a hold ended
  std::condition_variable given_back;  // a connection handed out came back
  std::deque<IdleConnection> idle;
  std::size_t open = 0;  // idle plus handed out
  std::size_t waiting = 0;  // callers inside acquire_by, waiting
  // No connection is handed out before this (ConnectionHold).
  std::chrono::steady_clock::time_point held_until{};
  std::string last_open_error;
  int last_open_code = 0;  // SQLite's primary result code of the last failed open (SQLITE_OK: none)
  // Why the file is served read-only, when it is.
  std::optional<std::string> read_only;

  std::condition_variable maintenance_wake;
  bool stopping = false;
  std::thread maintenance;

  std::unique_ptr<BlockingPool> blocking;
  std::unique_ptr<AsyncSlots> heavy;

  // The pausable reads (PausableRead) and the keeper's request that they
  // step out (StepOutRequest), server/store/reader_holds.h.
  // `step_out_asked` is also read without the lock, at the reads'
  // boundaries.
  std::atomic<bool> step_out_asked = false;
  std::mutex step_out_mutex;
  std::condition_variable step_out_changed;  // asked or not, or a read stepped out
  std::size_t pausable = 0;         // registered reads
  std::size_t pausable_inside = 0;  // of those, inside a read transaction

  // Stops the maintenance thread, lets go of the blocking threads and
  // closes the idle connections.
  ~Pool();
};

// The database's path as the pool was given it.
const std::filesystem::path& database_path(const Pool& pool);

}  // namespace quorvex::server::db
