/*
 * Tests for the server's SQLite store: the schema made on first start, the connection pool, and
 * the typed read and write helpers built on it. Most tests open a pool on a file in a fresh
 * temporary folder and take connections from it. A connection goes back to the pool when its
 * `Connection` object is destroyed, so the order of scopes and `reset()` calls decides which
 * connection a later `take` returns. Some tests open raw `sqlite3` handles beside the pool to hold
 * locks or check state the helpers do not show.
 */
#include "server/store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>

#include "server/store/db_rows.h"
#include "server/store/db_store.h"
#include "tests/server/support/temp_dir.h"
#include "tests/server/support/test_http.h"
#include "tests/support/waiting.h"

namespace quorvex::server::db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Opens a pool through `init_pool` and records a non-fatal failure with the error's message,
// returning null instead, so each caller must `ASSERT_TRUE` the result before using it.
std::shared_ptr<Pool> open_pool(const fs::path& file, PoolOptions options = {}) {
  Result<std::shared_ptr<Pool>> pool = init_pool(file, options);
  if (!pool) ADD_FAILURE() << pool.error().message;
  return pool.ok() ? pool.value() : nullptr;
}

// Records a non-fatal failure with the error's message when `acquire` fails, then takes the value
// out of the result.
Connection take(const std::shared_ptr<Pool>& pool) {
  Result<Connection> connection = acquire(pool);
  if (!connection) ADD_FAILURE() << connection.error().message;
  return std::move(connection).value();
}

// "name TYPE notnull default pk" for every column of `table`, in order.
std::vector<std::string> describe_table(const Connection& connection, const std::string& table) {
  std::vector<std::string> columns;
  // `pk` is the column's 1-based position in the primary key, or 0 if it is not part of it, so
  // "KEY2" marks the second column of a composite key. `dflt_value` is the default as written in
  // the definition, which is why text defaults keep their quotes, as in "DEFAULT 'ads'".
  auto rows = query_rows<std::string, std::string, std::int64_t, std::optional<std::string>, std::int64_t>(
      connection, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table);
  for (auto& [name, type, notnull, default_value, pk] : rows.value()) {
    std::string text = name + " " + type;
    if (notnull) text += " NOT NULL";
    if (default_value) text += " DEFAULT " + *default_value;
    if (pk) text += " KEY" + std::to_string(pk);
    columns.push_back(text);
  }
  return columns;
}

// A fresh database with the default pool and one connection taken.
class DatabaseTest : public ::testing::Test {
 protected:
  // A failed `ASSERT_TRUE` ends `SetUp` before `take` is called on a null pool, and gtest then
  // skips the test body.
  void SetUp() override {
    pool = open_pool(dir.path() / "history.sqlite");
    ASSERT_TRUE(pool);
    c = take(pool);
  }
  // Members are destroyed in reverse order: the connection goes back first, then the pool is
  // released, and only then is the folder that holds the file removed.
  TempDir dir;
  std::shared_ptr<Pool> pool;
  Connection c;
};

