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
#include "server/store/reader_holds_internal.h"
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
  std::size_t reads_not_stepped_out = 0;  // pausable reads still in a read transaction at the end of their wait
  Clock::duration reads_wait{};
  Clock::duration heavy_wait{};
  Clock::duration connections_held{};
};

// With the heavy work out of the way (stepped out or held), copies what it
// can while the writers go on, so that the truncating checkpoint has only
// the last frames to copy under the write lock; then holds the pool's
// connections until the truncating checkpoint gets through on `handle` or
// the holds' times run out. When a hold of the connections ends with the
// log still in use (the server's own light work outlasted it on a busy
// machine, or the short transaction of another connection was under way),
// the connections are let go for as long again, so that the work that
// waited goes on, and held once more, a few times.
void cut_holding_connections(const std::shared_ptr<Pool>& pool, sqlite3* handle, const WalKeeperOptions& options,
                             Held& held) {
  constexpr int kConnectionHolds = 3;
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
}

// Asks the pool's pausable reads (the lists) to step out of their read
// transactions (server/store/reader_holds_internal.h), waits until they have or
// `wait_for_reads_to_step_out` has passed, and cuts holding the
// connections. The request ends as soon as the log is cut, or the holds
// end: the reads that stepped out then begin new transactions.
Held cut_with_reads_stepped_out(const std::shared_ptr<Pool>& pool, sqlite3* handle,
                                const WalKeeperOptions& options) {
  Held held;
  StepOutRequest request(pool);
  const Clock::time_point start = Clock::now();
  held.reads_not_stepped_out = request.wait_for_readers(start + options.wait_for_reads_to_step_out);
  held.reads_wait = Clock::now() - start;
  // A list still in its read transaction keeps the log whatever the
  // connections do: the writers are not held for nothing.
  if (held.reads_not_stepped_out > 0) {
    held.rc = checkpoint(handle, SQLITE_CHECKPOINT_TRUNCATE);
    return held;
  }
  cut_holding_connections(pool, handle, options, held);
  return held;
}

// Holds the heavy lane, waiting for every turn in line behind the heavy
// work that asked before (so for whole pieces of heavy work), and then the
// connections: for heavy work that cannot step out.
Held cut_holding_heavy_lane(const std::shared_ptr<Pool>& pool, sqlite3* handle, const WalKeeperOptions& options) {
  Held held;
  const Clock::time_point start = Clock::now();
  std::optional<std::vector<Slot>> lane = take_heavy_lane(*pool, start + options.wait_for_heavy_work);
  held.heavy_wait = Clock::now() - start;
  if (!lane) return held;
  held.heavy_work_ended = true;
  cut_holding_connections(pool, handle, options, held);
  return held;
}

// Why a hold left the log uncut, for the warning.
std::string why_not_cut(const Held& held, bool held_heavy_lane, const WalKeeperOptions& options) {
  if (held_heavy_lane && !held.heavy_work_ended) {
    return "the server's heavy work went on for " + std::to_string(options.wait_for_heavy_work.count()) + " ms";
  }
  if (held.reads_not_stepped_out > 0) {
    return std::to_string(held.reads_not_stepped_out) + " of the server's lists did not step out of their reads within " +
           std::to_string(options.wait_for_reads_to_step_out.count()) + " ms";
  }
  if (held.server_in_the_way) return "the server's own work went on while its connections were held";
  return "a reader of another program holds it";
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
          Held held = cut_with_reads_stepped_out(pool_, connection.get(), options_);
          // Heavy work that cannot step out (a report, a list read while
          // SQLite sorts) is waited for whole, the lists' request ended
          // first so that they go on meanwhile.
          const bool held_heavy_lane = held.rc == SQLITE_BUSY && heavy_work_that_cannot_pause(*pool_) > 0;
          if (held_heavy_lane) {
            const Clock::duration reads_wait = held.reads_wait;
            held = cut_holding_heavy_lane(pool_, connection.get(), options_);
            held.reads_wait = reads_wait;
          }
          if (held.rc == SQLITE_OK) {
            log->debug("Cut the write-ahead log of {} MiB after {:.0f} ms for the lists to step out, {:.0f} ms for "
                       "heavy work and {:.0f} ms holding connections",
                       size >> 20, milliseconds(held.reads_wait), milliseconds(held.heavy_wait),
                       milliseconds(held.connections_held));
            back_off = options_.back_off;
          } else if (!held_heavy_lane && (held.reads_not_stepped_out > 0 || held.server_in_the_way)) {
            // The server's own reads were in the way: a list still at its
            // first reads, or work that outlasted the holds on a busy
            // machine. They end or step out within moments, so the next
            // try comes at the next look, not after a back-off while the
            // writers grow the log.
            log->warn("The write-ahead log ({} MiB) could not be cut: {} ({}); trying again", size >> 20,
                      why_not_cut(held, held_heavy_lane, options_), sqlite3_errstr(held.rc));
          } else {
            log->warn("The write-ahead log ({} MiB) could not be cut: {} ({}); next try in {} s", size >> 20,
                      why_not_cut(held, held_heavy_lane, options_), sqlite3_errstr(held.rc), back_off.count() / 1000);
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
