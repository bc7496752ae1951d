// The sales-rank momentum list and the watchlist through the real
// quorvex-server binary.

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/async_slots.h"
#include "common/json_writer.h"
#include "common/time_util.h"
#include "core/bsr_momentum.h"
#include "server/http/answer_spool.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/snapshot_order.h"
#include "server/store/wal_keeper.h"
#include "tests/server/support/earlier_history.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/in_process_server.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/pool_probes.h"
#include "tests/server/support/raw_connection.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/small_disk.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"
#include "tests/support/free_slots.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

using testing::HttpAnswer;

struct MomentumServer : testing::NativeRoutesServer {
  HttpAnswer list() { return get("/api/bsr/momentum"); }

  HttpAnswer patch(const std::string& target, const std::string& body,
                   std::optional<std::string> content_type = "application/json") {
    return send("PATCH", target, body, std::move(content_type));
  }

  // The list's entries by product key "{marketplace}:{asin}".
  std::map<std::string, nlohmann::json> entries() {
    HttpAnswer answer = list();
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return by_key(answer);
  }

  static std::map<std::string, nlohmann::json> by_key(const HttpAnswer& answer) {
    std::map<std::string, nlohmann::json> out;
    const nlohmann::json body = nlohmann::json::parse(answer.body);
    for (const nlohmann::json& entry : body.at("products")) {
      const std::string key = entry.at("marketplace").get<std::string>() + ":" + entry.at("asin").get<std::string>();
      EXPECT_FALSE(out.contains(key)) << "listed twice: " << key;
      out[key] = entry;
    }
    return out;
  }
};

// Catalog facts (one undone, one titled later), sales rows and snapshots.
constexpr const char* kListFixture = R"sql(
INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt) VALUES
  ('f1', 'products', '{"asin":" b0cat00001 ","marketplace":" de ","title":"","designId":"D-1"}', 'x', '2024-01-01'),
  ('f2', 'listings', '{"asin":"B0CAT00001","marketplace":"DE","productTitle":"Cat Tee","designId":"D-2"}', 'x', '2024-01-02'),
  ('f3', 'products', '{"asin":"B0GONE0001","title":"Undone"}', 'x', '2024-01-03'),
  ('f4', 'products', '{"asin":"B0DOG00001","title":7,"productTitle":"Not used","_designId":"D-4"}', 'x', '2024-01-04'),
  ('f5', 'products', '{"asin":"B0SHORT","title":"Too short"}', 'x', '2024-01-05'),
  ('f6', 'reviews',  '{"asin":"B0REVIEW01","title":"Other type"}', 'x', '2024-01-06'),
  ('f7', 'products', 'not json', 'x', '2024-01-07'),
  ('f8', 'products', '{"asin":"B0OWL00001","title":"Owl","marketplace":5}', 'x', '2024-01-08');
INSERT INTO ImportUndo(factId, undoneAt) VALUES ('f3', '2024-02-01'), ('no-such-fact', '2024-02-01');
DROP TABLE PlenkSalesDaily;
CREATE TABLE PlenkSalesDaily(marketplace TEXT, asin, title TEXT, units INTEGER, cancelled INTEGER);
INSERT INTO PlenkSalesDaily VALUES
  ('us',  'B0SOLD0001', NULL,         2, 0),
  (' US', 'b0sold0001', NULL,         1, 0),
  ('US',  'B0FLAT0001', 'Flat',       3, 3),
  (NULL,  'B0NOMK0001', 'No market',  1, 0),
  ('DE',  'B0CAT00001', 'Sales title', 1, 0),
  ('US',  42,           'Number',     1, 0);
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES
  ('f1', 'de', 'b0cat00001', '2024-03-02', 120, 's', 'p'),
  ('f1', 'DE', 'B0CAT00001', '2024-03-01', 150.5, 's', 'p'),
  ('f3', 'DE', 'B0CAT00001', '2024-03-03', 999, 's', 'p'),
  ('no-such-fact', 'US', 'B0SOLD0001', '2024-03-01', 500, 's', 'p'),
  ('f1', 'US', 'B0NOBODY01', '2024-03-01', 10, 's', 'p'),
  ('f2', 'de', 'b0cat00001', '2024-03-01', 130, 's', 'p'),
  ('f2', 'DE', 'B0CAT00001', '2024-03-02', 110, 's', 'p'),
  ('f2', 'de' || char(9), 'B0CAT00001', '2024-03-01', 140, 's', 'p');
)sql";

TEST(MomentumListTest, EmptyDatabaseListsNothing) {
  MomentumServer momentum;
  HttpAnswer answer = momentum.list();
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"products":[]})");
  EXPECT_EQ(answer.header("content-type"), "application/json");
}

TEST(MomentumListTest, GathersProductsFromFactsAndSalesWithTheirSnapshots) {
  MomentumServer momentum;
  momentum.db.exec(kListFixture);
  std::map<std::string, nlohmann::json> entries = momentum.entries();

  // Undone, too short, other import types, unparsable payloads, sales with no
  // net units and non-text ASINs make no product.
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"DE:B0CAT00001", "US:B0DOG00001", "US:B0NOMK0001",
                                            "US:B0OWL00001", "US:B0SOLD0001"}));

  // The oldest fact fixes the design id; its empty title is filled in by the
  // later fact's productTitle, not by the sales row after it. The snapshot of
  // the undone fact is left out; the rest, stored under several spellings
  // (one with a tab), come in observation order, those observed at the same
  // time in storage order.
  const nlohmann::json& cat = entries["DE:B0CAT00001"];
  EXPECT_EQ(cat["title"], "Cat Tee");
  EXPECT_EQ(cat["designId"], "D-1");
  EXPECT_EQ(cat["niche"], nullptr);
  EXPECT_EQ(cat["isWatched"], false);
  EXPECT_EQ(cat["snapshots"], nlohmann::json::parse(R"([{"date":"2024-03-01","rank":150.5},
                                                         {"date":"2024-03-01","rank":130.0},
                                                         {"date":"2024-03-01","rank":140.0},
                                                         {"date":"2024-03-02","rank":120.0},
                                                         {"date":"2024-03-02","rank":110.0}])"));
  EXPECT_EQ(cat["snapshotCount"], 5);

  // A non-text title does not fall back to productTitle; _designId serves.
  EXPECT_EQ(entries["US:B0DOG00001"]["title"], "");
  EXPECT_EQ(entries["US:B0DOG00001"]["designId"], "D-4");
  // A non-text marketplace in a fact means US.
  EXPECT_EQ(entries["US:B0OWL00001"]["title"], "Owl");

  // Sales rows: marketplaces "us" and " US" are one product; a NULL title
  // gives the ASIN; a NULL marketplace gives US. A snapshot whose fact does
  // not exist counts.
  const nlohmann::json& sold = entries["US:B0SOLD0001"];
  EXPECT_EQ(sold["title"], "B0SOLD0001");
  EXPECT_EQ(sold["designId"], nullptr);
  EXPECT_EQ(sold["snapshots"], nlohmann::json::parse(R"([{"date":"2024-03-01","rank":500.0}])"));
  EXPECT_EQ(entries["US:B0NOMK0001"]["title"], "No market");

  // A product without snapshots gets the core's answer for no history.
  const nlohmann::json& plain = entries["US:B0NOMK0001"];
  EXPECT_EQ(plain["snapshots"], nlohmann::json::array());
  EXPECT_EQ(plain["snapshotCount"], 0);
  EXPECT_EQ(plain["classification"], "Insufficient Data");
}

// Many sales rows (several thousand rowids, so several change blocks) whose
// ASINs and marketplaces differ only in case and spaces, beside catalog facts
// (one undone, one unreadable). Which row stands for a product (its title)
// and the order of the list must not depend on how the sold products are
// found, also after other writers change, delete and replace rows.
constexpr const char* kSoldHistoryFixture = R"sql(
INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES
  ('f1', 'products', '{"asin":"B0PROD0003","marketplace":"de","title":""}', '2024-01-01'),
  ('f2', 'products', '{"asin":"B0FACT0001","title":"Fact"}', '2024-01-02'),
  ('f3', 'products', '{"asin":"B0UNDO0001","title":"Undone"}', '2024-01-03'),
  ('f4', 'products', '{"asin":', '2024-01-04');
