#include "server/store/background_indexes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/snapshot_order.h"
#include "tests/server/support/earlier_history.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"

namespace quorvex::server::db {
namespace {

// What is built after start that the database holds, in its order: the
// indexes, then the snapshots' copy once it is whole.
std::vector<std::string> built(testing::SqliteFile& file) {
  std::vector<std::string> names;
  for (const BackgroundIndex& index : kBackgroundIndexes) {
    if (file.text(std::string("SELECT name FROM sqlite_schema WHERE type = 'index' AND name = '") + index.name + "'")) {
      names.push_back(index.name);
    }
  }
  if (file.text("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = 'BsrSnapshotByProduct'")) {
    names.emplace_back(snapshot_order::kTable);
  }
  return names;
}

// Builds them as the server does, to the end.
void build(const std::filesystem::path& path) {
  BackgroundIndexBuilds builds(path);
  builds.start();
  builds.wait();
}

std::vector<std::string> all_names() {
  std::vector<std::string> names;
  for (const BackgroundIndex& index : kBackgroundIndexes) names.push_back(index.name);
  names.emplace_back(snapshot_order::kTable);
  return names;
}

// A database the server has opened, with rows in the tables of every index
// built after start, as a history of an earlier version holds them.
struct History {
  History() {
    Result<std::shared_ptr<Pool>> opened = init_pool(path);
    if (!opened) throw std::runtime_error(opened.error().message);
    pool = opened.value();
    other.exec(testing::kEarlierHistoryRows);
  }

  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "history.sqlite";
  std::shared_ptr<Pool> pool;
  testing::SqliteFile other{path};  // as the script worker opens it
};

// The server's start makes none of them; the builds make the missing ones,
// whatever else the file holds, and a later start finds nothing to do.
TEST(BackgroundIndexesTest, StartLeavesThemToTheBuildsWhichMakeTheMissingOnes) {
  History history;
  EXPECT_EQ(built(history.other), std::vector<std::string>{});
  history.other.exec(kBackgroundIndexes[1].sql);
  // An interim version's index in the copy's place, which goes once the
  // copy is whole.
  history.other.exec("CREATE INDEX BsrSnapshot_product ON BsrSnapshot(asin, observedAt)");
  build(history.path);
  EXPECT_EQ(built(history.other), all_names());
  EXPECT_EQ(history.other.text("SELECT count(*) FROM sqlite_schema WHERE name = 'BsrSnapshot_product'"), "0");
  build(history.path);
  EXPECT_EQ(built(history.other), all_names());
}

// On a new database (empty tables) they are made before the server
// listens, with nothing left for the thread.
TEST(BackgroundIndexesTest, ANewDatabaseGetsThemAtOnce) {
  testing::TempDir dir;
  ASSERT_TRUE(init_pool(dir.path() / "history.sqlite"));
  BackgroundIndexBuilds builds(dir.path() / "history.sqlite");
  testing::SqliteFile file(dir.path() / "history.sqlite");
  EXPECT_EQ(built(file), all_names());
}

// While another connection holds the write lock the builds wait, and the
// server's connections read meanwhile. Builds stopped then leave the file
// as it was; the next builds make everything.
TEST(BackgroundIndexesTest, WaitsForTheWriteLockAndAStoppedBuildIsMadeByTheNext) {
  History history;
  history.other.exec("BEGIN IMMEDIATE; INSERT INTO Audit(id, action, createdAt) VALUES ('a', 'held', 't')");
  {
    BackgroundIndexBuilds builds(history.path);
    builds.start();
    Result<Connection> connection = acquire(history.pool);
    ASSERT_TRUE(connection);
    EXPECT_EQ(query_value<std::int64_t>(*connection, "SELECT count(*) FROM BsrSnapshot").value().value_or(-1), 1000);
  }
  EXPECT_EQ(built(history.other), std::vector<std::string>{});
  history.other.exec("COMMIT");

  build(history.path);
  EXPECT_EQ(built(history.other), all_names());
  EXPECT_EQ(history.other.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(history.other.text("SELECT count(*) FROM Audit"), "1");
}

}  // namespace
}  // namespace quorvex::server::db
