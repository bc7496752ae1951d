#include "server/store/background_indexes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/debug_text.h"
#include "common/logging.h"
#include "common/result.h"
#include "server/store/db.h"
#include "server/store/own_connection.h"
#include "server/store/snapshot_order.h"

namespace quorvex::server::db {

namespace {

using Clock = std::chrono::steady_clock;

// After the connection's usual settings. With temp_store=FILE SQLite sorts
// an index's entries in runs of the page cache's size written to temp files
// and merges them, where MEMORY sorts them all in memory (929 MB for 6.8M
// rank snapshots, 2.7 GB for 20M).
constexpr const char* kBuildPragmas = "PRAGMA temp_store=FILE; PRAGMA cache_size=-16000;";

constexpr const char* kIndexExistsSql = "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?1";

// Whether `sql` (with `text` for ?1, if given) gives a row; the error when
// it cannot run.
Result<bool> has_row(sqlite3* handle, std::string_view sql, std::string_view text = {}) {
  Result<std::optional<std::int64_t>> first = first_integer(handle, sql, text);
  if (!first) return std::move(first).take_error();
  return first->has_value();
}

// How often the progress callback runs, in virtual machine steps: often
// enough to stop within milliseconds, rarely enough to cost nothing.
constexpr int kProgressSteps = 100000;

// How long the busy callback waits between two tries for the write lock.
constexpr std::chrono::milliseconds kBusyPause{50};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether the snapshots' copy is to be filled; on a new database (no copy,
// no snapshots) makes it whole at once.
Result<bool> copy_to_fill(sqlite3* handle) {
  Result<snapshot_order::State> state = snapshot_order::state(handle);
  if (!state) return std::move(state).take_error();
  if (*state == snapshot_order::State::whole) return false;
  Result<bool> rows = has_row(handle, "SELECT 1 FROM BsrSnapshot LIMIT 1");
  if (!rows) return std::move(rows).take_error();
  if (*rows || *state != snapshot_order::State::absent) return true;
  Status made = snapshot_order::begin(handle);
  if (made) made = snapshot_order::finish(handle);
  return !made;
}

}  // namespace

BackgroundIndexBuilds::BackgroundIndexBuilds(const std::filesystem::path& db_path) : db_path_(db_path) {
  auto log = logging::logger("quorvex_server::db");
  int rc = sqlite3_open_v2(db_path.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(handle_, kConnectionPragmas, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(handle_, kBuildPragmas, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    log->warn("Could not open {} to build its indexes: {}", debug_quoted(db_path.string()),
              sqlite_error(handle_, rc).message);
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    return;
  }
  for (const BackgroundIndex& index : kBackgroundIndexes) {
    Result<bool> exists = has_row(handle_, kIndexExistsSql, index.name);
    Result<bool> rows = exists && !*exists
                            ? has_row(handle_, std::string("SELECT 1 FROM \"") + index.table + "\" LIMIT 1")
                            : Result<bool>(false);
    if (!exists || !rows) {
      log->warn("Could not read {} to build its indexes: {}", debug_quoted(db_path.string()),
                !exists ? exists.error().message : rows.error().message);
      missing_.clear();
      sqlite3_close_v2(handle_);
      handle_ = nullptr;
      return;
    }
    if (*exists) continue;
    if (*rows || !exec_statements(handle_, index.sql)) missing_.push_back(&index);
  }
  Result<bool> copy = copy_to_fill(handle_);
  if (!copy) {
    log->warn("Could not read {} to build its indexes: {}", debug_quoted(db_path.string()), copy.error().message);
  }
  copy_to_fill_ = copy && *copy;
  if (missing_.empty() && !copy_to_fill_) {
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
    return;
  }
  // Waits for the write lock for as long as others hold it (instead of the
  // busy timeout of the settings), and ends at once when stopped.
  sqlite3_busy_handler(handle_, on_busy, this);
  sqlite3_progress_handler(handle_, kProgressSteps, on_progress, this);
}

BackgroundIndexBuilds::~BackgroundIndexBuilds() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  sqlite3_close_v2(handle_);
}

void BackgroundIndexBuilds::start() {
  if (handle_ == nullptr || thread_.joinable()) return;
  ended_ = false;
  thread_ = std::thread([this] {
    run();
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
  });
}

void BackgroundIndexBuilds::wait() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return ended_; });
}

int BackgroundIndexBuilds::on_busy(void* self, int /*attempts*/) {
  auto& builds = *static_cast<BackgroundIndexBuilds*>(self);
  std::unique_lock lock(builds.mutex_);
  builds.wake_.wait_for(lock, kBusyPause, [&] { return builds.stopping_.load(); });
  return builds.stopping_ ? 0 : 1;
}

bool BackgroundIndexBuilds::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, pause, [&] { return stopping_.load(); });
  return !stopping_;
}

int BackgroundIndexBuilds::on_progress(void* self) {
  return static_cast<BackgroundIndexBuilds*>(self)->stopping_ ? 1 : 0;
}

void BackgroundIndexBuilds::run() {
  auto log = logging::logger("quorvex_server::db");
  std::string names;
  for (const BackgroundIndex* index : missing_) names.append(names.empty() ? "" : ", ").append(index->name);
  if (copy_to_fill_) names.append(names.empty() ? "" : ", ").append(snapshot_order::kTable);
  log->info("Building indexes in the background: {}; until then the routes that use them read without them",
            names);
  const Clock::time_point start = Clock::now();
  std::string built;
  for (const BackgroundIndex* index : missing_) {
    if (stopping_) break;
    const Clock::time_point index_start = Clock::now();
    const Status made = exec_statements(handle_, index->sql);
    if (made) {
      built.append(built.empty() ? "" : ", ").append(fmt::format("{} {:.1f} s", index->name, seconds_since(index_start)));
    } else if (!stopping_) {
      log->warn("Could not build the index {}: {}; the routes that use it read without it until the next start",
                index->name, made.error().message);
    }
  }
  if (copy_to_fill_ && !stopping_) {
    const Clock::time_point copy_start = Clock::now();
    Status copied = snapshot_order::begin(handle_);
    if (copied) {
      copied = snapshot_order::fill(handle_, [this](std::chrono::milliseconds wait) { return pause(wait); });
    }
    if (copied) copied = snapshot_order::finish(handle_);
    if (copied) {
      built.append(built.empty() ? "" : ", ")
          .append(fmt::format("{} {:.1f} s", snapshot_order::kTable, seconds_since(copy_start)));
    } else if (!stopping_) {
      log->warn("Could not fill the rank snapshots' copy {}: {}; the momentum list reads without it until the next "
                "start, which fills what is missing",
                snapshot_order::kTable, copied.error().message);
    }
  }
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
  if (stopping_) {
    log->info("Stopped building indexes after {:.1f} s (built: {}); the next start builds the others",
              seconds_since(start), built.empty() ? "none" : built);
    return;
  }
  log->info("Built indexes in the background in {:.1f} s: {}", seconds_since(start), built.empty() ? "none" : built);
}

}  // namespace quorvex::server::db