INSERT INTO ImportUndo(factId, undoneAt) VALUES ('f3', '2024-02-01');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000)
INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, title, lastSeenAt)
SELECT CASE (i / 7) % 4 WHEN 0 THEN 'US' WHEN 1 THEN ' us ' WHEN 2 THEN 'Us' ELSE 'DE' END,
       CASE i % 4 WHEN 0 THEN 'B0PROD000' || (i % 5) WHEN 1 THEN 'b0prod000' || (i % 5)
                  WHEN 2 THEN ' B0PROD000' || (i % 5) ELSE 'b0Prod000' || (i % 5) || '  ' END,
       'd' || i, 1 + i % 3, CASE WHEN i % 11 = 0 OR i < 40 THEN 5 ELSE 0 END, 'T' || i, 'x'
FROM n;
INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, title, lastSeenAt) VALUES
  ('US', 'B0BLOB0001', 'a', 1, 0, CAST(X'FF' AS BLOB), 'x'),
  ('US', 'b0blob0001', 'b', 1, 0, 'Blob later', 'x'),
  ('US', 'B0SHORT', 'a', 1, 0, 'Short', 'x'),
  (' ', 'B0NOMK0001', 'a', 2, 0, 'No market', 'x'),
  ('US', 'B0PROD0001' || char(9), 'a', 1, 0, 'Tab', 'x'),
  ('us', 'B0FACT0001', 'a', 1, 0, 'Fact sold', 'x');
)sql";

// The first row of each sold product as the list's statements pick it.
constexpr const char* kFirstSoldRow =
    "(SELECT MIN(rowid) FROM PlenkSalesDaily WHERE UPPER(TRIM(asin)) = '%s'"
    " AND UPPER(TRIM(marketplace)) = '%s' AND (units - cancelled) > 0)";

std::string first_sold_row(const std::string& asin, const std::string& marketplace) {
  std::string out(kFirstSoldRow);
  out.replace(out.find("%s"), 2, asin);
  out.replace(out.find("%s"), 2, marketplace);
  return out;
}

// "{marketplace}:{asin}={title}" of each entry, in the list's order.
std::vector<std::string> listed_titles(const HttpAnswer& answer) {
  std::vector<std::string> out;
  const nlohmann::json body = nlohmann::json::parse(answer.body);
  for (const nlohmann::json& entry : body.at("products")) {
    out.push_back(entry.at("marketplace").get<std::string>() + ":" + entry.at("asin").get<std::string>() + "=" +
                  entry.at("title").get<std::string>());
  }
  return out;
}

TEST(MomentumListTest, SoldProductsKeepTheirRowAndOrderAsTheSalesTableChanges) {
  MomentumServer momentum;
  momentum.db.exec(kSoldHistoryFixture);
  struct Step {
    std::string sql;  // written beside the server, as another writer would
    std::vector<std::string> listed;
  };
  // The list as it was answered before the sold products were kept.
  const std::vector<std::string> first = {
      "DE:B0PROD0003=T53", "US:B0FACT0001=Fact", "US:B0NOMK0001=No market", "DE:B0PROD0000=T50",
      "US:B0PROD0000=T40", "DE:B0PROD0001=T51", "US:B0PROD0001=T41",       "DE:B0PROD0002=T52",
      "US:B0PROD0002=T42", "US:B0PROD0003=T43", "DE:B0PROD0004=T49",       "US:B0PROD0004=T59"};
  const auto with = [](std::vector<std::string> list, const std::vector<std::pair<std::size_t, std::string>>& changes) {
    for (const auto& [at, entry] : changes) list[at] = entry;
    return list;
  };
  const std::vector<std::string> deleted = with(first, {{4, "US:B0PROD0000=T45"}});
  const std::vector<std::string> cancelled = with(first, {{4, "US:B0PROD0000=T60"}});
  const std::vector<std::string> replaced = with(cancelled, {{5, "DE:B0PROD0001=T81"}});
  std::vector<std::string> gap = with(replaced, {{10, "DE:B0PROD0004=Gap"}});
  gap.insert(gap.begin() + 2, "FR:B0NEWP0001=New");
  std::vector<std::string> grown = gap;
  grown.erase(grown.begin() + 9);  // US:B0PROD0002, its first row unreadable
  grown.push_back("US:B0PROD0005=E5");
  grown.push_back("US:B0PROD0006=E6");
  std::vector<std::string> gone = with(grown, {{0, "DE:B0PROD0003="}});
  gone.erase(gone.begin() + 9);  // US:B0PROD0003
  const std::vector<std::string> skipped = with(gone, {{10, "US:B0PROD0004=T4099"}});
  const std::vector<Step> steps = {
      {"", first},
      // The first row of a product goes; the next one stands for it.
      {"DELETE FROM PlenkSalesDaily WHERE rowid = " + first_sold_row("B0PROD0000", "US"), deleted},
      // Its next row stops counting (no net units).
      {"UPDATE PlenkSalesDaily SET cancelled = units WHERE rowid = " + first_sold_row("B0PROD0000", "US"),
       cancelled},
      // A row replaced under its key moves to the end of the table.
      {"INSERT OR REPLACE INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, title, lastSeenAt)"
       " SELECT marketplace, asin, saleDate, 9, 0, 'Replaced', 'x' FROM PlenkSalesDaily WHERE rowid = " +
           first_sold_row("B0PROD0001", "DE"),
       replaced},
      // A row written into an early gap comes first; a new product appears.
      {"INSERT INTO PlenkSalesDaily(rowid, marketplace, asin, saleDate, units, cancelled, title, lastSeenAt)"
       " VALUES (40, 'DE ', 'b0prod0004', 'gap', 1, 0, 'Gap', 'x'),"
       " (20000, 'FR', 'B0NEWP0001', 'new', 1, 0, 'New', 'x')",
       gap},
      // Thousands of new rows; one early first row becomes unreadable.
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000)"
       " INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, title, lastSeenAt)"
       " SELECT 'us', 'B0PROD000' || (i % 7), 'e' || i, 1, 0, 'E' || i, 'x' FROM n;"
       " UPDATE PlenkSalesDaily SET title = CAST(X'FF' AS BLOB) WHERE rowid = " +
           first_sold_row("B0PROD0002", "US"),
       grown},
      // Everything of one product goes.
      {"DELETE FROM PlenkSalesDaily WHERE UPPER(TRIM(asin)) = 'B0PROD0003'", gone},
      // A product's rows of the first block go and a later row of it changes:
      // its first row is now in a block nobody wrote.
      {"DELETE FROM PlenkSalesDaily WHERE UPPER(TRIM(asin)) = 'B0PROD0004' AND UPPER(TRIM(marketplace)) = 'US'"
       " AND rowid < 4096; UPDATE PlenkSalesDaily SET units = 3 WHERE rowid = 9004",
       skipped},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].sql.empty()) momentum.db.exec(steps[i].sql);
    // Asked twice: the second answer comes from whatever the first kept.
    for (int ask = 0; ask < 2; ++ask) {
      HttpAnswer answer = momentum.list();
      ASSERT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(listed_titles(answer), steps[i].listed) << "step " << i << " ask " << ask;
    }
  }
}

// On a sales table of looser columns (NULL and empty marketplaces, non-text
// ASINs), the sold products found through the server's index and change mark
// are those the plain grouping gives, before and after more rows arrive.
TEST(MomentumListTest, SoldProductsFoundThroughTheIndexMatchThePlainGrouping) {
  MomentumServer momentum;
  // The sales table without index or change mark, then its rows.
  momentum.db.exec(
      "DROP TABLE PlenkSalesDaily;"
      " CREATE TABLE PlenkSalesDaily(marketplace TEXT, asin, saleDate, title TEXT, units INTEGER, cancelled INTEGER);"
      " INSERT INTO PlenkSalesDaily VALUES ('us', 'B0SOLD0001', 'a', NULL, 2, 0), (' US', 'b0sold0001', 'a', 'T', 1, 0),"
      " ('US', 'B0FLAT0001', 'a', 'Flat', 3, 3), (NULL, 'B0NOMK0001', 'a', 'No market', 1, 0),"
      " ('', 'B0NOMK0001', 'a', 'Empty market', 1, 0), (NULL, 'B0NOMK0001', 'b', 'Later', 1, 0),"
      " ('US', NULL, 'a', 'No ASIN', 1, 0), ('de', x'42304245', 'a', 'Blob', 1, 0), ('US', 42, 'a', 'Number', 1, 0),"
      " ('US', 'B0AAAA0001', 'a', 'A', 1, 0)");
  const auto plain = [&] {
    momentum.db.exec(
        "DROP TRIGGER IF EXISTS PlenkSalesDailyChange_insert; DROP TRIGGER IF EXISTS PlenkSalesDailyChange_delete");
    return listed_titles(momentum.list());
  };
  const auto kept = [&] {
    // As the server's start-up does: a statement that fails is skipped.
    for (const char* statement : db::kServerSchemaStatements) {
      try {
        momentum.db.exec(statement);
      } catch (const std::exception&) {
      }
    }
    return listed_titles(momentum.list());
  };
  const std::vector<std::string> before = plain();
  EXPECT_EQ(kept(), before);
  EXPECT_EQ(kept(), before);
  momentum.db.exec(
      "INSERT INTO PlenkSalesDaily VALUES (NULL, 'B0AAAA0001', 'c', 'A no market', 1, 0), ('', 'B0ZZZZ0001', 'c', 'Z', 1, 0),"
      " (' us', 'b0aaaa0001', 'c', 'A again', 1, 0); DELETE FROM PlenkSalesDaily WHERE title = 'No market'");
  const std::vector<std::string> after = kept();
  EXPECT_NE(after, before);
  EXPECT_EQ(after, plain());
}

