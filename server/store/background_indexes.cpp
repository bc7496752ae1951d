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

// The connection's usual settings, then: with temp_store=FILE SQLite sorts
// an index's entries in runs of the page cache's size written to temp files
// and merges them, where MEMORY sorts them all in memory (929 MB for 6.8M
// rank snapshots, 2.7 GB for 20M).
const std::string kBuildSettings =
    std::string(kConnectionPragmas) + "; PRAGMA temp_store=FILE; PRAGMA cache_size=-16000;";

// Whether an index of the names an interim version gave its indexes in the
// snapshots' copy's place is there; asked only where they are not trusted
// as it made them (server/store/snapshot_order.h).
constexpr const char* kReplacedIndexesSql =
    "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name IN ('BsrSnapshot_product', 'BsrSnapshot_unusualKey')";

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

// Whether the snapshots' copy is to be filled (or discarded and filled
// again); on a new database (no copy, no snapshots) makes it whole at once.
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
  Result<OwnConnection> opened = open_own_connection(db_path, kBuildSettings.c_str());
  if (!opened) {
    log->warn("Could not open {} to build its indexes: {}", debug_quoted(db_path.string()), opened.error().message);
    return;
  }
  connection_ = std::move(opened).value();
  sqlite3* handle = connection_.get();
  for (const BackgroundIndex& index : kBackgroundIndexes) {
    Result<bool> exists = has_row(handle, kIndexExistsSql, index.name);
    Result<bool> rows = exists && !*exists
                            ? has_row(handle, std::string("SELECT 1 FROM \"") + index.table + "\" LIMIT 1")
                            : Result<bool>(false);
    if (!exists || !rows) {
      log->warn("Could not read {} to build its indexes: {}", debug_quoted(db_path.string()),
                !exists ? exists.error().message : rows.error().message);
      missing_.clear();
      connection_.reset();
      return;
    }
    if (*exists) continue;
    if (*rows || !exec_statements(handle, index.sql)) missing_.push_back(&index);
  }
  // Where the interim version's indexes by product are trusted they serve
  // in the copy's place, and a copy beside them would only cost writes.
  const Status read = [&]() -> Status {
    Result<snapshot_order::Source> source = snapshot_order::source(handle);
    if (!source) return std::move(source).take_error();
    if (*source == snapshot_order::Source::interim_index) {
      Result<snapshot_order::State> state = snapshot_order::state(handle);
      if (!state) return std::move(state).take_error();
      copy_to_discard_ = *state != snapshot_order::State::absent;
      return ok_status();
    }
    Result<bool> copy = copy_to_fill(handle);
    if (!copy) return std::move(copy).take_error();
    copy_to_fill_ = *copy;
    Result<bool> replaced = has_row(handle, kReplacedIndexesSql);
    if (!replaced) return std::move(replaced).take_error();
    replaced_indexes_ = *replaced;
    return ok_status();
  }();
  if (!read) {
    log->warn("Could not read {} to build its indexes: {}", debug_quoted(db_path.string()), read.error().message);
  }
  if (missing_.empty() && !copy_to_fill_ && !copy_to_discard_ && !replaced_indexes_) {
    connection_.reset();
    return;
  }
  // Waits for the write lock for as long as others hold it (instead of the
  // busy timeout of the settings), and ends at once when stopped.
  sqlite3_busy_handler(handle, on_busy, this);
  sqlite3_progress_handler(handle, kProgressSteps, on_progress, this);
}