TEST(SchemaTest, CreatesAllTablesWithTheirColumnsInOrder) {
  TempDir dir;
  // The path has two folders that do not exist yet, so a successful open shows that `init_pool`
  // creates the parent folders.
  auto pool = open_pool(dir.path() / "a/b/history.sqlite");
  ASSERT_TRUE(pool);
  Connection connection = take(pool);

  // One entry per schema table, each in the form `describe_table` builds, with columns in
  // declaration order, so a reordered, retyped or re-defaulted column makes the comparison fail.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"WorkspacePreference", {"name TEXT KEY1", "value TEXT NOT NULL", "updatedAt TEXT NOT NULL"}},
      {"Audit", {"id TEXT KEY1", "action TEXT NOT NULL", "createdAt TEXT NOT NULL"}},
      {"Profile",
       {"profileId TEXT KEY1", "accountId TEXT", "countryCode TEXT", "currencyCode TEXT", "timezone TEXT",
        "marketplace TEXT", "accountName TEXT", "provenance TEXT NOT NULL", "active INTEGER NOT NULL DEFAULT 1"}},
      {"Entity",
       {"profileId TEXT KEY1", "resource TEXT KEY2", "entityId TEXT KEY3", "fields TEXT NOT NULL",
        "provenance TEXT NOT NULL", "syncedAt TEXT NOT NULL"}},
      {"Metric",
       {"profileId TEXT KEY1", "kind TEXT KEY2", "date TEXT KEY3", "dimensionKey TEXT KEY4", "campaignId TEXT",
        "adGroupId TEXT", "impressions REAL", "clicks REAL", "cost REAL", "sales REAL", "purchases REAL",
        "fields TEXT", "provenance TEXT", "syncedAt TEXT"}},
      {"SyncJob",
       {"id TEXT KEY1", "connectionId TEXT NOT NULL DEFAULT 'ads'", "profileId TEXT NOT NULL",
        "resource TEXT NOT NULL", "status TEXT NOT NULL", "startedAt TEXT", "completedAt TEXT",
        "createdAt TEXT NOT NULL", "recordsFetched INTEGER DEFAULT 0", "recordsCreated INTEGER DEFAULT 0",
        "recordsUpdated INTEGER DEFAULT 0", "recordsSkipped INTEGER DEFAULT 0", "errorCount INTEGER DEFAULT 0",
        "cursor TEXT", "reportId TEXT", "startDate TEXT", "endDate TEXT", "attempts INTEGER DEFAULT 0",
        "nextAttemptAt TEXT NOT NULL"}},
      {"SyncCheckpoint",
       {"profileId TEXT KEY1", "resource TEXT KEY2", "syncCursor TEXT", "lastSuccessfulSync TEXT",
        "lastRequestedRange TEXT", "apiVersion TEXT NOT NULL"}},
      {"SyncError",
       {"id TEXT KEY1", "jobId TEXT", "category TEXT NOT NULL", "message TEXT NOT NULL", "createdAt TEXT NOT NULL"}},
      {"PlenkProductMetadata",
       {"marketplace TEXT NOT NULL KEY1", "asin TEXT NOT NULL KEY2", "title TEXT NOT NULL DEFAULT ''",
        "productType TEXT NOT NULL DEFAULT ''", "imageUrl TEXT", "colors TEXT NOT NULL DEFAULT '[]'",
        "lastSeenAt TEXT NOT NULL", "price REAL"}},
      {"PlenkSalesDaily",
       {"marketplace TEXT NOT NULL KEY1", "asin TEXT NOT NULL KEY2", "saleDate TEXT NOT NULL KEY3",
        "units INTEGER NOT NULL DEFAULT 0", "cancelled INTEGER NOT NULL DEFAULT 0",
        "returned INTEGER NOT NULL DEFAULT 0", "grossSales REAL NOT NULL DEFAULT 0",
        "royalties REAL NOT NULL DEFAULT 0", "productType TEXT NOT NULL DEFAULT ''",
        "title TEXT NOT NULL DEFAULT ''", "lastSeenAt TEXT NOT NULL", "royalty REAL", "observedAt TEXT"}},
      {"ProductReview",
       {"id TEXT KEY1", "asin TEXT NOT NULL", "marketplace TEXT NOT NULL DEFAULT 'US'", "designName TEXT",
        "designId TEXT", "productType TEXT", "headline TEXT NOT NULL", "comment TEXT NOT NULL", "author TEXT",
        "reviewDate TEXT NOT NULL", "rating REAL NOT NULL DEFAULT 5.0", "verifiedPurchase INTEGER DEFAULT 1",
        "imageUrl TEXT", "bsr INTEGER", "lastSold TEXT", "reviewUrl TEXT", "reviewImages TEXT DEFAULT '[]'",
        "createdAt TEXT NOT NULL"}},
      {"BsrSnapshot",
       {"factId TEXT NOT NULL KEY1", "marketplace TEXT NOT NULL KEY2", "asin TEXT NOT NULL KEY3",
        "observedAt TEXT NOT NULL KEY4", "rank INTEGER NOT NULL", "category TEXT", "source TEXT NOT NULL",
        "provenance TEXT NOT NULL"}},
      {"BsrWatchlist",
       {"asin TEXT NOT NULL KEY1", "marketplace TEXT NOT NULL KEY2", "isWatched INTEGER NOT NULL DEFAULT 1",
        "note TEXT", "updatedAt TEXT NOT NULL"}},
      {"AutomationRule",
       {"id TEXT KEY1", "name TEXT NOT NULL", "isEnabled INTEGER NOT NULL DEFAULT 1",
        "conditionsJson TEXT NOT NULL", "actionType TEXT NOT NULL", "actionValue TEXT NOT NULL",
        "scope TEXT NOT NULL DEFAULT 'ALL_CAMPAIGNS'", "schedule TEXT NOT NULL DEFAULT 'EVERY_SYNC'",
        "lastRunAt TEXT", "createdAt TEXT NOT NULL", "ruleType TEXT NOT NULL DEFAULT 'METRIC'",
        "scheduleConfigJson TEXT DEFAULT '{}'"}},
      {"AutomationLog",
       {"id TEXT KEY1", "ruleName TEXT NOT NULL", "campaignId TEXT", "campaignName TEXT",
        "actionType TEXT NOT NULL", "previousValue TEXT", "newValue TEXT", "reason TEXT NOT NULL",
        "createdAt TEXT NOT NULL"}},
      {"AdsSmartBidsConfig",
       {"id TEXT KEY1", "isAutoBiddingEnabled INTEGER NOT NULL DEFAULT 0",
        "globalTargetAcos REAL NOT NULL DEFAULT 0.15", "minBidFloor REAL NOT NULL DEFAULT 0.05",
        "maxBidCeiling REAL NOT NULL DEFAULT 1.50", "bidStepPct REAL NOT NULL DEFAULT 0.05",
        "updatedAt TEXT NOT NULL"}},
      {"RuleProposal",
       {"id TEXT KEY1", "ruleId TEXT NOT NULL", "campaignId TEXT NOT NULL", "campaignName TEXT",
        "proposedAction TEXT NOT NULL", "reason TEXT NOT NULL", "metricsJson TEXT NOT NULL",
        "status TEXT NOT NULL DEFAULT 'PENDING'", "createdAt TEXT NOT NULL"}},
      {"ProductPriceOverride", {"asin TEXT KEY1", "price REAL NOT NULL", "updatedAt TEXT NOT NULL"}},
      {"PendingAmazonPriceUpdates",
       {"id TEXT KEY1", "asin TEXT NOT NULL", "designId TEXT", "marketplace TEXT", "productType TEXT",
        "title TEXT", "oldPrice REAL", "newPrice REAL NOT NULL", "status TEXT NOT NULL DEFAULT 'pending'",
        "createdAt TEXT NOT NULL", "updatedAt TEXT", "error TEXT"}},
      {"PendingAmazonDeletions",
       {"id TEXT KEY1", "designName TEXT NOT NULL", "plenkDesignId TEXT", "status TEXT NOT NULL DEFAULT 'pending'",
        "createdAt TEXT NOT NULL", "completedAt TEXT", "error TEXT"}},
      {"ExternalAdRecords",
       {"id INTEGER KEY1", "channel TEXT NOT NULL", "date TEXT NOT NULL", "endDate TEXT",
        "spend REAL NOT NULL DEFAULT 0", "impressions REAL NOT NULL DEFAULT 0", "clicks REAL NOT NULL DEFAULT 0",
        "orders REAL NOT NULL DEFAULT 0", "units REAL NOT NULL DEFAULT 0", "revenue REAL NOT NULL DEFAULT 0",
        "source TEXT NOT NULL DEFAULT 'manual'", "campaignName TEXT", "notes TEXT", "createdAt TEXT NOT NULL"}},
      {"RoyaltyGroupSettings", {"id INTEGER KEY1", "settings TEXT NOT NULL", "updatedAt TEXT NOT NULL"}},
      {"RoyaltyGroupIntelligenceHistory",
       {"id INTEGER KEY1", "recordedAt TEXT NOT NULL", "source TEXT NOT NULL", "summary TEXT NOT NULL"}},
      {"ImportFact",
       {"id TEXT KEY1", "importType TEXT NOT NULL", "payload TEXT NOT NULL", "provenance TEXT",
        "recordedAt TEXT NOT NULL", "uploadedAt TEXT"}},
      {"ImportUndo", {"factId TEXT KEY1", "undoneAt TEXT NOT NULL"}},
  };
  // Keeps the map and the count in step: 25 tables here, which with the two change tables and
  // `DatabaseIdentity` gives the 28 checked below.
  ASSERT_EQ(expected.size(), 25u);
  // The loop runs over the server's own list, `kSchemaTables`, so any table the server lists but
  // this map lacks fails at `ASSERT_NE` and names the table.
  for (const char* table : kSchemaTables) {
    auto wanted = expected.find(table);
    ASSERT_NE(wanted, expected.end()) << table;
    EXPECT_EQ(describe_table(connection, table), wanted->second) << table;
  }
  // Nothing else but the server's own additions: the indexes, the change
  // marks with their triggers, and the database's identity.
  auto names = [&](const char* type) {
    std::vector<std::string> found;
    // `NOT LIKE 'sqlite_%'` leaves out SQLite's internal objects, such as the sequence table that
    // AUTOINCREMENT makes. `sql IS NOT NULL` leaves out the automatic indexes behind primary keys,
    // whose `sql` is null, so only objects the server defines are counted.
    auto rows = query_rows<std::string>(
        connection,
        "SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%' AND sql IS NOT NULL "
        "ORDER BY name",
        type);
    for (auto& [name] : rows.value()) {
      found.push_back(name);
    }
    return found;
  };
  // 28 = the 25 schema tables + `PlenkSalesDailyChange` + `MetricChange` + `DatabaseIdentity`.
  EXPECT_EQ(names("table").size(), 28u);
  for (const char* change : {"PlenkSalesDailyChange", "MetricChange"}) {
    EXPECT_EQ(describe_table(connection, change),
              (std::vector<std::string>{"block INTEGER KEY1", "version INTEGER NOT NULL"}));
  }
  EXPECT_EQ(describe_table(connection, "DatabaseIdentity"),
            (std::vector<std::string>{"id INTEGER KEY1", "token TEXT NOT NULL"}));
  // A random 128-bit token, in hex.
  const auto identity = query_value<std::string>(connection, "SELECT token FROM DatabaseIdentity");
  ASSERT_TRUE(identity.ok() && *identity);
  // 128 bits at 4 bits per hex digit gives 32 characters.
  EXPECT_EQ(identity.value()->size(), 32u);
  // (The indexes built after start are not made here:
  // server/store/background_indexes.h.)
  EXPECT_EQ(names("index"),
            (std::vector<std::string>{"ExternalAdRecords_date",
                                      "ImportFact_catalog", "Metric_campaignDay", "PendingAmazonPriceUpdates_designId",
                                      "PendingAmazonPriceUpdates_pending", "PlenkProductMetadata_asin",
                                      "PlenkProductMetadata_asinKey", "PlenkSalesDaily_observedAt",
                                      "PlenkSalesDaily_saleDay", "PlenkSalesDaily_soldProduct"}));
  // Five triggers per change table: delete, insert, replace, update and update_replace, for
  // `Metric` and `PlenkSalesDaily`, sorted by name as the query orders them.
  EXPECT_EQ(names("trigger"),
            (std::vector<std::string>{"MetricChange_delete", "MetricChange_insert", "MetricChange_replace",
                                      "MetricChange_update", "MetricChange_update_replace",
                                      "PlenkSalesDailyChange_delete", "PlenkSalesDailyChange_insert",
                                      "PlenkSalesDailyChange_replace", "PlenkSalesDailyChange_update",
                                      "PlenkSalesDailyChange_update_replace"}));
  // AUTOINCREMENT and the single-row check are part of the definitions.
  EXPECT_NE(query_value<std::string>(connection, "SELECT sql FROM sqlite_schema WHERE name = 'ExternalAdRecords'")
                .value().value_or("")
                .find("AUTOINCREMENT"),
            std::string::npos);
}