// A list of many pieces comes whole: every product once with its title and
// both its snapshots, sent as it is written.
TEST(MomentumListTest, ALongListComesWholeEveryProductOnce) {
  MomentumServer momentum;
  // 1,300 catalog facts stored newest first (one undone, one of another
  // kind between them), each product with two snapshots.
  momentum.db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300)
INSERT INTO ImportFact(id, importType, payload, recordedAt)
SELECT 'f' || i, CASE i % 2 WHEN 0 THEN 'products' ELSE 'listings' END,
       '{"asin":"B0' || printf('%08d', i) || '","title":"P' || i || '"}', printf('2024-%06d', 5000 - i) FROM n;
INSERT INTO ImportFact(id, importType, payload, recordedAt)
  VALUES ('sale', 'sales', '{"asin":"B0SALE0001"}', '2024-004000');
INSERT INTO ImportUndo(factId, undoneAt) VALUES ('f7', '2024-02-01');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2600)
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
SELECT 'f' || ((i + 1) / 2), 'US', 'B0' || printf('%08d', (i + 1) / 2), '2024-03-0' || (1 + i % 2), 100 + i, 's', 'p' FROM n;
)sql");
  const HttpAnswer answer = momentum.list();
  ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
  EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
  std::vector<std::string> expected;
  for (int i = 1300; i >= 1; --i) {
    if (i == 7) continue;
    char asin[16];
    std::snprintf(asin, sizeof asin, "B0%08d", i);
    expected.push_back(std::string("US:") + asin + "=P" + std::to_string(i));
  }
  std::vector<std::string> listed = listed_titles(answer);
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  const nlohmann::json body = nlohmann::json::parse(answer.body);
  for (const nlohmann::json& entry : body.at("products")) {
    ASSERT_EQ(entry.at("snapshotCount"), 2) << entry.dump();
  }
}

// `products` catalog products B000000001... and `snapshots` snapshots
// shared out among them in turn, one a day.
std::string products_with_snapshots(int products, int snapshots) {
  const std::string p = std::to_string(products);
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + p +
         ") INSERT INTO ImportFact(id, importType, payload, recordedAt)"
         " SELECT 'f' || i, 'products', '{\"asin\":\"B0' || printf('%08d', i) || '\"}', '2024-01-01' FROM n;"
         " WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(snapshots - 1) +
         ") INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
         " SELECT 'f' || (1 + i % " + p + "), 'US', 'B0' || printf('%08d', 1 + i % " + p +
         "), printf('2024-%06d', i), 1000 + i, 's', 'p' FROM n;";
}

// Another writer replaces one product's 100 snapshots again and again (the
// same keys with a new rank, in one transaction each) while the list is read
// beside snapshots of other products: every answer shows one committed state,
// all 100 snapshots with one rank.
TEST(MomentumListTest, EachAnswerShowsOneCommittedStateWhileAWriterReplacesSnapshots) {
  MomentumServer momentum;
  momentum.db.exec(products_with_snapshots(40, 1000) + R"sql(
INSERT INTO ImportFact(id, importType, payload, recordedAt)
  VALUES ('moving', 'products', '{"asin":"B0MOVING01"}', '2024-01-02');
)sql");
  const auto replace_snapshots = [](long rank) {
    return "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
           " INSERT OR REPLACE INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
           " SELECT 'moving', 'US', 'B0MOVING01', printf('2024-03-%03d', i), " +
           std::to_string(rank) + ", 's', 'p' FROM n; COMMIT;";
  };
  momentum.db.exec(replace_snapshots(1));

  const std::string path = sqlite3_db_filename(momentum.db.handle(), "main");
  std::atomic<bool> stop = false;
  std::atomic<long> commits = 0;
  std::thread writer([&] {
    testing::SqliteFile db(path);
    db.exec("PRAGMA busy_timeout=30000");
    for (long rank = 2; !stop; ++rank) {
      db.exec(replace_snapshots(rank));
      ++commits;
    }
  });
  // Until the writer has committed often enough to have landed between
  // reads, with a ceiling on the reads.
  int reads = 0;
  std::vector<std::string> torn;
  for (; reads < 2000 && (reads < 100 || commits < 50); ++reads) {
    const HttpAnswer answer = momentum.list();
    if (answer.status != 200u) {
      torn.push_back("status " + std::to_string(answer.status));
      continue;
    }
    std::map<std::string, nlohmann::json> entries = MomentumServer::by_key(answer);
    const nlohmann::json& moving = entries["US:B0MOVING01"];
    std::set<double> ranks;
    for (const nlohmann::json& snapshot : moving.at("snapshots")) ranks.insert(snapshot.at("rank").get<double>());
    if (moving.at("snapshotCount") != 100 || ranks.size() != 1) {
      torn.push_back("read " + std::to_string(reads) + ": " + moving.at("snapshotCount").dump() + " snapshots, " +
                     std::to_string(ranks.size()) + " ranks");
    }
  }
  stop = true;
  writer.join();
  EXPECT_GE(commits, 50) << "after " << reads << " reads";
  EXPECT_TRUE(torn.empty()) << torn.size() << " of " << reads << " reads, first: " << torn.front();
}

