#include "server/store/bsr_snapshots.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/background_indexes.h"
#include "server/store/db.h"
#include "tests/server/support/earlier_history.h"
#include "tests/server/support/temp_dir.h"

namespace quorvex::server::db {
namespace {

// A database file with the server's schema and indexes, one connection taken.
struct SnapshotDatabase {
  SnapshotDatabase() {
    Result<std::shared_ptr<Pool>> opened = init_pool(dir.path() / "history.sqlite");
    if (!opened) throw std::runtime_error(opened.error().message);
    pool = opened.value();
    Result<Connection> taken = acquire(pool);
    if (!taken) throw std::runtime_error(taken.error().message);
    connection = std::move(taken).value();
  }

  // What the server builds once it has started.
  void build_after_start() { testing::build_after_start(dir.path() / "history.sqlite"); }

  std::int64_t temp_store() {
    return query_value<std::int64_t>(connection, "PRAGMA temp_store").value().value_or(-1);
  }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(connection.handle(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "failed";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }

  testing::TempDir dir;
  std::shared_ptr<Pool> pool;
  Connection connection;
};

// "{marketplace}|{asin}|{date}={rank}" of each row of unusual keys the
// reader gives now, sorted.
std::vector<std::string> unusual_rows(ProductSnapshotReader& reader) {
  std::vector<std::string> rows;
  for (const UnusualSnapshot& row : reader.take_unusual()) {
    rows.push_back(row.marketplace + "|" + row.asin + "|" + row.date + "=" + std::to_string(int(row.rank)));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// "{marketplace}:{asin} {date}={rank} ..." of each product, as read.
std::vector<std::string> read_all(ProductSnapshotReader& reader) {
  std::vector<std::string> products;
  ProductSnapshots product;
  for (;;) {
    Result<bool> more = reader.next(product);
    if (!more) {
      ADD_FAILURE() << more.error().message;
      break;
    }
    if (!*more) break;
    std::string text = product.marketplace + ":" + product.asin;
    for (const SnapshotRow& row : product.rows) text += " " + std::string(row.date) + "=" + std::to_string(int(row.rank));
    products.push_back(text);
  }
  return products;
}

// Spellings of one product (case, spaces) come together, in date order,
// those of one date in storage order whatever their ranks; rows of an
// undone fact are left out, rows whose fact does not exist count, rows that
// cannot be read are skipped; keys with other characters are handed over
// apart, as stored. The same before the copy in product order is whole
// (SQLite then sorts, in temp files while the reader lives) as after, as
// from a copy whose triggers a tool dropped before it wrote (the reader
// then reads the table), as through an interim version's indexes by product
// (no sort), and as beside indexes of those names made otherwise (not
// trusted: the table, sorted).
TEST(ProductSnapshotReaderTest, ReadsEachProductWholeInDateOrder) {
  enum class Copy { none, whole, without_triggers, interim_indexes, other_interim_indexes };
  struct Case {
    Copy copy;
    const char* name;
    bool sorts;  // in temp files, while the reader lives
  };
  constexpr Case kCases[] = {
      {Copy::none, "before the copy is whole", true},
      {Copy::whole, "from the copy in product order", false},
      {Copy::without_triggers, "from a copy without its triggers", true},
      {Copy::interim_indexes, "through the interim indexes by product", false},
      {Copy::other_interim_indexes, "beside indexes of the interim names made otherwise", true},
  };
  for (const auto& [copy, name, sorts] : kCases) {
    SCOPED_TRACE(name);
    SnapshotDatabase db;
    if (copy == Copy::interim_indexes) db.exec(testing::kInterimIndexesSql);
    if (copy == Copy::other_interim_indexes) {
      db.exec("CREATE INDEX BsrSnapshot_product ON BsrSnapshot(UPPER(TRIM(marketplace)),UPPER(TRIM(asin)),observedAt);"
              "CREATE INDEX BsrSnapshot_unusualKey ON BsrSnapshot(marketplace,asin) "
              "WHERE marketplace GLOB '*[^ -~]*' OR asin GLOB '*[^ -~]*';");
    }
    db.exec(R"sql(
INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES
  ('f1', 'bsrSnapshots', '{}', '2024-01-01'), ('f2', 'bsrSnapshots', '{}', '2024-01-01'),
  ('undone', 'bsrSnapshots', '{}', '2024-01-01');
INSERT INTO ImportUndo(factId, undoneAt) VALUES ('undone', '2024-02-01');
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES
  ('f1', 'US', 'B0BAD00001', '2024-01-02', 'not a number', 's', 'p'),
  ('f1', ' de', 'b0cat00001', '2024-03-02', 120, 's', 'p'),
  ('f1', 'US', 'B0' || char(220) || 'BER0001', '2024-01-02', 8, 's', 'p'),
  ('f1', 'DE', 'B0CAT00001', '2024-03-01', 150, 's', 'p'),
  ('no-such-fact', 'US', 'B0AAAA0001', '2024-01-01', 5, 's', 'p'),
  ('f2', 'de ', 'B0CAT00001', '2024-03-01', 130, 's', 'p'),
  ('undone', 'DE', 'B0CAT00001', '2024-03-03', 999, 's', 'p'),
  ('f1', 'us' || char(9), 'B0AAAA0001', '2024-01-02', 7, 's', 'p'),
  ('f1', 'US', 'B0GONE0001', '2024-01-03', 9, 's', 'p'),
  ('f1', 'us', 'b0aaaa0001', '2023-12-31', 6, 's', 'p');
)sql");
    constexpr const char* kLastWrites =
        "DELETE FROM BsrSnapshot WHERE asin = 'B0GONE0001';"
        "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
        " VALUES ('f2', 'US', 'B0BAD00001', '2024-01-03', 9, 's', 'p');";
    if (copy == Copy::whole || copy == Copy::without_triggers) db.build_after_start();
    if (copy == Copy::without_triggers) {
      for (std::string_view trigger : testing::kCopyTriggers) db.exec("DROP TRIGGER " + std::string(trigger));
    }
    db.exec(kLastWrites);
    db.exec("BEGIN");
    std::optional<Result<ProductSnapshotReader>> opened(ProductSnapshotReader::open(db.connection));
    Result<ProductSnapshotReader>& reader = *opened;
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(db.temp_store(), sorts ? 1 : 2);  // FILE, MEMORY
    EXPECT_EQ(read_all(*reader), (std::vector<std::string>{
                                     "DE:B0CAT00001 2024-03-01=150 2024-03-01=130 2024-03-02=120",
                                     "US:B0AAAA0001 2023-12-31=6 2024-01-01=5",
                                     "US:B0BAD00001 2024-01-03=9",
                                 }));
    EXPECT_EQ(unusual_rows(*reader),
              (std::vector<std::string>{"US|B0\u00DCBER0001|2024-01-02=8", "us\t|B0AAAA0001|2024-01-02=7"}));
    opened.reset();
    EXPECT_EQ(db.temp_store(), 2);
    db.exec("COMMIT");
  }
}

// A step that fails part-way (here interrupted) is an error, never the end
// of the rows.
TEST(ProductSnapshotReaderTest, AFailedStepIsAnErrorNotTheEnd) {
  SnapshotDatabase db;
  db.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
SELECT 'f', 'US', 'B0' || printf('%08d', i % 100), printf('2024-%04d', i), i, 's', 'p' FROM n;
)sql");
  Result<ProductSnapshotReader> reader = ProductSnapshotReader::open(db.connection);
  ASSERT_TRUE(reader) << reader.error().message;
  ProductSnapshots product;
  Result<bool> first = reader->next(product);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(product.rows.size(), 10u);
  sqlite3_progress_handler(db.connection.handle(), 1, [](void*) { return 1; }, nullptr);
  Result<bool> second = reader->next(product);
  sqlite3_progress_handler(db.connection.handle(), 0, nullptr, nullptr);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("interrupt"), std::string::npos) << second.error().message;
}

// Reads `count` products (all when -1) into `into`, as read_all does.
void read_products(ProductSnapshotReader& reader, int count, std::vector<std::string>& into) {
  ProductSnapshots product;
  for (int i = 0; count < 0 || i < count; ++i) {
    Result<bool> more = reader.next(product);
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) return;
    std::string text = product.marketplace + ":" + product.asin;
    for (const SnapshotRow& row : product.rows) text += " " + std::string(row.date) + "=" + std::to_string(int(row.rank));
    into.push_back(text);
  }
}

// Six products in two marketplaces, three snapshots each; between the
// reader's pause and its resume another connection commits one more, earlier
// snapshot for every product and raises every rank by 100. Paused after
// each number of products (none; inside a marketplace, where the first row
// of the next product was read ahead already; at the end of a marketplace;
// after the last), the reader gives every product once, in order: those
// read before the pause as they were, the others whole in the new state,
// never a product's rows from two states; the rows of an unusual key (a
// tab after the marketplace), read at the start, are read again in the new
// state. Before the copy in product order is whole the reader (which sorts)
// does not offer to pause, and reads one state across the same commit.
TEST(ProductSnapshotReaderTest, APausedReaderGoesOnWithTheProductsAfterTheLastOneRead) {
  constexpr const char* kProducts = R"sql(
INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES ('f', 'bsrSnapshots', '{}', '2024-01-01');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 17)
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
SELECT 'f', CASE WHEN i / 3 < 3 THEN 'us' ELSE ' DE' END, 'B0P' || (i / 3 % 3), '2024-03-0' || (1 + i % 3), 10 + i,
       's', 'p' FROM n;
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)
  VALUES ('f', 'us' || char(9), 'B0P1', '2024-03-01', 50, 's', 'p');
)sql";
  constexpr const char* kWritesMeanwhile =
      "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
      " SELECT DISTINCT 'f', marketplace, asin, '2024-02-01', 0, 's', 'p' FROM BsrSnapshot;"
      "UPDATE BsrSnapshot SET rank = rank + 100;";
  const std::vector<std::string> before = {
      "DE:B0P0 2024-03-01=19 2024-03-02=20 2024-03-03=21", "DE:B0P1 2024-03-01=22 2024-03-02=23 2024-03-03=24",
      "DE:B0P2 2024-03-01=25 2024-03-02=26 2024-03-03=27", "US:B0P0 2024-03-01=10 2024-03-02=11 2024-03-03=12",
      "US:B0P1 2024-03-01=13 2024-03-02=14 2024-03-03=15", "US:B0P2 2024-03-01=16 2024-03-02=17 2024-03-03=18",
  };
  std::vector<std::string> after;
  for (const std::string& product : before) {
    std::string text = product.substr(0, product.find(' ')) + " 2024-02-01=100";
    for (std::size_t at = product.find(' '); at != std::string::npos; at = product.find(' ', at + 1)) {
      const std::size_t equals = product.find('=', at);
      const std::size_t end = product.find(' ', equals);
      text += product.substr(at, equals + 1 - at) +
              std::to_string(100 + std::stoi(product.substr(equals + 1, end == std::string::npos ? end : end - equals - 1)));
    }
    after.push_back(text);
  }
  enum class From { copy, interim_index, table };
  struct Case {
    From from;
    int paused_after;  // from the table: read before the writes, with no pause
  };
  for (const Case test : {Case{From::copy, 0}, Case{From::copy, 2}, Case{From::copy, 3}, Case{From::copy, 5},
                          Case{From::copy, 6}, Case{From::interim_index, 0}, Case{From::interim_index, 2},
                          Case{From::interim_index, 3}, Case{From::interim_index, 6}, Case{From::table, 2}}) {
    SCOPED_TRACE(std::string(test.from == From::copy            ? "from the copy"
                             : test.from == From::interim_index ? "through the interim indexes"
                                                                : "from the table, sorted") +
                 ", after " + std::to_string(test.paused_after) + " products");
    SnapshotDatabase db;
    db.exec(kProducts);
    if (test.from == From::copy) db.build_after_start();
    if (test.from == From::interim_index) db.exec(testing::kInterimIndexesSql);
    const bool pauses = test.from != From::table;
    Connection writer = acquire(db.pool).value();
    db.exec("BEGIN");
    Result<ProductSnapshotReader> reader = ProductSnapshotReader::open(db.connection);
    ASSERT_TRUE(reader) << reader.error().message;
    ASSERT_EQ(reader->can_pause(), pauses);
    EXPECT_EQ(unusual_rows(*reader), std::vector<std::string>{"us\t|B0P1|2024-03-01=50"});
    std::vector<std::string> read;
    read_products(*reader, test.paused_after, read);
    if (pauses) {
      reader->pause();
      db.exec("COMMIT");
    }
    ASSERT_EQ(sqlite3_exec(writer.handle(), kWritesMeanwhile, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(writer.handle());
    if (pauses) {
      db.exec("BEGIN");
      Status resumed = reader->resume();
      ASSERT_TRUE(resumed) << resumed.error().message;
      EXPECT_EQ(unusual_rows(*reader),
                (std::vector<std::string>{"us\t|B0P1|2024-02-01=100", "us\t|B0P1|2024-03-01=150"}));
    }
    read_products(*reader, -1, read);
    db.exec("COMMIT");
    std::vector<std::string> expected = before;
    if (pauses) std::copy(after.begin() + test.paused_after, after.end(), expected.begin() + test.paused_after);
    EXPECT_EQ(read, expected);
  }
}

// Where the copy stopped being whole while the reader was paused (a tool
// dropped one of its triggers), the rows after the pause would not be all
// of them: resuming is an error. The statements it goes on with seek in the
// copy's key, or in the interim index's, rather than scan or sort.
TEST(ProductSnapshotReaderTest, GoesOnOnlyFromTheSameSourceAndSeeksInIt) {
  SnapshotDatabase db;
  db.exec(R"sql(
INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES
  ('f', 'US', 'B0P0', '2024-03-01', 1, 's', 'p'), ('f', 'US', 'B0P1', '2024-03-01', 2, 's', 'p');
)sql");
  db.build_after_start();
  db.exec("BEGIN");
  Result<ProductSnapshotReader> reader = ProductSnapshotReader::open(db.connection);
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<std::string> read;
  read_products(*reader, 1, read);
  reader->pause();
  db.exec("COMMIT");
  db.exec("DROP TRIGGER " + std::string(testing::kCopyTriggers[0]));
  db.exec("BEGIN");
  EXPECT_FALSE(reader->resume());
  db.exec("COMMIT");

  db.exec(testing::kInterimIndexesSql);
  const struct {
    std::string_view sql;
    std::string_view seek;
  } statements[] = {
      {kProductSnapshotsLaterInMarketplaceSql, "SEARCH s USING PRIMARY KEY (productMarketplace=? AND productAsin>?)"},
      {kProductSnapshotsInLaterMarketplacesSql, "SEARCH s USING PRIMARY KEY (productMarketplace>?)"},
      {kProductSnapshotsLaterInMarketplaceFromInterimIndexSql,
       "SEARCH s USING COVERING INDEX BsrSnapshot_product (<expr>=? AND <expr>>?)"},
      {kProductSnapshotsInLaterMarketplacesFromInterimIndexSql,
       "SEARCH s USING COVERING INDEX BsrSnapshot_product (<expr>>?)"},
  };
  for (const auto& [sql, seek] : statements) {
    std::string plan;
    Result<Statement> explained = Statement::prepare(db.connection, "EXPLAIN QUERY PLAN " + std::string(sql));
    ASSERT_TRUE(explained) << explained.error().message;
    while (sqlite3_step(explained->handle()) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(explained->handle(), 3));
      plan += "\n";
    }
    EXPECT_NE(plan.find(seek), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN s"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace quorvex::server::db