TEST_F(DatabaseTest, DefaultsAndChecksHold) {
  // The insert leaves out every column that has a default, so the row read back shows those
  // defaults.
  ASSERT_TRUE(execute(c,
                      "INSERT INTO AutomationRule(id, name, conditionsJson, actionType, actionValue, createdAt) "
                      "VALUES ('r', 'n', '[]', 'PAUSE', '1', 't')")
                  .ok());
  auto rule = query_row<std::string, std::string, std::string, std::string, std::int64_t>(
      c, "SELECT scope, schedule, ruleType, scheduleConfigJson, isEnabled FROM AutomationRule");
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(*rule, std::make_tuple(std::string("ALL_CAMPAIGNS"), std::string("EVERY_SYNC"),
                                   std::string("METRIC"), std::string("{}"), std::int64_t{1}));

  // `RoyaltyGroupSettings` accepts only id 1, so a row with id 2 must be rejected.
  EXPECT_FALSE(execute(c, "INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (2, '{}', 't')").ok());
  EXPECT_TRUE(execute(c, "INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1, '{}', 't')").ok());
  // `price` in `PlenkProductMetadata`, and `royalty` and `observedAt` in `PlenkSalesDaily`, must
  // accept NULL.
  EXPECT_TRUE(execute(c,
                      "INSERT INTO PlenkProductMetadata(marketplace, asin, lastSeenAt, price) VALUES ('US', 'A', 't', NULL)")
                  .ok());
  EXPECT_TRUE(execute(c,
                      "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, lastSeenAt, royalty, observedAt) "
                      "VALUES ('US', 'A', '2025-01-01', 't', NULL, NULL)")
                  .ok());
}

