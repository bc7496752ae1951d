#include "server/store/background_indexes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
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
  if (file.text(std::string(snapshot_order::kWholeSql)) == "1") names.emplace_back(snapshot_order::kTable);
  return names;
}

void build(const std::filesystem::path& path) { testing::build_after_start(path); }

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

// The rows the copy and the table disagree on, both ways.
std::string difference(testing::SqliteFile& file) {
  const std::string table =
      "SELECT UPPER(TRIM(marketplace)), UPPER(TRIM(asin)), observedAt, rank, factId, marketplace, asin, rowid"
      " FROM BsrSnapshot";
  const std::string copy =
      "SELECT productMarketplace, productAsin, observedAt, rank, factId, marketplace, asin, snapshotRow"
      " FROM BsrSnapshotByProduct";
  return file.text("SELECT count(*) FROM (" + table + " EXCEPT " + copy + ")").value() + " missing, " +
         file.text("SELECT count(*) FROM (" + copy + " EXCEPT " + table + ")").value() + " stale";
}

// A copy a start left filling (the server stopped) is filled to the end by
// the next start's builds; one whose triggers a tool dropped before it
// wrote (as bulk loads do) is made again, equal to the table.
TEST(BackgroundIndexesTest, ACopyLeftFillingOrWithoutItsTriggersIsMadeWhole) {
  History history;
  {
    testing::SqliteFile builder(history.path);
    builder.exec("PRAGMA temp_store=FILE");
    ASSERT_TRUE(snapshot_order::begin(builder.handle()));
    history.other.exec("DELETE FROM BsrSnapshot WHERE rowid % 7 = 0");
    ASSERT_FALSE(snapshot_order::fill(builder.handle(), [](std::chrono::milliseconds) { return false; }));
    ASSERT_EQ(snapshot_order::state(builder.handle()).value(), snapshot_order::State::filling);
  }
  build(history.path);
  EXPECT_EQ(built(history.other), all_names());
  EXPECT_EQ(difference(history.other), "0 missing, 0 stale");

  for (std::string_view trigger : testing::kCopyTriggers) {
    history.other.exec("DROP TRIGGER " + std::string(trigger));
  }
  history.other.exec(
      "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
      " VALUES ('bulk', 'US', 'B000000001', '2025-01-01', 1, 's', 'p');"
      " DELETE FROM BsrSnapshot WHERE rowid IN (SELECT rowid FROM BsrSnapshot ORDER BY rowid LIMIT 10)");
  EXPECT_EQ(difference(history.other), "1 missing, 10 stale");
  std::vector<std::string> without_copy = all_names();
  without_copy.pop_back();
  EXPECT_EQ(built(history.other), without_copy);
  build(history.path);
  EXPECT_EQ(built(history.other), all_names());
  EXPECT_EQ(difference(history.other), "0 missing, 0 stale");
  EXPECT_EQ(history.other.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace quorvex::server::db