// The database fails part-way through a long list (a damaged page of the
// snapshots' copy in product order, met after the answer started): the
// connection closes without the closing chunk, so no client takes the cut
// list for a whole one, and the failure is logged. Failing before the answer starts, it answers
// 500.
TEST(MomentumListTest, AFailedReadEndsTheAnswerAsAFailure) {
  MomentumServer momentum;
  momentum.db.exec(products_with_snapshots(2000, 200000) + R"sql(
PRAGMA wal_checkpoint(TRUNCATE);
)sql");
  // Overwrites most of a page of the file; what was there before.
  const std::string path = sqlite3_db_filename(momentum.db.handle(), "main");
  const auto overwrite_page = [&](const std::string& page, std::string bytes) {
    const std::streamoff at = (std::stoll(page) - 1) * 4096 + 100;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string before(bytes.size(), '\0');
    file.seekg(at);
    file.read(before.data(), static_cast<std::streamsize>(before.size()));
    file.seekp(at);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return before;
  };
  // The first and the last leaf of the snapshots' copy in product order.
  const auto leaf = [&](const std::string& order) {
    return momentum.db.text("SELECT pageno FROM dbstat WHERE name = 'BsrSnapshotByProduct'"
                            " AND pagetype = 'leaf' ORDER BY path " + order + " LIMIT 1").value();
  };
  const std::string first_leaf = leaf("ASC");
  const std::string last_leaf = leaf("DESC");
  const std::string garbage(3000, '\xA5');

  const std::string first_bytes = overwrite_page(first_leaf, garbage);
  HttpAnswer answer = momentum.list();
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"Database error"})");
  // A watchlist change is stored all the same, and answered as saved.
  answer = momentum.patch("/api/bsr/watchlist/US/B000000007", R"({"watched": true})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"({"error":"The watchlist change was saved; the list after it could not be read","saved":true})");
  EXPECT_EQ(momentum.db.text("SELECT asin || '|' || isWatched FROM BsrWatchlist"), "B000000007|1");

  overwrite_page(first_leaf, first_bytes);
  overwrite_page(last_leaf, garbage);
  // A write of another connection makes the server's connections drop the
  // pages they cached.
  momentum.db.exec("CREATE TABLE Scratch(x); DROP TABLE Scratch;");
  testing::RawConnection connection(momentum.server.port());
  connection.send("GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Kept alive, the connection would stay open after a whole answer.
  EXPECT_TRUE(connection.read_to_end(std::chrono::minutes(2)));
  EXPECT_EQ(connection.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << connection.received.substr(0, 200);
  EXPECT_NE(connection.received.find("\"snapshotCount\":100"), std::string::npos);
  EXPECT_FALSE(connection.received.ends_with("\r\n0\r\n\r\n"));
  // The log line may reach the test's reader of the log after the close.
  EXPECT_TRUE(quorvex::testing::wait_until([&] {
    return momentum.server.standard_output().find(
               "Streaming answer cut short: reading the momentum list's rank snapshots failed: ") != std::string::npos;
  })) << momentum.server.standard_output();
}

// The entry's 25 keys in byte order, the core's 18 and the list's 7.
TEST(MomentumListTest, EntriesMatchTheCoresOwnAnalysisKeyForKey) {
  MomentumServer momentum;
  momentum.db.exec(
      "INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES"
      " ('f1', 'products', '{\"asin\":\"B0RISE0001\",\"title\":\"Rising\"}', '2024-01-01')");

  // Sixty days of a rank that falls (improves) faster lately, ending today.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::vector<core::BsrSnapshot> snapshots;
  std::string inserts;
  for (int day = 59; day >= 0; --day) {
    const std::string date = utc_day(today - std::chrono::days(day));
    const double rank = 40000.0 * std::pow(0.97, 59 - day) + (day % 3) * 125.5;
    snapshots.push_back({date, rank});
    inserts += "('f1', 'US', 'B0RISE0001', '" + date + "', " + std::to_string(rank) + ", 's', 'p'),";
  }
  inserts.back() = ';';
  momentum.db.exec("INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES " +
                   inserts);
  // The stored ranks are the texts written above, read back as doubles.
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    snapshots[i].rank = std::stod(std::to_string(snapshots[i].rank));
  }

  // The analysis depends on the time: keep an answer taken between two equal
  // analyses of the test's own.
  auto analyse = [&] {
    const double now = static_cast<double>(now_epoch_millis());
    return core::analyze_bsr_momentum_internal(snapshots, now);
  };
  core::BsrMomentumResult expected;
  HttpAnswer answer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    expected = analyse();
    answer = momentum.list();
    if (analyse() == expected) break;
  }
  ASSERT_EQ(answer.status, 200u) << answer.body;
  ASSERT_EQ(expected.snapshotCount, 60u);

  const nlohmann::ordered_json products = nlohmann::ordered_json::parse(answer.body).at("products");
  ASSERT_EQ(products.size(), 1u);
  const nlohmann::ordered_json& entry = products[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "abruptDeterioration", "acceleration", "asin", "bestBsr", "classification", "designId",
                      "isWatched", "marketplace", "medianBsr30", "medianBsr7", "medianBsr90", "momentumScore",
                      "niche", "percentageImprovement", "persistentImprovement", "reasons",
                      "seasonalResurgence", "slope", "snapshotCount", "snapshots", "suddenImprovement",
                      "title", "unusualVolatility", "volatility", "worstBsr"}));

  // Every analysis member exactly as the core writes it.
  JsonWriter core_text;
  core::write_bsr_momentum_result(core_text, expected, core::MemberOrder::declared);
  const nlohmann::json core_members = nlohmann::json::parse(core_text.text());
  nlohmann::json entry_members = nlohmann::json::parse(entry.dump());
  for (const char* added : {"asin", "designId", "isWatched", "marketplace", "niche", "snapshots", "title"}) {
    entry_members.erase(added);
  }
  EXPECT_EQ(entry_members, core_members);
  EXPECT_NE(entry["classification"], "Insufficient Data");
  EXPECT_EQ(entry["snapshots"].size(), 60u);
}

// ---- A list made at the database's speed, sent at the client's ----

// A list of about 9 MB (6,000 products with 10 snapshots each): more than
// the system buffers between the server and a client that reads nothing.
constexpr int kLargeListProducts = 6000;

// A request for the list on a connection whose client reads nothing until
// told to; the server closes the connection after the answer.
std::unique_ptr<testing::RawConnection> stalled_list_request(std::uint16_t port) {
  auto connection = std::make_unique<testing::RawConnection>(port, 4096);
  connection->send("GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return connection;
}

// The client has read a whole list to its last chunk.
bool whole_list(const std::string& received) { return received.ends_with("]}\r\n0\r\n\r\n"); }

// Every heavy turn and every pooled connection is back.
bool all_given_back(const db::Pool& pool) {
  const db::PoolStatus now = db::status(pool);
  return quorvex::testing::slots_in_use(db::heavy_lane(const_cast<db::Pool&>(pool))) == 0 && now.idle == now.open;
}

// The listener's write limit, longer here than a test waits for any event,
// so that an answer that comes only when the listener gives up on a stalled
// client is told from one that came on its own.
// A database the version before the snapshots' copy wrote: the server's
// schema without what is built after start, with the interim indexes by
// product, and snapshots of many spellings of a product, one of them with
// a tab (an unusual key), of several dates with ranks against their storage
// order, and of an undone fact.
struct InterimIndexHistory {
  InterimIndexHistory() {
    { testing::ServerProcess made(options()); }
    db.emplace(db_path);
    db->exec(testing::undo_builds_after_start_sql() + products_with_snapshots(30, 3000) + R"sql(
INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES
  ('cat', 'products', '{"asin":"B0CAT00001","marketplace":"DE"}', '2024-01-01'),
  ('undone', 'products', '{"asin":"B0CAT00002","marketplace":"DE"}', '2024-01-01');
INSERT INTO ImportUndo(factId, undoneAt) VALUES ('undone', '2024-02-01');
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES
  ('cat', 'de', 'b0cat00001', '2024-03-02', 120, 's', 'p'),
  ('cat', 'DE', 'B0CAT00001', '2024-03-01', 150.5, 's', 'p'),
  ('undone', 'DE', 'B0CAT00001', '2024-03-03', 999, 's', 'p'),
  ('cat', ' de ', 'B0CAT00001', '2024-03-01', 130, 's', 'p'),
  ('cat', 'DE', 'B0CAT00001 ', '2024-03-02', 110, 's', 'p'),
  ('cat', 'de' || char(9), 'B0CAT00001', '2024-03-01', 140, 's', 'p');
)sql");
    db->exec(testing::kInterimIndexesSql);
  }

  testing::ServerOptions options() const {
    return {.environment = {{"PLENK_DATA_DIR", data_root.string()}, {"PLENK_NATIVE_ROUTES", "all"}}};
  }

  bool interim_indexes_kept() {
    return db::snapshot_order::source(db->handle()).value() == db::snapshot_order::Source::interim_index;
  }

  testing::TempDir dir;
  std::filesystem::path data_root = dir.path() / "data";
  std::filesystem::path db_path = data_root / "live" / "history.sqlite";
  std::optional<testing::SqliteFile> db;
};

// The first start on such a database keeps the interim indexes and makes
// no copy; the list read through them, also after writes since the start
// (an insert, a delete, a replace), is the list the copy gives of the same
// rows, byte for byte.
TEST(MomentumListUpgradeTest, TheKeptInterimIndexesGiveTheListTheCopyGives) {
  InterimIndexHistory history;
  std::string through_index;
  {
    testing::ServerProcess server(history.options());
    ASSERT_TRUE(quorvex::testing::wait_until([&] { return testing::built_after_start(*history.db); }))
        << server.standard_output();
    EXPECT_TRUE(history.interim_indexes_kept());
    EXPECT_FALSE(testing::holds_copy(*history.db));
    const std::map<std::string, nlohmann::json> before = MomentumServer::by_key(testing::http_get(server.port(), "/api/bsr/momentum"));
    ASSERT_EQ(before.at("DE:B0CAT00001").at("snapshotCount"), 5);
    history.db->exec(R"sql(
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
  VALUES ('later', 'DE', 'B0CAT00001', '2024-03-01', 145, 's', 'p');
DELETE FROM BsrSnapshot WHERE marketplace = 'de' AND asin = 'b0cat00001';
INSERT OR REPLACE INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
  VALUES ('cat', ' de ', 'B0CAT00001', '2024-03-01', 7, 's', 'p');
)sql");
    const HttpAnswer answer = testing::http_get(server.port(), "/api/bsr/momentum");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(MomentumServer::by_key(answer).at("DE:B0CAT00001").at("snapshots"),
              nlohmann::json::parse(R"([{"date":"2024-03-01","rank":150.5}, {"date":"2024-03-01","rank":140.0},
                                        {"date":"2024-03-01","rank":145.0}, {"date":"2024-03-01","rank":7.0},
                                        {"date":"2024-03-02","rank":110.0}])"));
    through_index = answer.body;
  }
  history.db->exec("DROP INDEX BsrSnapshot_product; DROP INDEX BsrSnapshot_unusualKey;");
  testing::ServerProcess server(history.options());
  ASSERT_TRUE(quorvex::testing::wait_until([&] { return testing::built_after_start(*history.db); }))
      << server.standard_output();
  ASSERT_EQ(history.db->text(std::string(db::snapshot_order::kWholeSql)), "1");
  const HttpAnswer from_copy = testing::http_get(server.port(), "/api/bsr/momentum");
  ASSERT_EQ(from_copy.status, 200u);
  EXPECT_EQ(from_copy.body, through_index);
}

// A copy found beside the interim indexes, whole or left filling by an
// earlier start, is discarded, and the list read meanwhile is the list
// read after.
TEST(MomentumListUpgradeTest, ACopyBesideTheKeptInterimIndexesIsDiscarded) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "a whole copy" : "a copy left filling");
    InterimIndexHistory history;
    {
      testing::SqliteFile builder(history.db_path);
      builder.exec("PRAGMA temp_store=FILE");
      ASSERT_TRUE(db::snapshot_order::begin(builder.handle()));
      const auto go_on = [&](std::chrono::milliseconds) { return whole; };
      ASSERT_EQ(static_cast<bool>(db::snapshot_order::fill(builder.handle(), go_on)), whole);
      if (whole) {
        ASSERT_TRUE(db::snapshot_order::finish(builder.handle()));
      }
      ASSERT_EQ(db::snapshot_order::state(builder.handle()).value(),
                whole ? db::snapshot_order::State::whole : db::snapshot_order::State::filling);
    }
    testing::ServerProcess server(history.options());
    std::vector<std::string> meanwhile;
    ASSERT_TRUE(quorvex::testing::wait_until([&] {
      meanwhile.push_back(testing::http_get(server.port(), "/api/bsr/momentum").body);
      return testing::built_after_start(*history.db);
    })) << server.standard_output();
    EXPECT_TRUE(history.interim_indexes_kept());
    EXPECT_FALSE(testing::holds_copy(*history.db));
    const std::string after = testing::http_get(server.port(), "/api/bsr/momentum").body;
    EXPECT_NE(after.find("\"snapshotCount\":100"), std::string::npos);
    for (const std::string& body : meanwhile) EXPECT_EQ(body, after);
    EXPECT_EQ(history.db->text("PRAGMA integrity_check"), "ok");
  }
}