TEST(SchemaTest, SecondStartLeavesRowsAndTablesAlone) {
  TempDir dir;
  fs::path file = dir.path() / "history.sqlite";
  std::string identity;
  {
    auto pool = open_pool(file);
    ASSERT_TRUE(pool);
    Connection c = take(pool);
    ASSERT_TRUE(set_preference(c, "kept", "yes").ok());
    // Dropping a table simulates a file that lacks part of the schema, which the next start must
    // put back.
    ASSERT_TRUE(execute(c, "DROP TABLE ImportUndo").ok());
    // Read before the pool closes, so the token can be compared after reopening.
    identity = query_value<std::string>(c, "SELECT token FROM DatabaseIdentity").value().value_or("");
  }
  // The second start runs the schema step on a file that already has rows and a token.
  auto pool = open_pool(file);
  ASSERT_TRUE(pool);
  Connection c = take(pool);
  EXPECT_EQ(get_preference(c, "kept").value(), "yes");
  // The database keeps its identity: kept results stay valid across starts.
  EXPECT_FALSE(identity.empty());
  EXPECT_EQ(query_value<std::string>(c, "SELECT token FROM DatabaseIdentity").value().value_or(""), identity);
  EXPECT_EQ(describe_table(c, "ImportUndo").size(), 2u);  // a missing table is created again
}

// The identity is written once, when it is missing; a start finds it there
// without writing, so another program's write transaction never holds the
// start up for the busy time-out.
TEST(SchemaTest, TheIdentityIsMadeWhenMissingAndOtherwiseNeedsNoWriteLock) {
  TempDir dir;
  const fs::path file = dir.path() / "history.sqlite";
  ASSERT_TRUE(open_pool(file));
  // Raw handles skip the pool's settings. In particular they set no busy time-out, so a lock the
  // handle cannot get fails at once instead of being waited for.
  const auto open_raw = [&] {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    return std::unique_ptr<sqlite3, decltype(&sqlite3_close)>(handle, sqlite3_close);
  };
  const auto identity = [](sqlite3* handle) {
    sqlite3_stmt* statement = nullptr;
    std::string token;
    sqlite3_prepare_v2(handle, "SELECT token FROM DatabaseIdentity", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) token = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return token;
  };
  auto writer = open_raw();
  auto starting = open_raw();  // no busy time-out: a lock it needs fails at once
  // The pool's start already made the token; `starting` only reads it.
  const std::string made = identity(starting.get());
  ASSERT_FALSE(made.empty());

  // `writer` now holds the write lock. Since the pool left the file in WAL mode, `starting` can
  // still read, but any write it attempted would fail with busy at once.
  ASSERT_EQ(sqlite3_exec(writer.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Succeeds only if, with the token present, `make_database_identity` finishes without asking for
  // the write lock.
  Status kept = make_database_identity(starting.get());
  EXPECT_TRUE(kept.ok()) << kept.error().message;
  // Removes the token and commits, which frees the lock, so the next call must write a new one.
  ASSERT_EQ(sqlite3_exec(writer.get(), "DELETE FROM DatabaseIdentity; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  // With the row gone, the call writes a fresh token: it has the same 32-character length as the
  // old one but a different value.
  Status remade = make_database_identity(starting.get());
  EXPECT_TRUE(remade.ok()) << remade.error().message;
  EXPECT_EQ(identity(starting.get()).size(), made.size());
  EXPECT_NE(identity(starting.get()), made);
}

TEST(PoolTest, EveryConnectionCarriesTheSettings) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "history.sqlite");
  ASSERT_TRUE(pool);
  // The default pool opens all sixteen connections at start, before any is asked for.
  EXPECT_EQ(status(*pool).open, 16u);
  // Take all sixteen so that every one is checked, not just the first.
  std::vector<Connection> held;
  // The pool hands back the most recently returned connection first, so taking and returning one
  // at a time would check the same connection each time.
  for (int i = 0; i < 16; ++i) held.push_back(take(pool));
  for (const Connection& c : held) {
    EXPECT_EQ(query_value<std::int64_t>(c, "PRAGMA busy_timeout").value().value_or(-1), 30000);
    EXPECT_EQ(query_value<std::string>(c, "PRAGMA journal_mode").value().value_or(""), "wal");
    EXPECT_EQ(query_value<std::int64_t>(c, "PRAGMA foreign_keys").value().value_or(-1), 1);
    EXPECT_EQ(query_value<std::int64_t>(c, "PRAGMA secure_delete").value().value_or(-1), 1);
    EXPECT_EQ(query_value<std::int64_t>(c, "PRAGMA synchronous").value().value_or(-1), 1);  // NORMAL
    // A sixteenth of two thirds of the 64 MB budget, in kibibytes.
    EXPECT_EQ(query_value<std::int64_t>(c, "PRAGMA cache_size").value().value_or(0), -2730);
    EXPECT_EQ(query_value<std::int64_t>(c, "PRAGMA temp_store").value().value_or(-1), 2);  // MEMORY
  }
}

TEST(PoolTest, ExhaustedPoolFailsAfterTheAcquireTimeoutAndRecoversOnReturn) {
  TempDir dir;
  PoolOptions options;
  // Two connections and a 200 ms wait: once both are taken, a third request has nothing to get
  // before its time-out.
  options.max_connections = 2;
  options.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = open_pool(dir.path() / "history.sqlite", options);
  ASSERT_TRUE(pool);
  // Kept in an optional so the giver thread can return it with `reset()` while the main thread
  // waits.
  std::optional<Connection> first = take(pool);
  Connection second = take(pool);

  auto started = std::chrono::steady_clock::now();
  // Both connections are held and none comes back, so this waits the whole 200 ms and then fails.
  Result<Connection> third = acquire(pool);
  EXPECT_FALSE(third.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_NE(third.error().message.find("timed out"), std::string::npos);

  // A connection given back while someone waits is handed over (the wait
  // has a ceiling of its own: the hand-over is the subject, not the time).
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Giving the connection back is what should wake the waiting `acquire_by` below.
    first.reset();
  });
  // The deadline is the shared test ceiling, not the 200 ms time-out, so only the hand-over
  // decides the outcome.
  EXPECT_TRUE(acquire_by(pool, std::chrono::steady_clock::now() + quorvex::testing::kEventCeiling).ok());
  giver.join();
}

TEST(PoolTest, TheConnectionReturnedLastIsHandedOutFirst) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "history.sqlite");
  ASSERT_TRUE(pool);
  // One request after another keeps getting the same (warm) connection.
  sqlite3* first = nullptr;
  // Each pass returns its connection at the end of the loop body, so the next pass takes that same
  // handle back.
  for (int i = 0; i < 4; ++i) {
    Connection c = take(pool);
    if (i == 0) first = c.handle();
    EXPECT_EQ(c.handle(), first) << i;
  }
  std::optional<Connection> a = take(pool);
  std::optional<Connection> b = take(pool);
  sqlite3* b_handle = b->handle();
  sqlite3* a_handle = a->handle();
  // `b` goes back first and `a` last, so `a` is on top and is handed out next.
  b.reset();
  a.reset();
  EXPECT_EQ(take(pool).handle(), a_handle);
  // Shows the two handles are separate connections, so the check above really picks one over the
  // other.
  EXPECT_NE(a_handle, b_handle);
}

