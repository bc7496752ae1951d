// The write-ahead log is cut back once the readers in its way have left:
// the real server's, on a plain path and through a symbolic link; and the
// keeper makes that moment itself when the pool's readers overlap back to
// back and never leave one on their own.

#include "server/store/wal_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "tests/server/support/pool_probes.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

namespace fs = std::filesystem;

std::uintmax_t size_of(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

// Where the server's database is named and where SQLite keeps its log, the
// data root's folders made by the command the server is started through.
struct Place {
  const char* name;
  std::vector<std::string> wrapper;
  const char* database;  // relative to the data root
  const char* wal;
};

// A reader of another process keeps every checkpoint from going past it
// while 40 MiB are written: the log grows past them. Once it leaves, the
// server's keeper cuts the log back, with no further write to set it off;
// also when the database is a symbolic link, whose log SQLite keeps beside
// the file it leads to.
TEST(WalKeeperTest, TheLogIsCutBackAfterTheReadersLeave) {
  const Place places[] = {
      {"a plain path", {}, "live/history.sqlite", "live/history.sqlite-wal"},
      {"a symbolic link",
       {"/bin/sh", "-c",
        "mkdir -p \"$PLENK_DATA_DIR/live\" \"$PLENK_DATA_DIR/elsewhere\" &&"
        " ln -s \"$PLENK_DATA_DIR/elsewhere/history.sqlite\" \"$PLENK_DATA_DIR/live/history.sqlite\" &&"
        " exec \"$0\""},
       "live/history.sqlite",
       "elsewhere/history.sqlite-wal"},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    testing::ServerProcess server(
        {.environment = {{"PLENK_NATIVE_ROUTES", "all"}}, .wrapper = place.wrapper});
    const fs::path wal = server.data_root() / place.wal;
    testing::SqliteFile writer(server.data_root() / place.database);
    testing::SqliteFile reader(server.data_root() / place.database);
    reader.exec("BEGIN; SELECT COUNT(*) FROM ImportFact;");
    // The keeper's checkpoint may hold the writer back for a moment.
    writer.exec("PRAGMA busy_timeout=30000; CREATE TABLE Filler(data BLOB);");
    for (int i = 0; i < 40; ++i) {
      writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256)"
                  " INSERT INTO Filler SELECT randomblob(4096) FROM n;");
    }
    ASSERT_GT(size_of(wal), 2 * static_cast<std::uintmax_t>(db::WalKeeperOptions{}.cut_above_bytes));
    reader.exec("COMMIT;");
    EXPECT_TRUE(quorvex::testing::wait_until([&] { return size_of(wal) <= db::kJournalSizeLimitBytes; }))
        << size_of(wal) << " bytes; the server said: " << server.standard_output();
  }
}

// Two readers on the pool take turns so that one always has a read
// transaction open, as lists read back to back do: each reads across a
// write and ends only once the other has begun a new read, or once someone
// waits for a connection (the pool holds them back). Left to themselves
// they never leave a moment without a reader, while a writer on the pool
// goes on writing; a checkpoint that waits (holding the writers back) sees
// them never end. The keeper holds the pool's connections and cuts the log.
TEST(WalKeeperTest, HoldsThePoolsReadersSoThatTheLogIsCut) {
  testing::TempDir dir;
  Result<std::shared_ptr<db::Pool>> made = db::init_pool(dir.path() / "history.sqlite", {.max_connections = 4});
  ASSERT_TRUE(made) << made.error().message;
  const std::shared_ptr<db::Pool> pool = std::move(made).value();
  const fs::path wal = dir.path() / "history.sqlite-wal";
  const db::WalKeeperOptions options{.cut_above_bytes = 1024 * 1024,
                                     .check_every = std::chrono::milliseconds(10),
                                     .back_off = std::chrono::milliseconds(10)};
  {
    Result<db::Connection> connection = db::acquire(pool);
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(db::execute(*connection, "CREATE TABLE Filler(data BLOB)"));
  }

  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::condition_variable turned;
  long begun[2] = {0, 0};
  long writes = 0;
  std::atomic<long> reads = 0;
  const auto read_in_turns = [&](int me) {
    const int other = 1 - me;
    while (!stop) {
      Result<db::Connection> connection = db::acquire(pool);
      if (!connection) continue;
      Result<db::Transaction> reading = db::Transaction::begin(*connection);
      if (!reading || !db::query_value<std::int64_t>(*connection, "SELECT COUNT(*) FROM Filler")) continue;
      ++reads;
      std::unique_lock lock(mutex);
      const long seen = begun[other];
      const long written = writes;
      ++begun[me];
      turned.notify_all();
      // Asks the pool again and again: nothing tells when a caller starts
      // waiting for a connection.
      while (!stop && (begun[other] == seen || writes == written) && db::callers_waiting_for_a_connection(*pool) == 0) {
        turned.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
  };
  std::thread first(read_in_turns, 0);
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return reads > 0; }));
  std::thread second(read_in_turns, 1);

  // Each write adds 64 KiB to the log; the keeper may cut it only once it is
  // past 2 MiB, and the file shrinks only when cut. Past 128 MiB the writer
  // gives up (the keeper failed) rather than fill the disk.
  std::atomic<bool> grown = false;
  std::atomic<bool> cut = false;
  std::atomic<bool> gave_up = false;
  std::thread writer([&] {
    while (!stop && !gave_up) {
      Result<db::Connection> connection = db::acquire(pool);
      if (!connection) continue;
      if (db::execute(*connection,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16)"
                      " INSERT INTO Filler SELECT randomblob(4000) FROM n")) {
        std::lock_guard lock(mutex);
        ++writes;
        turned.notify_all();
      }
      const std::uintmax_t size = size_of(wal);
      if (size > 2 * options.cut_above_bytes) grown = true;
      if (grown && size < options.cut_above_bytes) cut = true;
      if (size > 128 * 1024 * 1024) gave_up = true;
    }
  });
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return grown || gave_up; }));
  {
    db::WalKeeper keeper(pool, options);
    EXPECT_TRUE(quorvex::testing::wait_until([&] { return cut || gave_up; }));
    EXPECT_TRUE(cut) << "the log reached " << size_of(wal) << " bytes";
  }
  stop = true;
  turned.notify_all();
  first.join();
  second.join();
  writer.join();
  EXPECT_GT(reads.load(), 2);
}

}  // namespace
}  // namespace quorvex::server
