#include "server/store/wal_keeper.h"

#include <algorithm>
#include <system_error>

#include <sqlite3.h>

#include "common/logging.h"

namespace quorvex::server::db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLongestBackOff{60000};

// A truncating checkpoint on `handle`, waiting up to `wait` for the readers
// and the writer in its way; SQLite's result code.
int cut_log(sqlite3* handle, std::chrono::milliseconds wait) {
  sqlite3_busy_timeout(handle, static_cast<int>(wait.count()));
  const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(handle, 0);
  return rc;
}

}  // namespace

WalKeeper::WalKeeper(std::filesystem::path db_path, WalKeeperOptions options)
    : db_path_(std::move(db_path)), options_(options), thread_([this] { run(); }) {}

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
  const std::filesystem::path wal = db_path_.string() + "-wal";
  sqlite3* handle = nullptr;
  std::chrono::milliseconds back_off = options_.back_off;
  Clock::time_point next_wait = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.check_every);
    if (stopping_) break;
    lock.unlock();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(wal, error);
    if (!error && size > options_.cut_above_bytes) {
      // Until a connection has read the file, it does not know that the
      // file is in WAL mode, and a checkpoint on it does nothing.
      if (handle == nullptr &&
          (sqlite3_open_v2(db_path_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
           sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)) {
        log->warn("Cannot open the database to cut its write-ahead log: {}", sqlite3_errmsg(handle));
        sqlite3_close_v2(handle);
        handle = nullptr;
      }
      if (handle != nullptr) {
        int rc = cut_log(handle, std::chrono::milliseconds(0));
        log->debug("Cutting the write-ahead log of {} MiB: {}", size >> 20, sqlite3_errstr(rc));
        if (rc == SQLITE_BUSY && size > 2 * options_.cut_above_bytes && Clock::now() >= next_wait) {
          rc = cut_log(handle, options_.wait_for_readers);
          if (rc == SQLITE_OK) {
            back_off = options_.back_off;
          } else {
            log->warn("The write-ahead log ({} MiB) could not be cut: a reader held it for {} ms ({}); next try in {} s",
                      size >> 20, options_.wait_for_readers.count(), sqlite3_errstr(rc), back_off.count() / 1000);
            next_wait = Clock::now() + back_off;
            back_off = std::min(back_off * 2, kLongestBackOff);
          }
        }
      }
    }
    lock.lock();
  }
  lock.unlock();
  sqlite3_close_v2(handle);
}

}  // namespace quorvex::server::db