// Cache misses of `connection` since the last call.
int cache_misses(const Connection& connection) {
  int misses = 0, highest = 0;
  // The last argument resets the counter, so each call reports only the misses since the previous
  // call.
  sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 1);
  return misses;
}

TEST(PoolTest, AConnectionKeepsItsShareOfTheCacheHoweverMuchTheOthersRead) {
  TempDir dir;
  auto pool = open_pool(dir.path() / "history.sqlite");
  ASSERT_TRUE(pool);
  {
    // Returned at the end of this block, so it is the first connection taken afterwards.
    Connection writer = take(pool);
    // More pages than the whole budget, and a table of a hundred pages.
    for (const char* sql : {"CREATE TABLE big(x BLOB)", "CREATE TABLE small(x BLOB)",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
                            " INSERT INTO big SELECT randomblob(3900) FROM n",
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
                            " INSERT INTO small SELECT randomblob(3900) FROM n"}) {
      // The big table holds 20000 × 3900 = 78,000,000 bytes of blobs, more than the whole 64 MB
      // cache budget, so reading it would push out any cache shared across connections.
      ASSERT_TRUE(execute(writer, sql).ok()) << sql;
    }
  }
  constexpr const char* kReadBig = "SELECT SUM(LENGTH(x)) FROM big";
  constexpr const char* kReadSmall = "SELECT SUM(LENGTH(x)) FROM small";
  // The writer's connection comes back first; `a` is one that read nothing.
  std::optional<Connection> b = take(pool), c = take(pool), a = take(pool);
  // Two connections read the big table through their caches and go idle.
  for (Connection* reader : {&*b, &*c}) {
    // Both readers fill their caches with the big table; if a read on one could evict pages from
    // another's cache, `a` would lose what it cached below.
    ASSERT_EQ(query_value<std::int64_t>(*reader, kReadBig).value_or(0), 20000 * 3900);
  }
  // Returning `b` and `c` lets them go idle with full caches while `a` is still held.
  b.reset();
  c.reset();
  // The third, which had read nothing, still caches the small table: read
  // again, it comes from the cache, not the file.
  ASSERT_EQ(query_value<std::int64_t>(*a, kReadSmall).value_or(0), 100 * 3900);
  // The first read loads the small table from the file: at least 100 misses, one or more for each
  // of the 100 rows. This call also resets the counter.
  EXPECT_GE(cache_misses(*a), 100);
  ASSERT_EQ(query_value<std::int64_t>(*a, kReadSmall).value_or(0), 100 * 3900);
  // The second read finds the pages in `a`'s own cache; a miss or two for pages outside the rows
  // is allowed.
  EXPECT_LE(cache_misses(*a), 2);
}

// A coroutine's Result in an optional: co_spawn needs a value it can make
// empty, which Result has not.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  // The awaited `Result` is moved into the optional, which gives `co_spawn` and `use_future` a
  // value type they can hold empty.
  co_return co_await std::move(task);
}

TEST(PoolTest, TheDeadlineCountsFromTheRequestEvenWhenEveryThreadIsBusy) {
  TempDir dir;
  PoolOptions options;
  // One connection and one blocking thread: while `slow` runs, no other work can get either, and
  // the 300 ms time-out ends long before the 1500 ms hold does.
  options.max_connections = 1;
  options.blocking_threads = 1;
  options.acquire_timeout = std::chrono::milliseconds(300);
  auto pool = open_pool(dir.path() / "history.sqlite", options);
  ASSERT_TRUE(pool);
  quorvex::testing::IoThreads io;

  // The only thread holds the only connection for well past the deadline.
  std::promise<void> holding;
  // Signals only once it has the connection and is running on the pool's only thread, then holds
  // both for 1500 ms.
  auto slow = [&holding](Connection&) {
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return 1;
  };
  std::future<std::optional<Result<int>>> first =
      boost::asio::co_spawn(boost::asio::make_strand(io.io), optional_of(run(pool, slow)), boost::asio::use_future);
  // Waits until `slow` is running, so the second request is queued behind it and not served first.
  holding.get_future().wait();

  // Queued behind it: answered with the time-out error at the deadline (and
  // logged: the handler's answer to it, a 500, says nothing of why), and its
  // work never runs, not even once the thread is free.
  std::atomic<bool> ran{false};
  auto queued = [&ran](Connection&) {
    ran = true;
    return 2;
  };
  ::testing::internal::CaptureStdout();
  // Its 300 ms deadline counts from here, not from when the blocking thread frees up, so it fails
  // long before `slow` ends.
  std::optional<Result<int>> second = io.run(optional_of(run(pool, queued)));
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(second->ok());
  EXPECT_NE(second->error().message.find("timed out"), std::string::npos);
  EXPECT_NE(log.find("Database work got no connection in time: timed out"), std::string::npos) << log;
  // `get` blocks until `slow` finishes, so from here on the thread and the connection are free.
  EXPECT_TRUE(first.get()->ok());
  auto after = [](Connection&) { return 3; };
  // New work on the now-free thread runs and returns its value.
  EXPECT_EQ(io.run(optional_of(run(pool, after)))->value(), 3);
  // Checked after `after` has run on the freed thread, so the abandoned `queued` has had its
  // chance and still did not run.
  EXPECT_FALSE(ran);
}

