// Workspace setup and the settings summary: the conversions on their own,
// the routes through the real server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "common/json_reader.h"
#include "server/routes/workspace.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"

namespace quorvex::server {
namespace {

using nlohmann::json;

// Integers pass through unchanged, integers beyond int64 saturate to kMax or kMin, fractions
// truncate toward zero (12.9 gives 12, -12.9 gives -12), and numeric strings are read after
// trimming whitespace, including U+00A0 and newlines. Any other value, a missing key, a
// non-object, trailing text after the JSON, or no stored text at all gives 0.
TEST(ProcessedCountTest, ConvertsEveryKindOfValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* state;  // stored preference text; null for none
    std::int64_t processed;
  } cases[] = {
      {R"({"processed":42,"status":"running","total":90})", 42},
      {R"({"processed":-7})", -7},
      {R"({"processed":18446744073709551615})", kMax},
      {R"({"processed":12.9})", 12},
      {R"({"processed":-12.9})", -12},
      {R"({"processed":1e300})", kMax},
      {R"({"processed":-1e300})", kMin},
      {R"({"processed":"12"})", 12},
      {R"({"processed":" 7.5 "})", 7},
      {"{\"processed\":\"\\u00a09\\n\"}", 9},
      {R"({"processed":"abc"})", 0},
      {R"({"processed":"NaN"})", 0},
      {R"({"processed":""})", 0},
      {R"({"processed":null})", 0},
      {R"({"processed":true})", 0},
      {R"({"processed":[1]})", 0},
      {R"({"processed":{"n":1}})", 0},
      {R"({"total":5})", 0},
      {R"([{"processed":5}])", 0},
      {R"("processed")", 0},
      {"not json", 0},
      {R"({"processed":5} trailing)", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::string> text;
    // A null pointer in the table stands for no stored preference, so text stays empty.
    if (c.state) text = c.state;
    EXPECT_EQ(routes::processed_count(routes::catalog_sync_state(text)), c.processed)
        << (c.state ? c.state : "<none>");
  }
  // With no stored text the state is the idle default with zero counts.
  EXPECT_EQ(routes::catalog_sync_state(std::nullopt),
            json::parse(R"({"processed":0,"status":"idle","total":0})"));
}

// Bytes are divided by 1048576 and rounded to one decimal: 157286 bytes is 0.14999 MiB and gives
// 0.1, 157287 is 0.15000 MiB and gives 0.2, and 1100000 is 1.049 MiB and gives 1.0. EXPECT_EQ
// compares the doubles exactly.
TEST(SizeInMegabytesTest, OneDecimalHalvesAwayFromZero) {
  struct Case {
    std::uint64_t bytes;
    double megabytes;
  } cases[] = {{0, 0.0}, {1572864, 1.5}, {1100000, 1.0}, {157286, 0.1}, {157287, 0.2},
               {1048576ull * 1024 * 1024, 1048576.0}};
  for (const Case& c : cases) EXPECT_EQ(routes::size_in_megabytes(c.bytes), c.megabytes) << c.bytes;
}

class WorkspaceRoutesTest : public ::testing::Test, protected testing::NativeRoutesServer {
 protected:
  // The server is run in demo mode, and db_path below looks for the database under the demo folder
  // of the data root.
  WorkspaceRoutesTest() : NativeRoutesServer({{"PLENK_MODE", "demo"}}, "demo") {}

  // Each call sends an empty body, checks both the status and the JSON content type, and parses
  // the body, so an answer that is not JSON fails the test.
  json call(const std::string& method, const std::string& target, unsigned status = 200) {
    testing::HttpAnswer answer = send(method, target, "", std::nullopt);
    EXPECT_EQ(answer.status, status) << method << " " << target << ": " << answer.body;
    EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
    return json::parse(answer.body);
  }

  // INSERT OR REPLACE overwrites any earlier value stored under the same name. Name and value are
  // spliced into the SQL text as they are, so they must not contain a single quote.
  void set_preference(const std::string& name, const std::string& value) {
    db.exec("INSERT OR REPLACE INTO WorkspacePreference(name, value, updatedAt) VALUES('" + name + "', '" +
            value + "', '')");
  }

