// Every route that reads many rows, or one row made of many (a sum, a
// count), on a real database file with a damaged page in the middle of what
// it reads, or while another process holds the locks every reader needs:
// the read fails, and the route must answer its failure instead of 200 with
// the rows read before, or with the zeros or defaults of an empty table.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/support/text_lines.h"

namespace quorvex::server {
namespace {

using quorvex::testing::lines_of;

// Which pages of the case's table are damaged.
enum class Damage {
  middle_leaves,   // a leaf in the middle of the table and of each of its indexes
  middle_overflow  // an overflow page in the middle of the table's one long value
};

struct FailedReadCase {
  const char* name;
  const char* table;  // whose pages (and its indexes' pages) are damaged
  const char* fill;   // SQL run before, with n(i) counting 1..3000
  const char* method;
  const char* target;
  const char* error;  // the JSON error text of the answer
  Damage damage = Damage::middle_leaves;
};

// Rows of a few hundred bytes each, so that every table spans dozens of pages.
#define QUORVEX_ROWS "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
#define QUORVEX_PAD "hex(zeroblob(200))"
// Sales rows of one day, and sales rows of the days of 2025 in table order.
#define QUORVEX_SALES_INSERT \
  "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, title, lastSeenAt, royalty, observedAt)"
#define QUORVEX_DAY_SALES                                                                                 \
  QUORVEX_ROWS QUORVEX_SALES_INSERT " SELECT 'US', printf('B%09d', i), '2026-01-15', 1, " QUORVEX_PAD \
  ", 't', 1.5, printf('2026-01-15T%06d', i) FROM n"
#define QUORVEX_OLD_SALES                                                                         \
  QUORVEX_ROWS QUORVEX_SALES_INSERT " SELECT 'US', printf('B%09d', i),"                               \
  " date('2025-01-01', '+' || (i / 12) || ' days'), 1, " QUORVEX_PAD ", 't', 1.5,"                    \
  " printf('2025-01-01T%06d', i) FROM n"
// Campaign metrics of profile P1 over the last 20 days.
#define QUORVEX_METRICS                                                                                      \
  "INSERT INTO Profile(profileId, provenance, active) VALUES ('P1', 'p', 1);" QUORVEX_ROWS                   \
  "INSERT INTO Metric(profileId, kind, date, dimensionKey, impressions, clicks, cost, sales, purchases, fields)" \
  " SELECT 'P1', 'campaign', date('now', '-' || (1 + i % 20) || ' days'), 'c' || i, 10, 1, 1.0, 2.0, 1, "      \
  QUORVEX_PAD " FROM n"

const FailedReadCase kCases[] = {
    {"OptimizerRules", "AutomationRule",
     QUORVEX_ROWS "INSERT INTO AutomationRule(id, name, conditionsJson, actionType, actionValue, createdAt)"
                  " SELECT 'r' || i, 'rule', '[]', 'SET_BID', " QUORVEX_PAD ", printf('2026-01-01T%06d', i) FROM n",
     "GET", "/api/ads/optimizer/rules", "Database error"},
    {"OptimizerLog", "AutomationLog",
     QUORVEX_ROWS "INSERT INTO AutomationLog(id, ruleName, actionType, reason, createdAt)"
                  " SELECT 'l' || i, 'rule', 'SET_BID', " QUORVEX_PAD ", printf('2026-01-01T%06d', i) FROM n",
     "GET", "/api/ads/optimizer/logs", "Database error"},
    {"OptimizerProposals", "RuleProposal",
     QUORVEX_ROWS "INSERT INTO RuleProposal(id, ruleId, campaignId, proposedAction, reason, metricsJson, createdAt)"
                  " SELECT 'p' || i, 'r', 'c', 'PAUSE', " QUORVEX_PAD ", '{}', printf('2026-01-01T%06d', i) FROM n",
     "GET", "/api/ads/optimizer/proposals", "Database error"},
    {"PendingPriceUpdates", "PendingAmazonPriceUpdates",
     QUORVEX_ROWS "INSERT INTO PendingAmazonPriceUpdates(id, asin, title, newPrice, createdAt)"
                  " SELECT 'u' || i, 'B000000001', " QUORVEX_PAD ", 19.99, printf('2026-01-01T%06d', i) FROM n",
     "GET", "/api/browser/extension/price-updates/pending", "Database error"},
    {"PendingDeletions", "PendingAmazonDeletions",
     QUORVEX_ROWS "INSERT INTO PendingAmazonDeletions(id, designName, createdAt)"
                  " SELECT 'd' || i, " QUORVEX_PAD ", printf('2026-01-01T%06d', i) FROM n",
     "GET", "/api/dashboard/plenk/deletions/pending", "Database error"},
    {"Reviews", "ProductReview",
     QUORVEX_ROWS "INSERT INTO ProductReview(id, asin, headline, comment, reviewDate, createdAt)"
                  " SELECT 'v' || i, 'B000000001', 'fine', " QUORVEX_PAD ", '2026-01-01', printf('2026-01-01T%06d', i)"
                  " FROM n",
     "GET", "/api/dashboard/plenk/reviews", "Database error"},
    {"SyncLog", "SyncJob",
     QUORVEX_ROWS "INSERT INTO SyncJob(id, profileId, resource, status, createdAt, cursor, nextAttemptAt)"
                  " SELECT 'j' || i, 'p1', 'campaigns', 'done', printf('2026-01-01T%06d', i), " QUORVEX_PAD ", ''"
                  " FROM n",
     "GET", "/api/sync/logs", "Query error"},
    {"MomentumSnapshots", "BsrSnapshotByProduct",
     QUORVEX_ROWS "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
                  " SELECT 'f' || i, 'US', printf('B%09d', i % 50), printf('2026-01-01T%06d', i), i, 'scan', "
                  QUORVEX_PAD " FROM n",
     "GET", "/api/bsr/momentum", "Database error"},
    {"RoyaltyHistory", "RoyaltyGroupIntelligenceHistory",
     QUORVEX_ROWS "INSERT INTO RoyaltyGroupIntelligenceHistory(recordedAt, source, summary)"
                  " SELECT printf('2026-01-01T%06d', i), 'scan', '{\"x\":\"' || " QUORVEX_PAD " || '\"}' FROM n",
     "GET", "/api/royalty-groups", "Database error"},
    {"RoyaltyFacts", "ImportFact",
     "INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1,"
     " '{\"includeUnknownInNonOrganic\": false, \"rules\": [], \"qualifyingPeriodDays\": 30}', 't');"
     QUORVEX_ROWS "INSERT INTO ImportFact(id, importType, payload, recordedAt)"
                  " SELECT 'f' || i, 'sales', '{\"x\":\"' || " QUORVEX_PAD " || '\"}', '2026-01-01T00:00:00Z' FROM n",
     "GET", "/api/royalty-groups", "Database error"},
    {"MobileStatusProfiles", "Profile",
     QUORVEX_ROWS "INSERT INTO Profile(profileId, provenance) SELECT 'p' || i, " QUORVEX_PAD " FROM n",
     "GET", "/api/mobile/status", "Failed to retrieve mobile status."},
    {"AdsDashboardCampaigns", "Entity",
     "INSERT INTO Profile(profileId, provenance, active) VALUES ('P1', 'p', 1);" QUORVEX_ROWS
     "INSERT INTO Entity(profileId, resource, entityId, fields, provenance, syncedAt)"
     " SELECT 'P1', 'campaign', 'c' || i, '{\"name\":\"' || " QUORVEX_PAD " || '\"}', 'p', 't' FROM n",
     "GET", "/api/dashboard/ads?profileId=P1", "Database error"},
    {"MobileSalesDashboard", "PlenkSalesDaily", QUORVEX_DAY_SALES, "GET", "/api/mobile/sales/dashboard?date=2026-01-15",
     "Database error"},
    {"ExternalAdsAfterADelete", "ExternalAdRecords",
     QUORVEX_ROWS "INSERT INTO ExternalAdRecords(channel, date, spend, notes, createdAt)"
                  " SELECT 'meta', date('now'), 1.0, " QUORVEX_PAD ", 't' FROM n",
     "DELETE", "/api/royalty-groups/external-ads/999999", "Database error"},
    // Single rows that sum or count many: the day's sums through the day's
    // index, the all-time sums through the table.
    {"SalesStatusOfTheDay", "PlenkSalesDaily", QUORVEX_DAY_SALES, "GET", "/api/desktop/sales-status?date=2026-01-15",
     "Database error"},
    {"SalesStatusAllTime", "PlenkSalesDaily", QUORVEX_OLD_SALES, "GET", "/api/desktop/sales-status?date=2026-01-15",
     "Database error"},
    // No row on the day, in the trend or among the newest: only the periods'
    // sums meet the damage.
    {"MobileSalesDashboardPeriods", "PlenkSalesDaily", QUORVEX_OLD_SALES, "GET",
     "/api/mobile/sales/dashboard?date=2026-01-15", "Database error"},
    {"AdsDashboardTotals", "Metric", QUORVEX_METRICS, "GET", "/api/dashboard/ads?profileId=P1&summaryOnly=true",
     "Database error"},
    {"RoyaltyAdsPerformance", "Metric", QUORVEX_METRICS, "GET", "/api/royalty-groups", "Database error"},
    {"RoyaltyGroupSettings", "RoyaltyGroupSettings",
     "INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1,"
     " '{\"rules\": [], \"note\": \"' || hex(zeroblob(20000)) || '\"}', 't')",
     "GET", "/api/royalty-groups", "Database error", Damage::middle_overflow},
    {"SettingsSummaryCounts", "ImportFact",
     QUORVEX_ROWS "INSERT INTO ImportFact(id, importType, payload, recordedAt)"
                  " SELECT 'f' || i, 'sales', " QUORVEX_PAD ", '2026-01-01T00:00:00Z' FROM n",
     "GET", "/api/settings/summary", "Database error"},
    {"CatalogSyncCount", "PlenkProductMetadata",
     QUORVEX_ROWS "INSERT INTO PlenkProductMetadata(marketplace, asin, title, lastSeenAt)"
                  " SELECT 'US', printf('B%09d', i), " QUORVEX_PAD ", 't' FROM n",
     "GET", "/api/browser/catalog-sync", "Database error"},
};

#undef QUORVEX_METRICS
#undef QUORVEX_OLD_SALES
#undef QUORVEX_DAY_SALES
#undef QUORVEX_SALES_INSERT
#undef QUORVEX_ROWS
#undef QUORVEX_PAD

// Test names show the case's name rather than its bytes.
void PrintTo(const FailedReadCase& c, std::ostream* out) { *out << c.name; }

// Overwrites a leaf page in the middle of `table` and of each of its indexes
// (or an overflow page in the middle of its one long value) with bytes no
// page can hold, after moving every change into the main file. A statement
// reading many rows of the table, or that value, meets one of them part-way.
void damage_middle_pages(testing::SqliteFile& db, const std::filesystem::path& file, const std::string& table,
                         Damage damage) {
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const long long page_size = std::stoll(db.text("PRAGMA page_size").value());
  const std::vector<std::string> trees = lines_of(
      db.text("SELECT group_concat(name, char(10)) FROM sqlite_schema WHERE tbl_name = '" + table +
              "' AND type IN ('table', 'index')")
          .value());
  const std::string kind = damage == Damage::middle_leaves ? "leaf" : "overflow";
  std::vector<long long> pages;
  for (const std::string& tree : trees) {
    const std::vector<std::string> leaves = lines_of(
        db.text("SELECT group_concat(pageno, char(10)) FROM (SELECT pageno FROM dbstat WHERE name = '" + tree +
                "' AND pagetype = '" + kind + "' ORDER BY pageno)")
            .value_or(""));
    if (tree == table) {
      ASSERT_GE(leaves.size(), 8u) << table << " spans too few pages to damage one inside";
    }
    if (leaves.size() >= 3) pages.push_back(std::stoll(leaves[leaves.size() / 2]));
  }
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(out.is_open());
  const std::string garbage(static_cast<std::size_t>(page_size), '\xff');
  for (long long page : pages) {
    out.seekp((page - 1) * page_size);
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  out.flush();
  ASSERT_TRUE(out.good());
}

// The route's failure with `error` as `answer`, and one line of `server`'s
// log naming the read that failed.
void expect_failure_answered(const testing::ServerProcess& server, const testing::HttpAnswer& answer,
                             const char* error) {
  EXPECT_EQ(answer.status, 500u) << answer.body.substr(0, 300);
  EXPECT_EQ(answer.body, nlohmann::json({{"error", error}}).dump());
  std::size_t logged = 0;
  for (const std::string& line : lines_of(server.standard_output())) {
    if (line.find("Reading ") != std::string::npos && line.find(" failed: ") != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, 1u) << server.standard_output();
}

class FailedReadTest : public ::testing::TestWithParam<FailedReadCase>, protected testing::NativeRoutesServer {};

TEST_P(FailedReadTest, AnswersTheRoutesFailureAndLogsTheReasonOnce) {
  const FailedReadCase& c = GetParam();
  db.exec(c.fill);
  const std::filesystem::path file = server.data_root() / "live" / "history.sqlite";
  damage_middle_pages(db, file, c.table, c.damage);
  // A connection of its own: the test's has the pages as written in its cache.
  ASSERT_NE(testing::SqliteFile(file).text("PRAGMA quick_check").value_or(""), "ok") << "the damage went unnoticed";

  expect_failure_answered(server, send(c.method, c.target, "", std::nullopt), c.error);
}

INSTANTIATE_TEST_SUITE_P(ManyRowRoutes, FailedReadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailedReadCase>& info) { return info.param.name; });

// Holds the write-ahead log's read locks of a database as another process
// would, until destroyed: SQLite on Unix takes them as fcntl locks on bytes
// 123 to 127 of the "-shm" file (its read marks 0 to 4). A reader that can
// take none of them retries for about ten seconds, then fails with
// SQLITE_PROTOCOL. The locks are this process's: while they are held, the
// test's own connection must stay unused (its unlocking would drop them).
class HeldReadLocks {
 public:
  explicit HeldReadLocks(const std::filesystem::path& database)
      : fd_(::open((database.string() + "-shm").c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 123;
    lock.l_len = 5;
    // Waits out a read of the server's that holds one of them now.
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLKW, &lock) == 0;
  }
  ~HeldReadLocks() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldReadLocks(const HeldReadLocks&) = delete;
  HeldReadLocks& operator=(const HeldReadLocks&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

struct LockedReadCase {
  const char* name;
  const char* fill;
  const char* target;
};

// Routes that read only single rows: each read fails alike, and the route
// answered 200 with zeros once all of them had waited. (The mobile dashboard
// also reads lists, whose failure it answered already.)
const LockedReadCase kLockedCases[] = {
    {"SalesStatus",
     "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, lastSeenAt, royalty, observedAt) VALUES"
     " ('US', 'B000000001', '2026-01-15', 2, 't', 1.5, '2026-01-15T10:00:00Z')",
     "/api/desktop/sales-status?date=2026-01-15"},
    {"SettingsSummary", "INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES ('f', 'sales', '{}', 't')",
     "/api/settings/summary"},
};

void PrintTo(const LockedReadCase& c, std::ostream* out) { *out << c.name; }

class LockedReadTest : public ::testing::TestWithParam<LockedReadCase>, protected testing::NativeRoutesServer {};

TEST_P(LockedReadTest, AnswersTheRoutesFailureAndLogsTheReasonOnce) {
  const LockedReadCase& c = GetParam();
  db.exec(c.fill);
  HeldReadLocks locks(server.data_root() / "live" / "history.sqlite");
  ASSERT_TRUE(locks.held());
  expect_failure_answered(server, get(c.target), "Database error");
}

INSTANTIATE_TEST_SUITE_P(SingleRowRoutes, LockedReadTest, ::testing::ValuesIn(kLockedCases),
                         [](const ::testing::TestParamInfo<LockedReadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvex::server
