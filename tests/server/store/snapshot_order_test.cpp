#include "server/store/snapshot_order.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/store/db.h"
#include "server/store/own_connection.h"
#include "tests/server/support/earlier_history.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"

namespace quorvex::server::db {
namespace {

// 20,000 snapshots of 500 products over 40 days (with spellings of the keys
// that differ in case and spaces, and an ASIN outside ASCII), in an order
// of their own so that storage order is not the product order.
constexpr const char* kSnapshots = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
SELECT 'f' || (i % 3), CASE i % 7 WHEN 0 THEN ' us' ELSE 'US' END,
       CASE WHEN i % 500 = 13 THEN 'B0' || char(220) || '13' ELSE 'B0' || printf('%08d', (i * 7919) % 500) END,
       printf('2024-02-%02d', 1 + (i / 500) % 28) || 'T' || printf('%02d', i / 14000), i, 's', 'p'
FROM n ORDER BY (i * 104729) % 20000;
)sql";

// What the copy must hold: each snapshot's row, made from BsrSnapshot.
constexpr const char* kExpected =
    "SELECT UPPER(TRIM(marketplace)), UPPER(TRIM(asin)), observedAt, rank, "
    "factId, marketplace, asin, rowid"
    " FROM BsrSnapshot";

struct CopyFixture : ::testing::Test {
  CopyFixture() {
    Result<std::shared_ptr<Pool>> opened = init_pool(path);
    if (!opened) throw std::runtime_error(opened.error().message);
    pool = opened.value();
    worker.exec(kSnapshots);
    if (sqlite3_exec(builder.handle(), "PRAGMA temp_store=FILE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("temp_store");
    }
  }

  // The rows the copy (under `table`) and the table disagree on, both ways.
  std::string difference(const std::string& table) {
    const std::string copy =
        "SELECT productMarketplace, productAsin, observedAt, rank, factId, marketplace, asin, snapshotRow FROM " + table;
    return worker.text("SELECT count(*) FROM (" + std::string(kExpected) + " EXCEPT " + copy + ")").value() +
           " missing, " +
           worker.text("SELECT count(*) FROM (" + copy + " EXCEPT " + std::string(kExpected) + ")").value() + " stale";
  }

  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "history.sqlite";
  std::shared_ptr<Pool> pool;
  testing::SqliteFile worker{path};   // writes as the script worker does
  testing::SqliteFile builder{path};  // the background builds' connection
};

// Writes that land between the sort and the copy of their rows, before
// and after: inserts, deletes of rows copied and not yet copied, updates of
// ranks and of keys, replaces, upserts, inserts that are ignored, and rows
// deleted and written again under a policy of the writer's own (which
// overrides the triggers'). The copy ends equal to the table, and the
// triggers keep it so once it is whole.
TEST_F(CopyFixture, EndsEqualToTheTableWhateverIsWrittenMeanwhile) {
  const auto writes = [](const std::string& round) {
    return std::vector<std::string>{
        // Rows new, at both ends of the product order.
        "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES"
        " ('g', 'AA', 'A1', '" + round + "', 1, 's', 'p'), ('g', 'ZZ', 'Z9', '" + round + "', 2, 's', 'p')",
        // Rows of the first products (copied by now) and of the last (not yet).
        "DELETE FROM BsrSnapshot WHERE asin IN ('B000000001', 'B000000499')",
        "UPDATE BsrSnapshot SET rank = rank + 100000 WHERE asin IN ('B000000002', 'B000000498')",
        "UPDATE BsrSnapshot SET observedAt = observedAt || 'Z', marketplace = 'de'"
        " WHERE asin IN ('B000000003', 'B000000497') AND factId = 'f1'",
        "INSERT OR REPLACE INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
        " SELECT factId, marketplace, asin, observedAt, -rank, 'r', 'p' FROM BsrSnapshot"
        " WHERE asin IN ('B000000004', 'B000000496')",
        "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
        " SELECT factId, marketplace, asin, observedAt, 7, 'u', 'p' FROM BsrSnapshot"
        " WHERE asin IN ('B000000005', 'B000000495') ON CONFLICT DO UPDATE SET rank = excluded.rank",
        "INSERT OR IGNORE INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
        " SELECT factId, marketplace, asin, observedAt, 8, 'i', 'p' FROM BsrSnapshot WHERE asin = 'B000000006'",
        "CREATE TEMP TABLE Kept AS SELECT * FROM BsrSnapshot WHERE asin IN ('B000000007', 'B000000493');"
        " DELETE FROM BsrSnapshot WHERE asin IN ('B000000007', 'B000000493');"
        " INSERT OR IGNORE INTO BsrSnapshot SELECT * FROM Kept; DROP TABLE Kept",
        "UPDATE OR IGNORE BsrSnapshot SET rank = rank + 1 WHERE asin IN ('B000000008', 'B000000492')",
        "UPDATE OR REPLACE BsrSnapshot SET factId = 'f0' WHERE asin IN ('B000000009', 'B000000491')",
        // Writers that set the rowid onto another snapshot's: the snapshot
        // displaced goes, one ignored stays.
        "INSERT OR REPLACE INTO BsrSnapshot(rowid, factId, marketplace, asin, observedAt, rank, source, provenance)"
        " SELECT min(rowid), 'h', 'US', 'B000000011', '" + round + "', 3, 's', 'p' FROM BsrSnapshot"
        " WHERE asin IN ('B000000010', 'B000000490') GROUP BY asin",
        "UPDATE OR REPLACE BsrSnapshot SET rowid = (SELECT min(rowid) FROM BsrSnapshot b WHERE b.asin ="
        " (CASE BsrSnapshot.asin WHEN 'B000000014' THEN 'B000000012' ELSE 'B000000488' END))"
        " WHERE rowid IN (SELECT max(rowid) FROM BsrSnapshot WHERE asin IN ('B000000014', 'B000000486') GROUP BY asin)",
        "INSERT OR IGNORE INTO BsrSnapshot(rowid, factId, marketplace, asin, observedAt, rank, source, provenance)"
        " SELECT min(rowid), 'i', 'US', 'B000000017', '" + round + "', 4, 's', 'p' FROM BsrSnapshot"
        " WHERE asin IN ('B000000016', 'B000000484') GROUP BY asin",
    };
  };
  ASSERT_TRUE(snapshot_order::begin(builder.handle()));
  ASSERT_TRUE(snapshot_order::begin(builder.handle()));  // once only
  int pauses = 0;
  Status filled = snapshot_order::fill(builder.handle(), [&](std::chrono::milliseconds) {
    if (pauses++ == 0) {
      for (const std::string& write : writes("during")) worker.exec(write);
    }
    return true;
  });
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(pauses, 3);  // 8,000 rows a batch
  ASSERT_TRUE(snapshot_order::finish(builder.handle()));
  EXPECT_EQ(snapshot_order::state(builder.handle()).value(), snapshot_order::State::whole);
  EXPECT_EQ(difference("BsrSnapshotByProduct"), "0 missing, 0 stale");

  for (const std::string& write : writes("after")) worker.exec(write);
  worker.exec("DELETE FROM BsrSnapshot WHERE rowid % 5 = 0");
  EXPECT_EQ(difference("BsrSnapshotByProduct"), "0 missing, 0 stale");
  EXPECT_EQ(worker.text("SELECT count(*) FROM BsrSnapshotByProduct INDEXED BY BsrSnapshotByProduct_unusualKey"
                        " WHERE marketplace GLOB '*[^ -~]*' OR asin GLOB '*[^ -~]*'"),
            worker.text("SELECT count(*) FROM BsrSnapshot WHERE asin GLOB '*[^ -~]*'"));
  EXPECT_EQ(worker.text("PRAGMA integrity_check"), "ok");
}

// A copy, whole or filling, without one of its triggers (a tool that
// bulk-loads dropped it), or without the table of their notes, is not
// trusted: it is discarded in steps and made again, equal to the table
// with what was written meanwhile.
TEST_F(CopyFixture, ACopyWithoutAllOfItsTriggersIsMadeAgain) {
  const std::vector<std::string> drops = {
      "DROP TRIGGER BsrSnapshot_copyNoteInsert", "DROP TRIGGER BsrSnapshot_copyNoteUpdate",
      "DROP TRIGGER BsrSnapshot_copyInsert",     "DROP TRIGGER BsrSnapshot_copyDelete",
      "DROP TRIGGER BsrSnapshot_copyUpdate",     "DROP TABLE BsrSnapshotByProductDisplaced"};
  for (const bool whole : {true, false}) {
    for (const std::string& drop : drops) {
      SCOPED_TRACE((whole ? "whole: " : "filling: ") + drop);
      ASSERT_TRUE(snapshot_order::begin(builder.handle()));
      if (whole) {
        ASSERT_TRUE(snapshot_order::fill(builder.handle(), [](std::chrono::milliseconds) { return true; }));
        ASSERT_TRUE(snapshot_order::finish(builder.handle()));
      } else {
        ASSERT_FALSE(snapshot_order::fill(builder.handle(), [](std::chrono::milliseconds) { return false; }));
      }
      EXPECT_EQ(worker.text(std::string(snapshot_order::kWholeSql)), whole ? "1" : "0");
      worker.exec(drop);
      EXPECT_EQ(snapshot_order::state(builder.handle()).value(), snapshot_order::State::untrusted);
      EXPECT_EQ(worker.text(std::string(snapshot_order::kWholeSql)), "0");
      // Writes fail while the triggers name a table that is gone.
      if (drop.starts_with("DROP TRIGGER")) {
        worker.exec("INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
                    " VALUES ('t', 'US', 'B000000001', '" + std::to_string(whole) + drop + "', 1, 's', 'p');"
                    " DELETE FROM BsrSnapshot WHERE rowid IN (SELECT rowid FROM BsrSnapshot ORDER BY rowid LIMIT 10)");
      }

      int pauses = 0;
      ASSERT_TRUE(snapshot_order::discard(builder.handle(), [&](std::chrono::milliseconds) { return ++pauses > 0; }));
      EXPECT_GE(pauses, whole ? 2 : 0);  // 8,000 rows a step
      EXPECT_EQ(snapshot_order::state(builder.handle()).value(), snapshot_order::State::absent);
      ASSERT_TRUE(snapshot_order::begin(builder.handle()));
      ASSERT_TRUE(snapshot_order::fill(builder.handle(), [](std::chrono::milliseconds) { return true; }));
      ASSERT_TRUE(snapshot_order::finish(builder.handle()));
      EXPECT_EQ(difference("BsrSnapshotByProduct"), "0 missing, 0 stale");
      ASSERT_TRUE(snapshot_order::discard(builder.handle(), [](std::chrono::milliseconds) { return true; }));
    }
  }
  EXPECT_EQ(worker.text("PRAGMA integrity_check"), "ok");
}

// The indexes an interim version kept in the copy's place, where they are
// not kept (not as it made them), are dropped without overwriting their
// pages, which would write each through the log, and the connection
// overwrites what it deletes again afterwards.
TEST_F(CopyFixture, TheInterimIndexesGoWithoutWritingTheirPages) {
  worker.exec(testing::kInterimIndexesSql);
  worker.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::int64_t pages = std::stoll(
      worker.text("SELECT count(*) FROM dbstat WHERE name IN ('BsrSnapshot_product', 'BsrSnapshot_unusualKey')").value());
  ASSERT_GT(pages, 100);
  const std::int64_t free_before = std::stoll(worker.text("PRAGMA freelist_count").value());
  ASSERT_TRUE(sqlite3_exec(builder.handle(), "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr) == SQLITE_OK);
  ASSERT_TRUE(snapshot_order::drop_replaced_indexes(builder.handle()));
  EXPECT_EQ(worker.text("SELECT count(*) FROM sqlite_schema WHERE name IN ('BsrSnapshot_product',"
                        " 'BsrSnapshot_unusualKey')"),
            "0");
  int log_pages = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(worker.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, nullptr),
            SQLITE_OK);
  EXPECT_LT(log_pages, pages / 10);
  EXPECT_EQ(std::stoll(worker.text("PRAGMA freelist_count").value()) - free_before, pages);
  Result<std::optional<std::int64_t>> secure = first_integer(builder.handle(), "PRAGMA secure_delete");
  EXPECT_EQ(secure.value().value_or(-1), 1);
  ASSERT_TRUE(snapshot_order::drop_replaced_indexes(builder.handle()));  // none left
}

// A fill stopped part-way keeps its rows and its triggers; the next fill
// makes it whole. Until it is, the state says so.
TEST_F(CopyFixture, AStoppedFillIsTakenUpByTheNext) {
  EXPECT_EQ(snapshot_order::state(builder.handle()).value(), snapshot_order::State::absent);
  ASSERT_TRUE(snapshot_order::begin(builder.handle()));
  Status stopped = snapshot_order::fill(builder.handle(), [](std::chrono::milliseconds) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stopped");
  EXPECT_EQ(worker.text("SELECT count(*) FROM BsrSnapshotByProductFill"), "8000");
  EXPECT_EQ(snapshot_order::state(builder.handle()).value(), snapshot_order::State::filling);

  worker.exec("DELETE FROM BsrSnapshot WHERE rowid % 3 = 0; UPDATE BsrSnapshot SET rank = 0 WHERE rowid % 3 = 1");
  ASSERT_TRUE(snapshot_order::begin(builder.handle()));
  ASSERT_TRUE(snapshot_order::fill(builder.handle(), [](std::chrono::milliseconds) { return true; }));
  ASSERT_TRUE(snapshot_order::finish(builder.handle()));
  EXPECT_EQ(difference("BsrSnapshotByProduct"), "0 missing, 0 stale");
}

// The snapshots are read through the interim version's indexes by product
// only where both are there as it made them; where either is made otherwise
// or missing, from the table (the copy is not there either).
TEST(SnapshotSourceTest, TrustsTheInterimIndexesOnlyAsTheInterimVersionMadeThem) {
  const std::string product =
      "CREATE INDEX BsrSnapshot_product ON BsrSnapshot"
      "(UPPER(TRIM(marketplace)),UPPER(TRIM(asin)),observedAt,rank,factId,marketplace,asin);";
  const std::string unusual =
      "CREATE INDEX BsrSnapshot_unusualKey ON BsrSnapshot(marketplace,asin) "
      "WHERE marketplace GLOB '*[^ -~]*' OR asin GLOB '*[^ -~]*';";
  const struct {
    const char* name;
    std::string sql;
    snapshot_order::Source source;
  } cases[] = {
      {"both as made", testing::kInterimIndexesSql, snapshot_order::Source::interim_index},
      {"both as made, without IF NOT EXISTS", product + unusual, snapshot_order::Source::interim_index},
      {"the index by product without the columns it covers",
       "CREATE INDEX BsrSnapshot_product ON BsrSnapshot(UPPER(TRIM(marketplace)),UPPER(TRIM(asin)),observedAt);" +
           unusual,
       snapshot_order::Source::table},
      {"the index by product on the stored keys",
       "CREATE INDEX BsrSnapshot_product ON BsrSnapshot(marketplace,asin,observedAt,rank,factId);" + unusual,
       snapshot_order::Source::table},
      {"the index by product partial",
       product.substr(0, product.size() - 1) + " WHERE rank > 0;" + unusual, snapshot_order::Source::table},
      {"the index of unusual keys without its condition",
       product + "CREATE INDEX BsrSnapshot_unusualKey ON BsrSnapshot(marketplace,asin);", snapshot_order::Source::table},
      {"the index of unusual keys on the marketplace's alone",
       product + "CREATE INDEX BsrSnapshot_unusualKey ON BsrSnapshot(marketplace,asin) WHERE marketplace GLOB '*[^ -~]*';",
       snapshot_order::Source::table},
      {"the index by product alone", product, snapshot_order::Source::table},
      {"the index of unusual keys alone", unusual, snapshot_order::Source::table},
  };
  testing::TempDir dir;
  Result<std::shared_ptr<Pool>> opened = init_pool(dir.path() / "history.sqlite");
  ASSERT_TRUE(opened) << opened.error().message;
  testing::SqliteFile db(dir.path() / "history.sqlite");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec(c.sql);
    Result<snapshot_order::Source> source = snapshot_order::source(db.handle());
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(*source, c.source);
    db.exec("DROP INDEX IF EXISTS BsrSnapshot_product; DROP INDEX IF EXISTS BsrSnapshot_unusualKey;");
  }
}

}  // namespace
}  // namespace quorvex::server::db