  std::filesystem::path db_path() const { return server.data_root() / "demo" / "history.sqlite"; }
};

// A fresh database reports setup as incomplete and a summary of exactly seven keys. Each
// completion call returns the same answer but adds another Audit row, so auditEvents goes from 1
// to 2.
TEST_F(WorkspaceRoutesTest, FreshDatabaseThenCompletion) {
  EXPECT_EQ(call("GET", "/api/workspace/setup"),
            json::parse(R"({"complete":false,"mode":"demo","onboardingComplete":false})"));
  json summary = call("GET", "/api/settings/summary");
  EXPECT_EQ(summary["paired"], false);
  EXPECT_EQ(summary["productsSynced"], 0);
  EXPECT_EQ(summary["designsSynced"], 0);
  EXPECT_EQ(summary["totalFacts"], 0);
  EXPECT_EQ(summary["auditEvents"], 0);
  // The reported size must equal the file's current size on disk.
  EXPECT_EQ(summary["databaseSizeBytes"], std::filesystem::file_size(db_path()));
  EXPECT_TRUE(summary["databaseSizeMb"].is_number_float());
  EXPECT_EQ(summary.size(), 7u);

  json done = json::parse(R"({"complete":true,"ok":true,"onboardingComplete":true,"success":true})");
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete"), done);
  EXPECT_EQ(call("GET", "/api/workspace/setup"),
            json::parse(R"({"complete":true,"mode":"demo","onboardingComplete":true})"));
  EXPECT_EQ(call("GET", "/api/settings/summary")["auditEvents"], 1);
  EXPECT_EQ(db.text("SELECT action FROM Audit"), "Completed initial onboarding setup");
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete"), done);
  EXPECT_EQ(call("GET", "/api/settings/summary")["auditEvents"], 2);

  // Only the exact text "true" counts.
  for (const char* value : {"TRUE", "true ", "1"}) {
    // Near misses of "true" overwrite the stored flag, and each must read as incomplete.
    set_preference("onboardingComplete", value);
    EXPECT_EQ(call("GET", "/api/workspace/setup")["complete"], false) << value;
  }
}

// A token hash made only of whitespace counts as not paired, sync progress is converted as
// processed_count does (12.9 gives 12, " 7.5 " gives 7), and totalFacts counts the ImportFact
// rows.
TEST_F(WorkspaceRoutesTest, SummaryReadsPairingSyncProgressAndCounts) {
  set_preference("browserCompanionTokenHash", " \t ");
  set_preference("plenkCatalogSync:products", R"({"processed":12.9,"status":"running","total":40})");
  set_preference("plenkCatalogSync:designs", R"({"processed":" 7.5 "})");
  db.exec("INSERT INTO ImportFact(id, importType, payload, recordedAt) VALUES('a', 'x', '{}', ''),"
            " ('b', 'x', '{}', ''), ('c', 'x', '{}', '')");
  json summary = call("GET", "/api/settings/summary");
  EXPECT_EQ(summary["paired"], false);
  EXPECT_EQ(summary["productsSynced"], 12);
  EXPECT_EQ(summary["designsSynced"], 7);
  EXPECT_EQ(summary["totalFacts"], 3);

  // Any non-blank hash counts as paired. A preference that does not parse gives 0, and a missing
  // ImportFact table gives 0 facts instead of an error, unlike the sync log route.
  set_preference("browserCompanionTokenHash", "5e884898da28");
  set_preference("plenkCatalogSync:designs", "{not json");
  db.exec("DROP TABLE ImportFact");
  summary = call("GET", "/api/settings/summary");
  EXPECT_EQ(summary["paired"], true);
  EXPECT_EQ(summary["designsSynced"], 0);
  EXPECT_EQ(summary["totalFacts"], 0);
}

// With both tables gone, completion answers 500 and the flag stays unset. Both log lines appear,
// so the audit is still attempted after the store fails.
TEST_F(WorkspaceRoutesTest, FailedCompletionWritesAnswerDatabaseErrorAndAreLogged) {
  db.exec("DROP TABLE WorkspacePreference; DROP TABLE Audit");
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete", 500), json::parse(R"({"error":"Database error"})"));
  EXPECT_EQ(call("GET", "/api/workspace/setup")["complete"], false);
  // The server's standard output is read after the request, so the errors logged while handling it
  // are already there.
  std::string log = server.standard_output();
  EXPECT_NE(log.find("ERROR quorvex_server: Failed to store onboarding completion"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR quorvex_server: Failed to audit onboarding completion"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvex::server