constexpr std::chrono::milliseconds kBeyondEveryWait = 3 * quorvex::testing::kEventCeiling;

// Clients that ask for the list and read nothing hold neither a heavy turn
// nor a pooled connection: twice as many of them as there are turns get
// their answers started, and then a heavy request and a light one answer,
// while they all still stall.
TEST(MomentumListStreamTest, ClientsThatReadNothingLeaveTheHeavyLaneFree) {
  testing::InProcessServer server({.heavy_slots = 2}, {.write = kBeyondEveryWait});
  testing::SqliteFile(server.dir.path() / "history.sqlite")
      .exec(products_with_snapshots(kLargeListProducts, kLargeListProducts * 10));
  std::vector<std::unique_ptr<testing::RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(stalled_list_request(server.port));
    // Waiting on a turn held by a stalled client, the head would come only
    // when the listener gives up on that client.
    ASSERT_TRUE(stalled.back()->read_until("\r\n\r\n")) << "client " << i;
    EXPECT_EQ(stalled.back()->received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return all_given_back(*server.pool); }));
  auto heavy = std::async(std::launch::async, [&] { return testing::http_get(server.port, "/api/royalty-groups"); });
  ASSERT_EQ(heavy.wait_for(quorvex::testing::kEventCeiling), std::future_status::ready);
  EXPECT_EQ(heavy.get().status, 200u);
  EXPECT_EQ(testing::http_get(server.port, "/api/settings/summary").status, 200u);
  // Each stalled answer is still whole once its client reads it.
  for (auto& client : stalled) {
    ASSERT_TRUE(client->read_to_end());
    EXPECT_TRUE(whole_list(client->received)) << client->received.size() << " bytes read";
  }
}

// The turn and the connection stay with the list until its last row is
// read, and go back together after it: never is the turn free while the
// list's connection is still out (sampled every millisecond, the pool read
// before and after the turn, with no other user of the pool).
TEST(MomentumListStreamTest, TheTurnIsHeldUntilTheLastRowIsReadAndNoLonger) {
  testing::InProcessServer server({.heavy_slots = 1});
  testing::SqliteFile(server.dir.path() / "history.sqlite")
      .exec(products_with_snapshots(kLargeListProducts, kLargeListProducts * 10));
  AsyncSlots& lane = db::heavy_lane(*server.pool);
  auto client = stalled_list_request(server.port);
  bool started = false;
  std::size_t samples_while_reading = 0;
  std::size_t turn_free_while_reading = 0;
  const bool ended = quorvex::testing::wait_until(
      [&] {
        const db::PoolStatus before = db::status(*server.pool);
        const std::size_t turns = quorvex::testing::slots_in_use(lane);
        const db::PoolStatus after = db::status(*server.pool);
        if (turns > 0 || before.idle < before.open) started = true;
        if (before.idle < before.open && after.idle < after.open) {
          ++samples_while_reading;
          if (turns == 0) ++turn_free_while_reading;
        }
        return started && turns == 0 && after.idle == after.open;
      },
      quorvex::testing::kEventCeiling, std::chrono::milliseconds(1));
  ASSERT_TRUE(ended) << "the list never ended its reading";
  EXPECT_GT(samples_while_reading, 0u) << "the reading was never seen";
  EXPECT_EQ(turn_free_while_reading, 0u);
  // The client has taken next to nothing, and the whole list is there for it.
  ASSERT_TRUE(client->read_to_end());
  EXPECT_TRUE(whole_list(client->received)) << client->received.size() << " bytes read";
}

// The list is spooled beside the database, in the folder of the file that
// a link to it leads to (where its write-ahead log is), not beside the link.
TEST(MomentumListStreamTest, TheSpoolLiesBesideTheFileALinkLeadsTo) {
  testing::TempDir links;
  testing::TempDir target;
  std::filesystem::create_symlink(target.path() / "history.sqlite", links.path() / "history.sqlite");
  testing::InProcessServer server({}, {.write = kBeyondEveryWait}, links.path());
  testing::SqliteFile(target.path() / "history.sqlite")
      .exec(products_with_snapshots(kLargeListProducts, kLargeListProducts * 10));
  auto client = stalled_list_request(server.port);
  ASSERT_TRUE(quorvex::testing::wait_until([&] { return testing::removed_files_open(target.path()) == 1; }));
  EXPECT_EQ(testing::removed_files_open(links.path()), 0u);
}

// On a small disk (48 MiB, the database 9 MB lists beside it), eight clients
// that ask for the list and read nothing would spool more than the disk
// holds. The spools keep within their budget instead (stalled clients are
// ended to make room): a catalog write every 50 ms meanwhile never fails,
// and a ninth list is answered 200 and whole.
TEST(MomentumListStreamTest, StalledClientsNeverTakeTheDatabasesDisk) {
  testing::SmallDisk disk(48ull << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  testing::InProcessServer server({}, {.write = kBeyondEveryWait}, disk.path());
  testing::SqliteFile(disk.path() / "history.sqlite")
      .exec(products_with_snapshots(kLargeListProducts, kLargeListProducts * 10));
  std::atomic<bool> stop = false;
  std::atomic<int> written = 0;
  std::vector<std::string> failures;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const testing::HttpAnswer answer = testing::http_call(
          server.port, {.method = "POST",
                        .target = "/api/catalog/ingest",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = R"([{"asin":"B0W)" + std::to_string(1000000 + i) + R"("}])"});
      if (answer.status == 200) {
        ++written;
      } else {
        failures.push_back(std::to_string(answer.status) + " " + answer.body);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::unique_ptr<testing::RawConnection>> stalled;
  for (int i = 0; i < 8; ++i) stalled.push_back(stalled_list_request(server.port));
  for (auto& client : stalled) EXPECT_TRUE(client->read_until("\r\n\r\n"));
  const testing::HttpAnswer ninth = testing::http_get(server.port, "/api/bsr/momentum");
  const int written_before = written;
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return written > written_before + 5; }));
  stop = true;
  writer.join();
  EXPECT_EQ(ninth.status, 200u) << ninth.body.substr(0, 200);
  EXPECT_TRUE(ninth.body.ends_with("]}")) << ninth.body.size() << " bytes";
  EXPECT_GE(nlohmann::json::parse(ninth.body)["products"].size(), static_cast<std::size_t>(kLargeListProducts));
  EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, the first: " << failures.front();
  EXPECT_GT(written, 0);
}

