#pragma once
// What is built after start: the server's indexes whose building reads a
// whole table that a long history makes large, and the rank snapshots' copy
// in product order (server/store/snapshot_order.h), so that the server never
// waits for them before it listens. Each index is one CREATE INDEX IF NOT
// EXISTS, and every statement that uses one reads correctly without it, only
// more slowly (or, as the rank snapshots' reader does before the copy is
// whole, in temp files: server/store/bsr_snapshots.h).
//
// Whether an index is built is what the database's schema says: a build
// commits as a whole or not at all, so a build cut short (the server ended,
// killed, or the machine stopped) leaves the file as it was, and the next
// start builds that index again from the beginning. The copy keeps what was
// filled.
//
// CREATE INDEX holds the database's write lock for its whole run, which is
// why only indexes of the sales table, built in seconds on the longest
// histories, are built that way: writers wait meanwhile. The copy's fill
// holds the lock for some tens of milliseconds at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/store/own_connection.h"

namespace quorvex::server::db {

struct BackgroundIndex {
  const char* name;
  const char* table;
  const char* sql;  // CREATE INDEX IF NOT EXISTS <name> ON <table> ...
};

// The indexes built after start, in the order they are built
// (server/store/db_schema.cpp).
inline constexpr std::size_t kBackgroundIndexCount = 2;
extern const BackgroundIndex kBackgroundIndexes[kBackgroundIndexCount];

// The builds of one server: a thread with a connection of its own that
// builds, one after another, the indexes of kBackgroundIndexes the database
// lacks, then sees to the snapshots' copy, and then ends. Where the indexes
// an interim version kept in the copy's place are trusted
// (snapshot_order::Source::interim_index) it keeps them and discards any
// copy, in steps; otherwise it drops them and fills the copy if it is not
// whole (a copy without all of its triggers is discarded first and made
// again).
// It logs one line when it starts building (naming the indexes and the
// copy's table) and one when it is done (with the time each took); nothing
// when everything is there already. Its connection sorts in temp files with
// a small page cache, so that its memory stays bounded (tens of MB) however
// large the tables; the temp files, about the size of the copy, go where
// SQLite puts them (SQLITE_TMPDIR, else TMPDIR, else the first of /var/tmp,
// /usr/tmp and /tmp that it may write). It waits for the write lock as long
// as others hold it. What cannot be built (a disk that is full, a file
// served read-only) is logged and left out until the next start.
class BackgroundIndexBuilds {
 public:
  // Opens its connection on `db_path`, which the server has opened already
  // (init_pool), and makes at once what takes no time: the missing indexes
  // of empty tables and, when there are no snapshots and no copy (a new
  // database), the snapshots' copy with its triggers. Notes the rest.
  // Blocks briefly.
  explicit BackgroundIndexBuilds(const std::filesystem::path& db_path);
  // Stops a build under way (it is rolled back) and waits for the thread.
  ~BackgroundIndexBuilds();
  BackgroundIndexBuilds(const BackgroundIndexBuilds&) = delete;
  BackgroundIndexBuilds& operator=(const BackgroundIndexBuilds&) = delete;

  // Starts building the others on the thread. Returns at once.
  void start();

 private:
  void run();
  // Waits `pause` unless stopped; false when stopped.
  bool pause(std::chrono::milliseconds pause);
  // SQLite's callbacks on the connection: both end its work once the
  // builds are stopped.
  static int on_busy(void* self, int attempts);
  static int on_progress(void* self);

  std::filesystem::path db_path_;
  OwnConnection connection_;  // until the thread closes it
  std::vector<const BackgroundIndex*> missing_;
  bool copy_to_fill_ = false;
  bool copy_to_discard_ = false;  // beside the interim indexes, which are kept
  bool replaced_indexes_ = false;  // an interim version's, to be dropped
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;  // stopping
  std::thread thread_;
};

}  // namespace quorvex::server::db
