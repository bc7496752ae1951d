// The write-ahead log of the real server's database is cut back once the
// readers that kept it from being checkpointed have left.

#include "server/store/wal_keeper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <sqlite3.h>

#include "tests/server/support/native_server.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// A reader of another process keeps every checkpoint from going past it
// while 40 MiB are written: the log grows past them. Once it leaves, the
// server's keeper cuts the log back, with no further write to set it off.
TEST(WalKeeperTest, TheLogIsCutBackAfterTheReadersLeave) {
  testing::NativeRoutesServer server;
  const std::filesystem::path database = sqlite3_db_filename(server.db.handle(), "main");
  const std::filesystem::path wal = database.string() + "-wal";
  testing::SqliteFile reader(database);
  reader.exec("BEGIN; SELECT COUNT(*) FROM ImportFact;");
  // The keeper's checkpoint may hold the writer back for a moment.
  server.db.exec("PRAGMA busy_timeout=30000; CREATE TABLE Filler(data BLOB);");
  for (int i = 0; i < 40; ++i) {
    server.db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256)"
                   " INSERT INTO Filler SELECT randomblob(4096) FROM n;");
  }
  ASSERT_GT(size_of(wal), 2 * static_cast<std::uintmax_t>(db::WalKeeperOptions{}.cut_above_bytes));
  reader.exec("COMMIT;");
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return size_of(wal) <= db::kJournalSizeLimitBytes; }))
      << size_of(wal) << " bytes; the server said: " << server.server.standard_output();
}

}  // namespace
}  // namespace quorvex::server