// A job may hold the last reference to the pool (one abandoned at its
// deadline is dropped by a pool thread long after its caller left): the pool
// is then let go of on its own thread, which cannot wait for itself.
TEST(PoolTest, ThePoolMayBeLetGoOfInsideOneOfItsOwnJobs) {
  TempDir dir;
  PoolOptions options;
  options.blocking_threads = 1;
  auto pool = open_pool(dir.path() / "history.sqlite", options);
  ASSERT_TRUE(pool);
  // Watches the pool without keeping it alive, so `expired()` turns true only once the last strong
  // reference is gone.
  std::weak_ptr<Pool> watched = pool;
  std::promise<void> released;
  // The job's captured copy, `keep`, holds a reference, and the job blocks until `released` is
  // set.
  boost::asio::post(blocking_threads(*pool).executor(),
                    [keep = pool, let_go = released.get_future().share()] { let_go.wait(); });
  // Once the test's own reference is gone, the job's copy is the last one.
  pool.reset();
  // Unblocks the job; when the finished job is destroyed on the pool thread, the pool is destroyed
  // there too.
  released.set_value();
  // Passes only if that destruction finishes instead of hanging on its own thread.
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return watched.expired(); }));
}

TEST(PoolTest, ConnectionsPastTheirLifetimeAreReplaced) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 3;
  // A 100 ms lifetime with a 20 ms maintenance round, so the 150 ms hold below runs past the
  // lifetime.
  options.max_lifetime = std::chrono::milliseconds(100);
  options.reaper_interval = std::chrono::milliseconds(20);
  auto pool = open_pool(dir.path() / "history.sqlite", options);
  ASSERT_TRUE(pool);
  {
    Connection c = take(pool);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }  // returned past its lifetime: closed, not reused
  // The maintenance keeps the pool full; on a busy machine its next round
  // may come late, so wait for it rather than for a fixed time.
  quorvex::testing::wait_until([&] { return status(*pool).open >= 3u; });
  // The connection closed for age has been replaced, so the pool is back at its full three.
  EXPECT_EQ(status(*pool).open, 3u);
  Connection fresh = take(pool);
  // The connection handed out, whether it is a replacement or one of the originals, carries the
  // usual 30000 ms busy time-out.
  EXPECT_EQ(query_value<std::int64_t>(fresh, "PRAGMA busy_timeout").value().value_or(-1), 30000);
}

TEST(PoolTest, APlaceThatCannotBeOpenedFailsAtOnceWithTheReason) {
  TempDir dir;
  // A plain file takes the place where the database's parent folder should be.
  write_file(dir.path() / "file", "");
  Result<std::shared_ptr<Pool>> pool = init_pool(dir.path() / "file/history.sqlite");
  ASSERT_FALSE(pool.ok());
  // The parent "file" is a file, so the folder cannot be made.
  EXPECT_NE(pool.error().message.find("file"), std::string::npos);

  // A folder takes the place of the database file itself.
  fs::create_directories(dir.path() / "folder.sqlite");
  pool = init_pool(dir.path() / "folder.sqlite");
  ASSERT_FALSE(pool.ok());
  // The message names the path twice and ends with the system's reason for the open failing.
  EXPECT_EQ(pool.error().message, "cannot open the database \"" + (dir.path() / "folder.sqlite").string() +
                                      "\" for writing: the file \"" + (dir.path() / "folder.sqlite").string() +
                                      "\" cannot be opened (Is a directory)");

  // No wait mends a file that is not a database: no retries until the
  // acquire timeout, and the file is left as it was.
  write_file(dir.path() / "foreign.sqlite", std::string(8192, 'x'));
  pool = init_pool(dir.path() / "foreign.sqlite");
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().message, "cannot open the database \"" + (dir.path() / "foreign.sqlite").string() +
                                      "\" for writing: file is not a database");
  // An unchanged size shows the failed open did not write to or truncate the file.
  EXPECT_EQ(fs::file_size(dir.path() / "foreign.sqlite"), 8192u);
}

TEST(PoolTest, ConnectionComesBackWithoutAnOpenTransaction) {
  TempDir dir;
  PoolOptions options;
  // With one connection, the take after the block must get the same connection back.
  options.max_connections = 1;
  auto pool = open_pool(dir.path() / "history.sqlite", options);
  ASSERT_TRUE(pool);
  {
    Connection c = take(pool);
    // The transaction is left open when the connection goes back to the pool.
    ASSERT_TRUE(execute(c, "BEGIN").ok());
    ASSERT_TRUE(set_preference(c, "uncommitted", "1").ok());
  }
  Connection c = take(pool);
  // A non-zero autocommit means no transaction is open on the returned connection.
  EXPECT_NE(sqlite3_get_autocommit(c.handle()), 0);
  // The value is gone, so returning the connection rolled the transaction back instead of
  // committing it.
  EXPECT_EQ(get_preference(c, "uncommitted").value(), std::nullopt);
}

