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
    std::vector<std::string> unusual;
    for (const UnusualSnapshot& row : reader->take_unusual()) {
      unusual.push_back(row.marketplace + "|" + row.asin + "|" + row.date + "=" + std::to_string(int(row.rank)));
    }
    std::sort(unusual.begin(), unusual.end());
    EXPECT_EQ(unusual, (std::vector<std::string>{"US|B0\u00DCBER0001|2024-01-02=8", "us\t|B0AAAA0001|2024-01-02=7"}));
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

}  // namespace
}  // namespace quorvex::server::db
