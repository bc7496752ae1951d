#include "server/store/wal_keeper.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/debug_text.h"
#include "common/logging.h"
#include "server/store/db_files.h"
#include "server/store/db_internal.h"
#include "server/store/own_connection.h"

namespace quorvex::server::db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLongestBackOff{60000};

// While the connections are held, how often the checkpoint is tried again
// when none comes back (a reader of another program may be the one in the
// way).
constexpr std::chrono::milliseconds kRetryWhileHeld{10};

// A checkpoint of `mode` on `handle` that waits for nothing; SQLite's
// result code. A truncating one succeeds only when no reader uses the log
// and no writer holds the write lock at that moment; it holds the write
// lock while it copies the frames not copied yet, and empties the file.
int checkpoint(sqlite3* handle, int mode) {
  return sqlite3_wal_checkpoint_v2(handle, nullptr, mode, nullptr, nullptr);
}

// How one hold of the readers went.
struct Held {
  int rc = SQLITE_BUSY;
  bool heavy_work_ended = false;  // every turn of the heavy lane came in time
  bool server_in_the_way = false;  // the server's own connections were still out at the end
  Clock::duration heavy_wait{};
  Clock::duration connections_held{};
};

// Holds the server's readers (server/store/db_internal.h) until a
// truncating checkpoint gets through on `handle`, or the holds' times run
// out. When a hold of the connections ends with the log still in use (the
// server's own light work outlasted it on a busy machine, or the short
// transaction of another connection was under way), the connections are
// let go for as long again, so that the work that waited goes on, and held
// once more, a few times, with the heavy work held throughout.
Held cut_holding_readers(const std::shared_ptr<Pool>& pool, sqlite3* handle, const WalKeeperOptions& options) {
  constexpr int kConnectionHolds = 3;
  Held held;
  const Clock::time_point start = Clock::now();
  std::optional<std::vector<Slot>> lane = take_heavy_lane(*pool, start + options.wait_for_heavy_work);
  held.heavy_wait = Clock::now() - start;
  if (!lane) return held;
  held.heavy_work_ended = true;
  // Copies what it can while the writers go on, so that the truncating
  // checkpoint has only the last frames to copy under the write lock.
  checkpoint(handle, SQLITE_CHECKPOINT_PASSIVE);
  held.rc = checkpoint(handle, SQLITE_CHECKPOINT_TRUNCATE);
  for (int hold_count = 0; held.rc == SQLITE_BUSY && hold_count < kConnectionHolds; ++hold_count) {
    if (hold_count > 0) std::this_thread::sleep_for(options.hold_connections);
    const Clock::time_point hold_start = Clock::now();
    const Clock::time_point until = hold_start + options.hold_connections;
    ConnectionHold hold(pool, until);
    for (;;) {
      const std::size_t out = hold.wait_for_a_return(std::min(until, Clock::now() + kRetryWhileHeld));
      held.rc = checkpoint(handle, SQLITE_CHECKPOINT_TRUNCATE);
      held.server_in_the_way = out > 0;
      if (held.rc != SQLITE_BUSY || Clock::now() >= until) break;
    }
    held.connections_held += Clock::now() - hold_start;
  }
  return held;
}

double milliseconds(Clock::duration time) { return std::chrono::duration<double, std::milli>(time).count(); }

}  // namespace

WalKeeper::WalKeeper(std::shared_ptr<Pool> pool, WalKeeperOptions options)
    : pool_(std::move(pool)), options_(options), thread_([this] { run(); }) {}

WalKeeper::~WalKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WalKeeper::run() {
  const auto log = logging::logger("quorvex_server::db");
  // SQLite keeps the log beside the file a symbolic link leads to.
  const DatabaseFiles files = database_files(database_path(*pool_));
  OwnConnection connection;
  std::error_code size_error;
  std::chrono::milliseconds back_off = options_.back_off;
  Clock::time_point next_hold = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.check_every);
    if (stopping_) break;
    lock.unlock();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(files.wal, error);
    if (error && error != size_error) {
      log->warn("Cannot read the size of the write-ahead log {}: {}", debug_quoted(files.wal.string()),
                error.message());
    }
    size_error = error;
    if (!error && size > options_.cut_above_bytes) {
      // Until a connection has read the file, it does not know that the
      // file is in WAL mode, and a checkpoint on it does nothing.
      if (!connection) {
        Result<OwnConnection> opened = open_own_connection(files.named, "PRAGMA journal_mode=WAL");
        if (opened) {
          connection = std::move(opened).value();
        } else {
          log->warn("Cannot open the database to cut its write-ahead log: {}", opened.error().message);
        }
      }
      if (connection) {
        int rc = checkpoint(connection.get(), SQLITE_CHECKPOINT_TRUNCATE);
        log->debug("Cutting the write-ahead log of {} MiB: {}", size >> 20, sqlite3_errstr(rc));
        if (rc == SQLITE_BUSY && Clock::now() >= next_hold) {
          const Held held = cut_holding_readers(pool_, connection.get(), options_);
          if (held.rc == SQLITE_OK) {
            log->debug("Cut the write-ahead log of {} MiB after {:.0f} ms for heavy work and {:.0f} ms holding "
                       "connections",
                       size >> 20, milliseconds(held.heavy_wait), milliseconds(held.connections_held));
            back_off = options_.back_off;
          } else {
            log->warn("The write-ahead log ({} MiB) could not be cut: {} ({}); next try in {} s", size >> 20,
                      !held.heavy_work_ended ? "the server's heavy work went on for " +
                                                   std::to_string(options_.wait_for_heavy_work.count()) + " ms"
                      : held.server_in_the_way ? "the server's own work went on while its connections were held"
                                               : "a reader of another program holds it",
                      sqlite3_errstr(held.rc), back_off.count() / 1000);
            next_hold = Clock::now() + back_off;
            back_off = std::min(back_off * 2, kLongestBackOff);
          }
        }
      }
    }
    lock.lock();
  }
}

}  // namespace quorvex::server::db