TEST_F(DatabaseTest, RollsBackUnlessCommitted) {
  {
    // Destroying a `Transaction` without `commit()` rolls it back.
    Result<Transaction> tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(set_preference(c, "a", "1").ok());
  }  // early exit: rolled back
  EXPECT_EQ(get_preference(c, "a").value(), std::nullopt);
  {
    Result<Transaction> tx = Transaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(set_preference(c, "b", "2").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(get_preference(c, "b").value(), "2");
  // A second BEGIN inside an open one fails and leaves the first in charge.
  Result<Transaction> outer = Transaction::begin(c);
  ASSERT_TRUE(outer.ok());
  // `outer` stays open until the test ends, and the failed second `begin` leaves it in place.
  EXPECT_FALSE(Transaction::begin(c).ok());
}

// A failure the database causes stops a loop over items; one an item's values
// cause does not.
TEST_F(DatabaseTest, FailuresOfTheDatabaseAreToldFromAnItemsOwn) {
  // A `Status` is used as a bool here: true means the statement succeeded.
  ASSERT_TRUE(execute(c, "CREATE TABLE T(id INTEGER PRIMARY KEY, v TEXT NOT NULL CHECK (v <> 'bad'))"));
  ASSERT_TRUE(execute(c, "CREATE TRIGGER refuse BEFORE INSERT ON T WHEN NEW.v = 'raise' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  struct Case {
    const char* setting;
    const char* sql;
    bool the_database;
  };
  // The first four fail because of their own values: a NOT NULL column, a CHECK, text in an
  // INTEGER PRIMARY KEY, and a trigger's RAISE. The last fails because the connection is set to
  // read-only, which says nothing about the row being written.
  const Case cases[] = {
      {"PRAGMA query_only=0", "INSERT INTO T(v) VALUES (NULL)", false},
      {"PRAGMA query_only=0", "INSERT INTO T(v) VALUES ('bad')", false},
      {"PRAGMA query_only=0", "INSERT INTO T(id, v) VALUES ('x', 'a')", false},
      {"PRAGMA query_only=0", "INSERT INTO T(v) VALUES ('raise')", false},
      {"PRAGMA query_only=1", "INSERT INTO T(v) VALUES ('a')", true},
  };
  for (const Case& item : cases) {
    // Each case sets `query_only` itself, so no case inherits the setting of the one before it.
    ASSERT_TRUE(execute(c, item.setting));
    EXPECT_FALSE(execute(c, item.sql)) << item.sql;
    EXPECT_EQ(last_error_was_the_database(c), item.the_database) << item.setting << "; " << item.sql;
  }
  ASSERT_TRUE(execute(c, "PRAGMA query_only=0"));

  // Another writer holding the lock past the busy wait.
  ASSERT_TRUE(execute(c, "PRAGMA busy_timeout=0"));
  // The pool has free connections, so this is a second connection to the same file, and its lock
  // conflicts with `c`'s.
  Connection other = take(pool);
  ASSERT_TRUE(execute(other, "BEGIN IMMEDIATE"));
  // With a zero busy time-out, `c` gets a busy error at once instead of waiting.
  EXPECT_FALSE(execute(c, "INSERT INTO T(v) VALUES ('a')"));
  EXPECT_TRUE(last_error_was_the_database(c));
  ASSERT_TRUE(execute(other, "ROLLBACK"));
}

TEST_F(DatabaseTest, KindsAreStrict) {
  const char* sql = "SELECT 5, 2.5, 'text', NULL, CAST(X'FF' AS TEXT), X'41'";
  auto read = [&](auto value, int column) {
    // Each read prepares the statement again and steps to its single row, so every case starts on
    // a fresh statement.
    Result<Statement> statement = Statement::prepare(c, sql);
    EXPECT_TRUE(statement.ok());
    EXPECT_TRUE(step(c, statement->handle()).value_or(false));
    return read_column(statement->handle(), column, value);
  };
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::optional<std::int64_t> oi;
  std::optional<std::string> os;
  struct Case {
    const char* what;
    bool got;
    bool expected;
  };
  // Reads do not convert across kinds; the only widening allowed is integer to double. An optional
  // turns NULL into no value but still rejects a value of the wrong kind, and column 9 lies past
  // the six columns (0 to 5).
  const Case cases[] = {
      {"int from integer", read(i, 0), true},     {"int from real", read(i, 1), false},
      {"int from text", read(i, 2), false},       {"int from null", read(i, 3), false},
      {"double from integer", read(d, 0), true},  {"double from real", read(d, 1), true},
      {"double from text", read(d, 2), false},    {"double from null", read(d, 3), false},
      {"text from text", read(s, 2), true},       {"text from integer", read(s, 0), false},
      {"text from null", read(s, 3), false},      {"text from invalid utf-8", read(s, 4), false},
      {"text from blob", read(s, 5), false},      {"optional int from null", read(oi, 3), true},
      {"optional int from real", read(oi, 1), false}, {"optional text from null", read(os, 3), true},
      {"optional text from text", read(os, 2), true}, {"column past the end", read(i, 9), false},
  };
  for (const Case& x : cases) EXPECT_EQ(x.got, x.expected) << x.what;
}

TEST_F(DatabaseTest, SingleRowDefaultsAndManyRowSkips) {
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT COUNT(*) FROM Audit").value().value_or(-1), 0);
  // No row, a value of the wrong kind, and a statement that cannot be prepared all give a
  // successful result with no value, so `value_or(-1)` yields -1.
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT 1 WHERE 0").value().value_or(-1), -1);           // no row
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT 'x'").value().value_or(-1), -1);                 // wrong kind
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT * FROM NoSuchTable").value().value_or(-1), -1);  // no statement
  // Arguments bind in order to `?1` and `?2`, here 2 + 3 = 5.
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT ?1 + ?2", 2, std::int64_t{3}).value().value_or(-1), 5);
  // A failure of the database (here an interrupt) is the read's error, never
  // none that a caller would replace by its default.
  sqlite3_progress_handler(c.handle(), 1, [](void*) { return 1; }, nullptr);
  // A handler called every instruction that returns non-zero interrupts each statement, so each of
  // these reads fails instead of giving an empty value.
  EXPECT_FALSE(query_value<std::int64_t>(c, "SELECT COUNT(*) FROM Audit").ok());
  EXPECT_FALSE(get_preference(c, "onboardingComplete").ok());
  EXPECT_FALSE(query_rows<std::int64_t>(c, "SELECT 1").ok());
  // Removes the handler so the statements below run normally.
  sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);

  // Rows whose values do not fit the asked kinds are skipped, not failed: 'x' is not an integer
  // and NULL is not text, which leaves "a" and "d".
  auto rows = query_rows<std::string, std::int64_t>(
      c, "SELECT 'a', 1 UNION ALL SELECT 'b', 'x' UNION ALL SELECT NULL, 3 UNION ALL SELECT 'd', 4");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(std::get<0>((*rows)[0]), "a");
  EXPECT_EQ(std::get<0>((*rows)[1]), "d");
  // A statement that cannot be prepared for a reason of its own: no rows.
  auto missing = query_rows<std::int64_t>(c, "SELECT nope FROM nowhere");
  // Unlike the interrupt above, a missing table is the statement's own fault and gives an empty
  // list.
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST_F(DatabaseTest, PreferencesRoundTripAndReplace) {
  EXPECT_EQ(get_preference(c, "onboardingComplete").value(), std::nullopt);
  // Both writes report one row changed, and the count below stays 1: the second write replaces the
  // value under the same name instead of adding a row.
  EXPECT_EQ(set_preference(c, "onboardingComplete", "true").value_or(-1), 1);
  EXPECT_EQ(get_preference(c, "onboardingComplete").value(), "true");
  std::string first_stamp =
      query_value<std::string>(c, "SELECT updatedAt FROM WorkspacePreference").value().value_or("");
  // The pause lets the second write get a later time stamp than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(set_preference(c, "onboardingComplete", "again").value_or(-1), 1);
  EXPECT_EQ(get_preference(c, "onboardingComplete").value(), "again");
  std::string second_stamp =
      query_value<std::string>(c, "SELECT updatedAt FROM WorkspacePreference").value().value_or("");
  EXPECT_NE(first_stamp, second_stamp);
  // The stamp ends with a "+00:00" offset.
  EXPECT_EQ(second_stamp.substr(second_stamp.size() - 6), "+00:00");
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT COUNT(*) FROM WorkspacePreference").value().value_or(-1), 1);
  // A value that is not text (a blob of the bytes of "true") reads as none.
  ASSERT_TRUE(execute(c, "UPDATE WorkspacePreference SET value = X'74727565'").ok());
  // The strict text read turns a non-text value into no value, not an error.
  EXPECT_EQ(get_preference(c, "onboardingComplete").value(), std::nullopt);
}

TEST_F(DatabaseTest, ProfilesComeActiveFirstThenById) {
  EXPECT_TRUE(get_profiles(c).value().empty());
  ASSERT_TRUE(execute(c, "INSERT INTO Profile(profileId, provenance, active) VALUES ('B', 'p', 0)").ok());
  // Only inactive profiles exist, so there is no active id.
  EXPECT_EQ(active_profile_id(c).value(), std::nullopt);  // only inactive profiles
  ASSERT_TRUE(execute(c,
                      "INSERT INTO Profile(profileId, accountName, countryCode, provenance, active) "
                      "VALUES ('C', 'Shop', 'US', 'p', 1), ('A', NULL, NULL, 'p', 1), ('D', NULL, NULL, 'p', 'x')")
                  .ok());
  std::vector<ProfileRow> profiles = get_profiles(c).value();
  std::vector<std::string> ids;
  for (const ProfileRow& row : profiles) ids.push_back(row.profile_id);
  // Active profiles come first, ordered by id (A, then C), then inactive ones (B). D's text in an
  // INTEGER column cannot be read as an integer, so D is dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "C", "B"}));  // D's active is not an integer: skipped
  EXPECT_EQ(active_profile_id(c).value(), "A");

  // No profile gives JSON null; the dump below lists keys in alphabetical order, with absent
  // columns as null.
  EXPECT_EQ(profile_row_to_json(std::nullopt).dump(), "null");
  // `profiles[1]` is C, the one row with an account name and a country code.
  EXPECT_EQ(profile_row_to_json(profiles[1]).dump(),
            R"({"accountId":null,"accountName":"Shop","active":1,"countryCode":"US","currencyCode":null,)"
            R"("marketplace":null,"profileId":"C","provenance":"p","timezone":null})");
}

TEST_F(DatabaseTest, AuditAddsRowsWithFreshIds) {
  // Each call adds one row, even when the action text is the same.
  EXPECT_EQ(audit(c, "Completed initial onboarding setup").value_or(-1), 1);
  EXPECT_EQ(audit(c, "Completed initial onboarding setup").value_or(-1), 1);
  auto rows = query_rows<std::string, std::string>(c, "SELECT id, action FROM Audit").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(std::get<0>(rows[0]), std::get<0>(rows[1]));
  for (auto& [id, action] : rows) {
    // 36 characters is the hyphenated UUID form: 32 hex digits and four hyphens.
    EXPECT_EQ(id.size(), 36u);
    // Index 14 is the first digit of the third group, where a UUID keeps its version.
    EXPECT_EQ(id[14], '4');  // version 4
    EXPECT_EQ(action, "Completed initial onboarding setup");
  }
}

}  // namespace
}  // namespace quorvex::server::db
