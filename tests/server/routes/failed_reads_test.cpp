// Every route that reads many rows, on a real database file with a damaged
// page in the middle of what it reads: the read fails part-way, and the
// route must answer its failure instead of 200 with the rows read before.

#include <gtest/gtest.h>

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

struct FailedReadCase {
  const char* name;
  const char* table;  // whose pages (and its indexes' pages) are damaged
  const char* fill;   // SQL run before, with n(i) counting 1..3000
  const char* method;
  const char* target;
  const char* error;  // the JSON error text of the answer
};

// Rows of a few hundred bytes each, so that every table spans dozens of pages.
#define QUORVEX_ROWS "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
#define QUORVEX_PAD "hex(zeroblob(200))"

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
    {"MomentumSnapshots", "BsrSnapshot",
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
    {"MobileSalesDashboard", "PlenkSalesDaily",
     QUORVEX_ROWS "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, title, lastSeenAt, royalty, observedAt)"
                  " SELECT 'US', printf('B%09d', i), '2026-01-15', 1, " QUORVEX_PAD ", 't', 1.5,"
                  " printf('2026-01-15T%06d', i) FROM n",
     "GET", "/api/mobile/sales/dashboard?date=2026-01-15", "Database error"},
    {"ExternalAdsAfterADelete", "ExternalAdRecords",
     QUORVEX_ROWS "INSERT INTO ExternalAdRecords(channel, date, spend, notes, createdAt)"
                  " SELECT 'meta', date('now'), 1.0, " QUORVEX_PAD ", 't' FROM n",
     "DELETE", "/api/royalty-groups/external-ads/999999", "Database error"},
};

#undef QUORVEX_ROWS
#undef QUORVEX_PAD

// Test names show the case's name rather than its bytes.
void PrintTo(const FailedReadCase& c, std::ostream* out) { *out << c.name; }

// Overwrites a leaf page in the middle of `table` and of each of its indexes
// with bytes no page can hold, after moving every change into the main file.
// A statement reading many rows of the table meets one of them part-way.
void damage_middle_pages(testing::SqliteFile& db, const std::filesystem::path& file, const std::string& table) {
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const long long page_size = std::stoll(db.text("PRAGMA page_size").value());
  const std::vector<std::string> trees = lines_of(
      db.text("SELECT group_concat(name, char(10)) FROM sqlite_schema WHERE tbl_name = '" + table +
              "' AND type IN ('table', 'index')")
          .value());
  std::vector<long long> pages;
  for (const std::string& tree : trees) {
    const std::vector<std::string> leaves = lines_of(
        db.text("SELECT group_concat(pageno, char(10)) FROM (SELECT pageno FROM dbstat WHERE name = '" + tree +
                "' AND pagetype = 'leaf' ORDER BY pageno)")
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

class FailedReadTest : public ::testing::TestWithParam<FailedReadCase>, protected testing::NativeRoutesServer {};

TEST_P(FailedReadTest, AnswersTheRoutesFailureAndLogsTheReasonOnce) {
  const FailedReadCase& c = GetParam();
  db.exec(c.fill);
  const std::filesystem::path file = server.data_root() / "live" / "history.sqlite";
  damage_middle_pages(db, file, c.table);
  // A connection of its own: the test's has the pages as written in its cache.
  ASSERT_NE(testing::SqliteFile(file).text("PRAGMA quick_check").value_or(""), "ok") << "the damage went unnoticed";

  testing::HttpAnswer answer = send(c.method, c.target, "", std::nullopt);
  EXPECT_EQ(answer.status, 500u) << answer.body.substr(0, 300);
  EXPECT_EQ(answer.body, nlohmann::json({{"error", c.error}}).dump());
  std::size_t logged = 0;
  for (const std::string& line : lines_of(server.standard_output())) {
    if (line.find("Reading ") != std::string::npos && line.find(" failed: ") != std::string::npos) ++logged;
  }
  EXPECT_EQ(logged, 1u) << server.standard_output();
}

INSTANTIATE_TEST_SUITE_P(ManyRowRoutes, FailedReadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailedReadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvex::server