// On a disk already full, the list needs no disk: it is made as its client
// takes it, 200 and whole; a watchlist change that is stored is answered as
// saved, never as a failure.
TEST(MomentumListStreamTest, AFullDiskStillAnswersTheListAndTellsAStoredChangeAsSaved) {
  testing::SmallDisk disk(32ull << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  testing::InProcessServer server({}, {}, disk.path());
  testing::SqliteFile(disk.path() / "history.sqlite").exec(products_with_snapshots(2000, 20000));
  {
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    const std::string block(1 << 16, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  ASSERT_LT(disk.free_bytes(), 1u << 16);
  const testing::HttpAnswer list = testing::http_get(server.port, "/api/bsr/momentum");
  EXPECT_EQ(list.status, 200u) << list.body.substr(0, 200);
  ASSERT_TRUE(list.body.ends_with("]}")) << list.body.size() << " bytes";
  EXPECT_EQ(nlohmann::json::parse(list.body)["products"].size(), 2000u);

  const testing::HttpAnswer change = testing::http_call(
      server.port, {.method = "PATCH",
                    .target = "/api/bsr/watchlist/US/B000000007",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = R"({"watched": true})"});
  const std::optional<std::string> stored = testing::SqliteFile(disk.path() / "history.sqlite")
                                                .text("SELECT COUNT(*) FROM BsrWatchlist WHERE isWatched = 1");
  if (stored == "1") {
    EXPECT_EQ(change.status, 200u) << "a stored change answered " << change.body;
  } else {
    EXPECT_EQ(change.status, 500u) << change.body;
  }
  std::filesystem::remove(disk.path() / "filler");
}

// A client that takes nothing for the listener's write limit (here 1 s) has
// its answer ended: the list's temporary file, the last thing it held, is
// closed, and what the client then reads is cut short, not a whole list.
TEST(MomentumListStreamTest, AStalledAnswerIsEndedAfterTheWriteLimit) {
  testing::InProcessServer server({}, {.write = std::chrono::milliseconds(1000)});
  testing::SqliteFile(server.dir.path() / "history.sqlite")
      .exec(products_with_snapshots(kLargeListProducts, kLargeListProducts * 10));
  auto client = stalled_list_request(server.port);
  ASSERT_TRUE(quorvex::testing::wait_until([&] { return testing::removed_files_open(server.dir.path()) == 1; }));
  ASSERT_TRUE(quorvex::testing::wait_until([&] { return testing::removed_files_open(server.dir.path()) == 0; }));
  EXPECT_TRUE(all_given_back(*server.pool));
  ASSERT_TRUE(client->read_to_end());
  EXPECT_EQ(client->received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_FALSE(whole_list(client->received));
}

// Commits of another writer land between the list's statements (the
// catalog facts, the sold products, the watchlist, the snapshots), each
// changing what the statements after it would read: a new sold product, a
// watched product, one more snapshot. The list shows none of them: it reads
// one committed state.
TEST(MomentumListStreamTest, CommitsBetweenTheListsStatementsAreNotSeen) {
  testing::InProcessServer server({.max_connections = 1});
  const std::filesystem::path path = server.dir.path() / "history.sqlite";
  testing::SqliteFile(path).exec(products_with_snapshots(3, 6));
  struct Writer {
    testing::SqliteFile db;
    std::vector<std::pair<std::string, std::string>> pending = {
        {"FROM PlenkSalesDaily",
         "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, lastSeenAt)"
         " VALUES ('US', 'B0LATESOLD', '2024-05-01', 1, 'x')"},
        {"FROM BsrWatchlist",
         "INSERT INTO BsrWatchlist(asin, marketplace, isWatched, updatedAt) VALUES ('B000000001', 'US', 1, 'x')"},
        {"FROM BsrSnapshot",
         "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
         " VALUES ('f1', 'US', 'B000000001', '2025-01-01', 5, 's', 'p')"},
    };
    std::vector<std::string> committed = {};
  } writer{testing::SqliteFile(path)};
  writer.db.exec("PRAGMA busy_timeout=30000");
  // As each statement of the pool's one connection starts, the writer
  // commits the change meant for it.
  const auto on_statement = [](unsigned, void* context, void* statement, void*) {
    auto& writer = *static_cast<Writer*>(context);
    const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    for (auto& [reads, change] : writer.pending) {
      if (change.empty() || sql.find(reads) == std::string::npos) continue;
      writer.db.exec(change);
      writer.committed.push_back(reads);
      change.clear();
    }
    return 0;
  };
  {
    db::Connection connection = db::acquire(server.pool).value();
    sqlite3_trace_v2(connection.handle(), SQLITE_TRACE_STMT, on_statement, &writer);
  }
  const HttpAnswer answer = testing::http_get(server.port, "/api/bsr/momentum");
  {
    db::Connection connection = db::acquire(server.pool).value();
    sqlite3_trace_v2(connection.handle(), 0, nullptr, nullptr);
  }
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(writer.committed.size(), 3u) << "a statement the test waits for was not run";
  std::map<std::string, nlohmann::json> entries = MomentumServer::by_key(answer);
  EXPECT_FALSE(entries.contains("US:B0LATESOLD"));
  ASSERT_TRUE(entries.contains("US:B000000001"));
  EXPECT_EQ(entries["US:B000000001"]["isWatched"], false);
  EXPECT_EQ(entries["US:B000000001"]["snapshotCount"], 2);
  EXPECT_EQ(entries.size(), 3u);
}

// A list asked for on an in-process server whose log's keeper cuts the log
// past 1 MiB, looking every 10 ms, beside another program's connection to
// write with: the database (in `folder` when one is given) is made with
// `setup_sql` (which also makes a table Filler for the writes to grow the
// log with).
struct ListBesideTheKeeper {
  static constexpr std::uintmax_t kCutAbove = 1024 * 1024;

  explicit ListBesideTheKeeper(const std::string& setup_sql, const std::filesystem::path& folder = {})
      : server({}, {.write = kBeyondEveryWait}, folder),
        path((folder.empty() ? server.dir.path() : folder) / "history.sqlite") {
    testing::SqliteFile(path).exec(setup_sql + "CREATE TABLE Filler(data BLOB); PRAGMA wal_checkpoint(TRUNCATE);");
    testing::build_after_start(path);
    keeper.emplace(server.pool, db::WalKeeperOptions{.cut_above_bytes = kCutAbove,
                                                     .check_every = std::chrono::milliseconds(10),
                                                     .back_off = std::chrono::milliseconds(10)});
    writes.emplace(path);
    writes->exec("PRAGMA busy_timeout=30000");
  }

  // Asks for the list and waits until it has taken its connection.
  void start_list() {
    list = std::async(std::launch::async, [this] { return testing::http_get(server.port, "/api/bsr/momentum"); });
    ASSERT_TRUE(quorvex::testing::wait_until([this] { return list_connection_out(); },
                                             quorvex::testing::kEventCeiling, std::chrono::milliseconds(1)));
  }

  bool list_connection_out() const {
    const db::PoolStatus now = db::status(*server.pool);
    return now.idle < now.open;
  }

  // A write that is not copied back yet: a read transaction begun now
  // reads the log (one begun when every frame was copied back reads the
  // database file alone, and never keeps the log from being cut).
  void write_into_the_log() { writes->exec("INSERT INTO Filler VALUES (zeroblob(16))"); }

  std::uintmax_t wal_size() const {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path.string() + "-wal", error);
    return error ? std::uintmax_t{0} : size;
  }

  // Writes every 20 ms until stop_writing(), each adding 64 KiB to the log
  // and running `also` in the same transaction, `{round}` in it replaced by
  // the write's number; they stop by themselves once the log passes
  // `log_ceiling` (it is not being cut) rather than fill the disk.
  void start_writing(std::string also, std::uintmax_t log_ceiling) {
    writer = std::thread([this, also = std::move(also), log_ceiling] {
      try {
        for (long round = 1; !stop; ++round) {
          if (wal_size() > log_ceiling) {
            gave_up = true;
            break;
          }
          std::string statement = also;
          for (std::size_t at; (at = statement.find("{round}")) != std::string::npos;) {
            statement.replace(at, 7, std::to_string(round));
          }
          writes->exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16)"
                       " INSERT INTO Filler SELECT randomblob(4000) FROM n; " + statement + " COMMIT;");
          if (wal_size() > kCutAbove) past_bound = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      } catch (const std::exception& error) {
        write_failed = error.what();
      }
    });
  }

  void stop_writing() {
    stop = true;
    if (writer.joinable()) writer.join();
  }

  // Waits while `during()` holds and the writes go on, until the log, once
  // seen past the keeper's bound (by the writer, after a write), is seen
  // below it: only a cut makes the file smaller. True when it was, with
  // `during()` holding before and after the look.
  bool log_cut_while(const std::function<bool()>& during) {
    bool cut = false;
    quorvex::testing::wait_until(
        [&] {
          const bool before = during();
          const bool grown = past_bound;
          const std::uintmax_t size = wal_size();
          const bool after = during();
          cut = grown && size < kCutAbove && before && after;
          return cut || !after || gave_up;
        },
        quorvex::testing::kEventCeiling, std::chrono::milliseconds(1));
    return cut;
  }

  ~ListBesideTheKeeper() { stop_writing(); }

  testing::InProcessServer server;
  const std::filesystem::path path;
  std::optional<db::WalKeeper> keeper;
  std::optional<testing::SqliteFile> writes;
  std::future<HttpAnswer> list;
  std::thread writer;
  std::atomic<bool> stop = false;
  std::atomic<bool> gave_up = false;
  std::atomic<bool> past_bound = false;
  std::string write_failed;
};

// The body of a chunked answer read whole, its head included.
std::string chunked_body(const std::string& received) {
  std::string body;
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return body;
  for (at += 4;;) {
    const std::size_t line_end = received.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(received.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    body.append(received, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return body;
}

// Leaves the spools of `disk` a budget of about `budget` bytes: fills it
// until what is free is the reserve (an eighth of the disk) and twice that.
void leave_spools_budget(const testing::SmallDisk& disk, std::uint64_t budget) {
  struct statvfs now {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &now), 0);
  const std::uint64_t size = static_cast<std::uint64_t>(now.f_blocks) * now.f_frsize;
  const std::uint64_t keep = std::max<std::uint64_t>(size / 8, 8ull << 20) + 2 * budget;
  const std::uint64_t free = disk.free_bytes();
  ASSERT_GT(free, keep) << "the disk has less room than the test needs";
  std::ofstream filler(disk.path() / "filler", std::ios::binary);
  const std::string block(1 << 16, 'f');
  for (std::uint64_t left = free - keep; left > 0;) {
    const std::uint64_t now_bytes = std::min<std::uint64_t>(left, block.size());
    ASSERT_TRUE(filler.write(block.data(), static_cast<std::streamsize>(now_bytes)));
    left -= now_bytes;
  }
  ASSERT_TRUE(filler.flush());
}

// Reads the list `client` asked for to its end, then stops the writes:
// they never failed, and the list is whole, every product once with its 10
// snapshots, those of the product `last` (changed with each write) all
// from one state.
void read_whole_list(ListBesideTheKeeper& listing, testing::RawConnection& client, int products,
                     const std::string& last) {
  ASSERT_TRUE(client.read_to_end());
  listing.stop_writing();
  EXPECT_EQ(listing.write_failed, "");
  ASSERT_TRUE(whole_list(client.received)) << client.received.size() << " bytes read";
  const std::map<std::string, nlohmann::json> entries =
      MomentumServer::by_key(HttpAnswer{200, {}, chunked_body(client.received)});
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(products));
  std::size_t incomplete = 0;
  for (const auto& [key, entry] : entries) {
    if (entry.at("snapshotCount") != 10) ++incomplete;
  }
  EXPECT_EQ(incomplete, 0u);
  ASSERT_TRUE(entries.contains(last));
  std::set<double> ranks;
  for (const nlohmann::json& snapshot : entries.at(last).at("snapshots")) ranks.insert(snapshot.at("rank").get<double>());
  EXPECT_EQ(ranks.size(), 1u) << "the snapshots of " << last << " are not from one state: "
                              << entries.at(last).at("snapshots").dump();
}

// Another program's writer grows the write-ahead log past the keeper's
// bound (here 1 MiB) while a long list (12,000 products, read from the copy
// in product order) is made, and gives the last product's snapshots a new
// rank with each write, one of them stored under its ASIN with a tab (an
// unusual key, read apart): the log is cut while the list's connection is
// still out, which it can only be once the list has stepped out of its read
// transaction; the list comes whole, every product once with all its
// snapshots, and the last product's all from one later state, the unusual
// one's too.
TEST(MomentumListStreamTest, AListBeingMadeStepsOutSoThatTheLogIsCut) {
  constexpr int kProducts = 12000;
  char last[16];
  std::snprintf(last, sizeof last, "B0%08d", kProducts);
  ListBesideTheKeeper listing(products_with_snapshots(kProducts, kProducts * 10) +
                              "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
                              " VALUES ('f1', 'US', '" + last + "' || char(9), '2025-01-01', 999, 's', 'p');");
  const std::filesystem::path wal = listing.server.dir.path() / "history.sqlite-wal";
  const auto wal_size = [&] {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(wal, error);
    return error ? std::uintmax_t{0} : size;
  };
  const auto list_connection_out = [&] { return listing.list_connection_out(); };
  ASSERT_NO_FATAL_FAILURE(listing.start_list());
  std::future<HttpAnswer>& list = listing.list;
  testing::SqliteFile& writes = *listing.writes;
  constexpr std::uintmax_t kCutAbove = ListBesideTheKeeper::kCutAbove;

  // Each write adds 64 KiB to the log; past 256 MiB the writer gives up
  // (the log was never cut) rather than fill the disk.
  std::atomic<bool> stop = false;
  std::string write_failed;
  std::thread writer([&] {
    try {
      for (long rank = 1; !stop && wal_size() < 256u * 1024 * 1024; ++rank) {
        writes.exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16)"
                    " INSERT INTO Filler SELECT randomblob(4000) FROM n;"
                    " UPDATE BsrSnapshot SET rank = " + std::to_string(rank) + " WHERE asin IN ('" + last + "', '" +
                    last + "' || char(9)); COMMIT;");
      }
    } catch (const std::exception& error) {
      write_failed = error.what();
    }
  });
  bool grown = false;
  bool cut_while_listing = false;
  const bool seen = quorvex::testing::wait_until(
      [&] {
        const bool listing_before = list_connection_out();
        const std::uintmax_t size = wal_size();
        const bool listing_after = list_connection_out();
        if (size > 2 * kCutAbove) grown = true;
        if (grown && size < kCutAbove && listing_before && listing_after) cut_while_listing = true;
        return cut_while_listing || !listing_after;
      },
      quorvex::testing::kEventCeiling, std::chrono::milliseconds(1));
  ASSERT_EQ(list.wait_for(quorvex::testing::kEventCeiling), std::future_status::ready);
  stop = true;
  writer.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(write_failed, "");
  EXPECT_TRUE(grown) << "the log never grew past twice the bound while the list was made";
  EXPECT_TRUE(cut_while_listing) << "the log was not cut while the list was made";

  const HttpAnswer answer = list.get();
  ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
  const std::map<std::string, nlohmann::json> entries = MomentumServer::by_key(answer);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kProducts));
  std::size_t incomplete = 0;
  for (const auto& [key, entry] : entries) {
    if (entry.at("snapshotCount") != (key == "US:" + std::string(last) ? 11 : 10)) ++incomplete;
  }
  EXPECT_EQ(incomplete, 0u);
  std::set<double> last_ranks;
  for (const nlohmann::json& snapshot : entries.rbegin()->second.at("snapshots")) {
    last_ranks.insert(snapshot.at("rank").get<double>());
  }
  EXPECT_EQ(last_ranks.size(), 1u) << "the last product's snapshots are not from one later state: "
                                   << entries.rbegin()->second.at("snapshots").dump();
  EXPECT_FALSE(last_ranks.contains(999)) << "the last product's snapshots are from the start";
}

