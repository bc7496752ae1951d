#pragma once
// Keeps the database's write-ahead log (history.sqlite-wal) small whatever
// the readers do.
//
// SQLite copies the log back into the database (a checkpoint) after writes,
// but never past the oldest read transaction still open, and it starts the
// log over only once a checkpoint has copied all of it while no reader uses
// it. Readers that overlap back to back (lists read one after another while
// imports write) never leave such a moment, and the log grows by gigabytes;
// the file also keeps its largest size unless it is cut. The pool's
// connections cut it to their journal_size_limit whenever they start it
// over (server/store/db.cpp); the keeper makes that moment happen:
//
// - every `check_every` it looks at the log's size; past `cut_above_bytes`
//   it runs a truncating checkpoint that waits for nothing: it succeeds
//   when no reader and no writer is in the way at that moment, and the
//   file is then empty;
// - when that keeps failing and the log has grown past twice
//   `cut_above_bytes`, it runs one that waits up to `wait_for_readers` for
//   the readers in the way to end (writers wait behind it meanwhile: the
//   price of a bounded log). The server's own long reads hold their read
//   transaction only as long as reading takes (the momentum list is
//   spooled, server/http/answer_spool.h), so it usually succeeds; when it
//   does not (another process reads for longer), the next waiting try comes
//   only after `back_off`, doubled on each failure up to a minute, so that
//   such a reader does not stall every writer again and again.
//
// It uses a connection of its own, opened when first needed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quorvex::server::db {

struct WalKeeperOptions {
  std::uint64_t cut_above_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds check_every{500};
  std::chrono::milliseconds wait_for_readers{3000};
  std::chrono::milliseconds back_off{5000};
};

// The journal_size_limit of every pool connection: the size the log is cut
// to whenever a writer starts it over.
inline constexpr std::int64_t kJournalSizeLimitBytes = 16 * 1024 * 1024;

class WalKeeper {
 public:
  // Starts keeping the log of the database at `db_path` on a thread of its
  // own, until destroyed.
  explicit WalKeeper(std::filesystem::path db_path, WalKeeperOptions options = {});
  ~WalKeeper();
  WalKeeper(const WalKeeper&) = delete;
  WalKeeper& operator=(const WalKeeper&) = delete;

 private:
  void run();

  const std::filesystem::path db_path_;
  const WalKeeperOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvex::server::db