BackgroundIndexBuilds::~BackgroundIndexBuilds() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundIndexBuilds::start() {
  if (!connection_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

int BackgroundIndexBuilds::on_busy(void* self, int attempts) {
  auto& builds = *static_cast<BackgroundIndexBuilds*>(self);
  if (attempts == 0) {
    logging::logger("quorvex_server::db")->debug("Building indexes in the background waits for the write lock");
  }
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
  // Dropping the interim indexes alone (the copy whole) builds nothing.
  const bool building = !names.empty();
  if (building) {
    log->info("Building indexes in the background: {}; until then the routes that use them read without them",
              names);
  }
  const Clock::time_point start = Clock::now();
  std::string built;
  for (const BackgroundIndex* index : missing_) {
    if (stopping_) break;
    const Clock::time_point index_start = Clock::now();
    // The table's pages are read first under a read transaction only, so
    // that the build, which holds the write lock, finds them in memory
    // rather than on the disk (a third of the lock's time on a million
    // sales).
    (void)exec_statements(connection_.get(), fmt::format("SELECT count(*) FROM \"{}\" NOT INDEXED", index->table).c_str());
    const Status made = exec_statements(connection_.get(), index->sql);
    if (made) {
      built.append(built.empty() ? "" : ", ").append(fmt::format("{} {:.1f} s", index->name, seconds_since(index_start)));
    } else if (!stopping_) {
      log->warn("Could not build the index {}: {}; the routes that use it read without it until the next start",
                index->name, made.error().message);
    }
  }
  sqlite3* handle = connection_.get();
  const snapshot_order::Pause pause = [this](std::chrono::milliseconds wait) { return this->pause(wait); };
  // Untrusted interim indexes go before the copy is filled, whose rows then
  // take their pages instead of growing the file by as much.
  if (replaced_indexes_ && !stopping_) {
    const Clock::time_point drop_start = Clock::now();
    if (const Status dropped = snapshot_order::drop_replaced_indexes(handle); dropped) {
      log->info("Dropped the indexes by product an earlier version kept in the snapshots' copy's place in {:.1f} s",
                seconds_since(drop_start));
    } else if (!stopping_) {
      log->warn("Could not drop the interim indexes by product: {}; the next start tries again",
                dropped.error().message);
    }
  }
  if (copy_to_discard_ && !stopping_) {
    const Clock::time_point discard_start = Clock::now();
    if (const Status discarded = snapshot_order::discard(handle, pause); discarded) {
      log->info("Discarded the rank snapshots' copy {} in {:.1f} s: the earlier version's index by product {} serves "
                "in its place",
                snapshot_order::kTable, seconds_since(discard_start), snapshot_order::kInterimIndex);
    } else if (!stopping_) {
      log->warn("Could not discard the rank snapshots' copy {}: {}; the next start tries again",
                snapshot_order::kTable, discarded.error().message);
    }
  }
  if (copy_to_fill_ && !stopping_) {
    const Clock::time_point copy_start = Clock::now();
    Result<snapshot_order::State> state = snapshot_order::state(handle);
    Status copied = state ? ok_status() : Status(state.error());
    if (copied && *state == snapshot_order::State::untrusted) {
      log->warn("The rank snapshots' copy {} lacks some of its triggers, so writes may have missed it: it is made "
                "again, and the momentum list reads without it meanwhile",
                snapshot_order::kTable);
      copied = snapshot_order::discard(handle, pause);
    }
    if (copied) copied = snapshot_order::begin(handle);
    if (copied) copied = snapshot_order::fill(handle, pause);
    if (copied) copied = snapshot_order::finish(handle);
    if (copied) {
      built.append(built.empty() ? "" : ", ")
          .append(fmt::format("{} {:.1f} s", snapshot_order::kTable, seconds_since(copy_start)));
    } else if (!stopping_) {
      log->warn("Could not fill the rank snapshots' copy {}: {}; the momentum list reads without it until the next "
                "start, which fills what is missing",
                snapshot_order::kTable, copied.error().message);
    }
  }
  connection_.reset();
  if (!building) return;
  if (stopping_) {
    log->info("Stopped building indexes after {:.1f} s (built: {}); the next start builds the others",
              seconds_since(start), built.empty() ? "none" : built);
    return;
  }
  log->info("Built indexes in the background in {:.1f} s: {}", seconds_since(start), built.empty() ? "none" : built);
}

}  // namespace quorvex::server::db