// A large catalog's facts take the list a while to read: it steps out
// between two of them for the log's upkeep, and goes on after the last one
// read, so that facts recorded since (here with later times, so after it)
// are listed, each product once.
TEST(MomentumListStreamTest, AListStepsOutWhileItReadsTheCatalogsFacts) {
  constexpr int kFacts = 30000;
  ListBesideTheKeeper listing(products_with_snapshots(kFacts, 1));
  ASSERT_NO_FATAL_FAILURE(listing.start_list());
  std::future<HttpAnswer>& list = listing.list;
  testing::SqliteFile& writes = *listing.writes;
  // Each write adds 64 KiB to the log and a fact of a new product.
  std::atomic<bool> stop = false;
  std::string write_failed;
  std::thread writer([&] {
    try {
      for (int late = 1; !stop && late < 100000; ++late) {
        char asin[16];
        std::snprintf(asin, sizeof asin, "B1%08d", late);
        writes.exec(std::string("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16)"
                                " INSERT INTO Filler SELECT randomblob(4000) FROM n;"
                                " INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES ('late") +
                    asin + "', 'products', '{\"asin\":\"" + asin + "\"}', '2025-01-01'); COMMIT;");
      }
    } catch (const std::exception& error) {
      write_failed = error.what();
    }
  });
  ASSERT_EQ(list.wait_for(quorvex::testing::kEventCeiling), std::future_status::ready);
  stop = true;
  writer.join();
  EXPECT_EQ(write_failed, "");

  const HttpAnswer answer = list.get();
  ASSERT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
  const std::map<std::string, nlohmann::json> entries = MomentumServer::by_key(answer);
  std::size_t earlier = 0;
  std::size_t later = 0;
  for (const auto& [key, entry] : entries) ++(key.starts_with("US:B0") ? earlier : later);
  EXPECT_EQ(earlier, static_cast<std::size_t>(kFacts));
  EXPECT_GT(later, 0u) << "the list read the catalog's facts in one state: it never stepped out among them";
}

