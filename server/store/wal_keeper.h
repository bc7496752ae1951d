#pragma once
// Keeps the database's write-ahead log (history.sqlite-wal) small whatever
// the readers do.
//
// SQLite copies the log back into the database (a checkpoint) after writes,
// but never past the oldest read transaction still open, and it starts the
// log over only once a checkpoint has copied all of it while no reader uses
// it. Readers that overlap back to back (lists read one after another while
// imports write) never leave such a moment, and the longer the log, the
// slower every read through it, so they overlap all the more: the log grows
// by gigabytes. The file also keeps its largest size unless it is cut. The
// pool's connections cut it to their journal_size_limit whenever they start
// it over (server/store/db.cpp); the keeper makes that moment happen:
//
// - every `check_every` it looks at the log's size (beside the file a
//   symbolic link leads to, where SQLite keeps it); past `cut_above_bytes`
//   it runs a truncating checkpoint that waits for nothing: it succeeds
//   when no reader and no writer is in the way at that moment, and the
//   file is then empty;
// - when that fails, it asks the server's own long readers to step out
//   (server/store/reader_holds.h, PausableRead): a list being made ends its read
//   transaction at its next point (between two products, between its
//   first reads, while it waits for a piece's analysis), waits while asked
//   and then goes on after the last product it read, in a new one; a list
//   about to begin waits. Once they have, it copies what it can while the
//   writers go on, then every new connection waits up to
//   `hold_connections` while the light work under way ends, and the
//   checkpoint is tried each time a connection comes back; the request and
//   the holds end as soon as it succeeds. Should the log still be in use
//   at the end (light work that outlasted the hold on a busy machine, or
//   another connection's short transaction), the connections are let go
//   for as long and held again, a few times. No writer waits for the log's
//   upkeep longer than `hold_connections` and the copying of the last
//   frames at a time, and no list longer than the step-out ceiling at a
//   time;
// - only when heavy work that cannot step out is under way (a report, a
//   list read while SQLite sorts the table), the request ended first, new
//   heavy work waits up to `wait_for_heavy_work` while the heavy work
//   under way ends (whole), and the connections are held as above.
// When a list has not stepped out within `wait_for_reads_to_step_out` (one
// at its first reads, which cannot step out before they end), the request
// ends without holding the connections; then, as when the server's own
// light work outlasted the holds, the next try comes at the next look.
// Readers of other programs (the script worker) are not held: when one
// keeps the log, or the heavy work that cannot step out does not end in
// time, the next try comes only after `back_off`, doubled on each failure
// up to a minute, so that the server's own readers are not held again and
// again for nothing.
//
// It uses a connection of its own, opened when first needed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvex::server::db {

struct Pool;

struct WalKeeperOptions {
  std::uint64_t cut_above_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds check_every{250};
  // Longer than the step-out ceiling (server/store/reader_holds.h): a read that
  // stepped out early and went on after it steps out again at its next
  // point while the keeper still asks.
  std::chrono::milliseconds wait_for_reads_to_step_out{5000};
  std::chrono::milliseconds wait_for_heavy_work{30000};
  std::chrono::milliseconds hold_connections{250};
  std::chrono::milliseconds back_off{2000};
};

// The journal_size_limit of every pool connection: the size the log is cut
// to whenever a writer starts it over.
inline constexpr std::int64_t kJournalSizeLimitBytes = 16 * 1024 * 1024;

class WalKeeper {
 public:
  // Starts keeping the log of `pool`'s database on a thread of its own,
  // until destroyed.
  explicit WalKeeper(std::shared_ptr<Pool> pool, WalKeeperOptions options = {});
  ~WalKeeper();
  WalKeeper(const WalKeeper&) = delete;
  WalKeeper& operator=(const WalKeeper&) = delete;

 private:
  void run();

  const std::shared_ptr<Pool> pool_;
  const WalKeeperOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvex::server::db