// A small disk (96 MiB) whose spools' budget another answer's spool holds
// whole (its client has not begun, so it is never taken for stalled): a
// long list (12,000 products) finds no room for its first piece and waits
// for some, its spool made and its answer not begun. Another program's
// writer meanwhile grows the log past the keeper's bound, and gives the
// last product's snapshots a new rank with each write: the log is cut
// while the list waits, which it can be only once the list has stepped out
// of its read transaction. Once the other spool goes, the list comes
// whole, the last product's snapshots from one later state.
TEST(MomentumListStreamTest, AListWaitingForRoomStepsOutSoThatTheLogIsCut) {
  testing::SmallDisk disk(96ull << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  constexpr int kProducts = 12000;
  ListBesideTheKeeper listing(products_with_snapshots(kProducts, kProducts * 10), disk.path());
  std::shared_ptr<AnswerSpool> holding = AnswerSpool::create(disk.path()).value();
  const std::string mib(1 << 20, 'h');
  while (holding->append(mib).ok()) {
  }
  listing.write_into_the_log();
  auto client = stalled_list_request(listing.server.port);
  const auto list_waits_for_room = [&] { return testing::removed_files_open(disk.path()) == 2; };
  ASSERT_TRUE(quorvex::testing::wait_until(list_waits_for_room, quorvex::testing::kEventCeiling,
                                           std::chrono::milliseconds(1)));
  listing.start_writing("UPDATE BsrSnapshot SET rank = {round} WHERE asin = 'B000012000';", 8u << 20);
  EXPECT_TRUE(listing.log_cut_while(list_waits_for_room)) << "the log was not cut while the list waited for room";
  holding.reset();
  read_whole_list(listing, *client, kProducts, "US:B000012000");
}

// On a nearly full disk (96 MiB, its spools' budget about 2.5 MiB) a long
// list (12,000 products, about 18 MB) fills its spool part-way and goes on
// as its client takes it; its client reads the head and then nothing.
// Another program's writer meanwhile grows the log past the keeper's
// bound: the log is cut while the client stalls and the list still holds
// its connection, which it can be only once the list has stepped out of
// its read transaction. Then the client reads the list whole, the last
// product's snapshots from one later state.
TEST(MomentumListStreamTest, AListMadeAsItsClientTakesItStepsOutWhileTheClientStalls) {
  testing::SmallDisk disk(96ull << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  constexpr int kProducts = 12000;
  ListBesideTheKeeper listing(products_with_snapshots(kProducts, kProducts * 10), disk.path());
  ASSERT_NO_FATAL_FAILURE(leave_spools_budget(disk, 5ull << 19));
  listing.write_into_the_log();
  auto client = stalled_list_request(listing.server.port);
  ASSERT_TRUE(client->read_until("\r\n\r\n"));
  listing.start_writing("UPDATE BsrSnapshot SET rank = {round} WHERE asin = 'B000012000';", 8u << 20);
  EXPECT_TRUE(listing.log_cut_while([&] { return listing.list_connection_out(); }))
      << "the log was not cut while the list's client stalled";
  read_whole_list(listing, *client, kProducts, "US:B000012000");
}

// ---- Watchlist ----

TEST(WatchlistTest, WatchesAndUnwatchesByTheNormalisedPathAndAnswersTheList) {
  MomentumServer momentum;
  momentum.db.exec(
      "INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES"
      " ('f1', 'products', '{\"asin\":\"B0TEST1234\",\"marketplace\":\"DE\"}', '2024-01-01')");
  const auto row = [&] {
    return momentum.db.text(
        "SELECT asin || '|' || marketplace || '|' || isWatched || '|' || COALESCE(note, 'NULL') FROM BsrWatchlist");
  };

  // An empty object watches; path parameters are decoded, trimmed and upper-cased.
  HttpAnswer answer = momentum.patch("/api/bsr/watchlist/%20de%20/b0test1234", "{}");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(MomentumServer::by_key(answer)["DE:B0TEST1234"]["isWatched"], true);
  EXPECT_EQ(row(), "B0TEST1234|DE|1|NULL");

  // A watch with a note, then unwatching keeps the note.
  ASSERT_EQ(momentum.patch("/api/bsr/watchlist/DE/B0TEST1234", R"({"watched": true, "note": "check"})").status, 200u);
  EXPECT_EQ(row(), "B0TEST1234|DE|1|check");
  answer = momentum.patch("/api/bsr/watchlist/DE/B0TEST1234", R"([false, null])");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(MomentumServer::by_key(answer)["DE:B0TEST1234"]["isWatched"], false);
  EXPECT_EQ(row(), "B0TEST1234|DE|0|check");

  // Watching again without a note clears it; the GET list agrees.
  ASSERT_EQ(momentum.patch("/api/bsr/watchlist/DE/B0TEST1234", R"({"watched": null})").status, 200u);
  EXPECT_EQ(row(), "B0TEST1234|DE|1|NULL");
  EXPECT_EQ(momentum.entries()["DE:B0TEST1234"]["isWatched"], true);

  // Unwatching a product never watched writes nothing and still answers the
  // list; a watched product that is not in the list is not reported.
  answer = momentum.patch("/api/bsr/watchlist/US/B0OTHER123", R"({"watched": false})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(MomentumServer::by_key(answer).size(), 1u);
  EXPECT_EQ(momentum.db.text("SELECT COUNT(*) FROM BsrWatchlist"), "1");
  ASSERT_EQ(momentum.patch("/api/bsr/watchlist/US/B0OTHER123", "{}").status, 200u);
  EXPECT_EQ(momentum.entries().size(), 1u);
}

TEST(WatchlistTest, RefusesBadPathsAndBodiesBeforeWriting) {
  MomentumServer momentum;
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string kBadAsin = R"({"error":"ASIN must contain exactly 10 letters or digits."})";
  struct Case {
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/api/bsr/watchlist/US/B0-ABC-123", "{}", "application/json", 400, kBadAsin},
      {"/api/bsr/watchlist/US/B0ABC12", "{}", "application/json", 400, kBadAsin},
      {"/api/bsr/watchlist/US/B0%C3%84BC1234", "{}", "application/json", 400, kBadAsin},
      {"/api/bsr/watchlist/US/B0ABC12345", "{}", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/bsr/watchlist/US/B0ABC12345", "{", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"/api/bsr/watchlist/US/B0ABC12345", "[]", "application/json", 422,
       k422 + "invalid length 0, expected struct WatchlistPatchPayload with 2 elements at line 1 column 2"},
      {"/api/bsr/watchlist/US/B0ABC12345", R"({"watched": "yes"})", "application/json", 422,
       k422 + "watched: invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {"/api/bsr/watchlist/US/B0ABC12345", R"({"note": 1, "note": 2})", "application/json", 422,
       k422 + "note: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"/api/bsr/watchlist/US/B0ABC12345", R"({"watched": true, "watched": true})", "application/json", 422,
       k422 + "duplicate field `watched` at line 1 column 27"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = momentum.patch(c.target, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.target << " " << c.body;
  }
  // A path parameter that is not UTF-8 once decoded is refused before the body.
  HttpAnswer bad_path = momentum.patch("/api/bsr/watchlist/US/%FF", "not json", std::nullopt);
  EXPECT_EQ(bad_path.status, 400u);
  EXPECT_EQ(bad_path.body.rfind("Invalid URL: ", 0), 0u) << bad_path.body;
  EXPECT_EQ(momentum.db.text("SELECT COUNT(*) FROM BsrWatchlist"), "0");
}

TEST(WatchlistTest, AFailedWriteIsAnsweredAsAFailure) {
  MomentumServer momentum;
  momentum.db.exec(
      "CREATE TRIGGER refuse_watch BEFORE INSERT ON BsrWatchlist BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  HttpAnswer answer = momentum.patch("/api/bsr/watchlist/US/B0ABC12345", "{}");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"Failed to update the watchlist"})");
  EXPECT_NE(momentum.server.standard_output().find("disk says no"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::server
