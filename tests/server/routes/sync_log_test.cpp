// The sync log through the real server, with every route answered natively.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace quorvex::server {
namespace {

using nlohmann::json;

// Each test gets a running server and its database through NativeRoutesServer, whose get and db
// the tests use directly; logs() reads the single route these tests cover.
class SyncLogTest : public ::testing::Test, protected testing::NativeRoutesServer {
 protected:
  testing::HttpAnswer logs() { return get("/api/sync/logs"); }
};

// createdAt of the n-th row: later rows sort later as text.
std::string stamp(int n) {
  // The text is always 20 characters for n below 3600, so 40 bytes is ample; zero-padded minutes
  // and seconds keep text order equal to n order, e.g. n = 149 gives "2026-01-01T00:02:29Z" and n
  // = 150 gives "2026-01-01T00:02:30Z".
  char text[40];
  std::snprintf(text, sizeof text, "2026-01-01T00:%02d:%02dZ", n / 60, n % 60);
  return text;
}

// Empty tables still answer 200 with all three keys present, and the body is compared as text, so
// the keys must come out in alphabetical order.
TEST_F(SyncLogTest, EmptyTablesGiveEmptyLists) {
  testing::HttpAnswer answer = logs();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"audits":[],"errors":[],"jobs":[]})");
}

// The 150 rows have n % 3 as errorCount, so counts of 0, 1 and 2 all appear; the two rows dated
// 2027 are newer than every numbered job and take the top two places.
TEST_F(SyncLogTest, NewestHundredOfEachWithNullsAndUnreadableRows) {
  std::string sql = "BEGIN;";
  for (int n = 0; n < 150; ++n) {
    sql += "INSERT INTO SyncJob(id, profileId, resource, status, startedAt, completedAt, createdAt,"
           " errorCount, nextAttemptAt) VALUES('job" + std::to_string(n) + "', 'p1', 'campaigns', 'done', '" +
           stamp(n) + "', '" + stamp(n) + "', '" + stamp(n) + "', " + std::to_string(n % 3) + ", '');";
  }
  // The newest job never started; a job with a NULL errorCount is left out.
  sql += "INSERT INTO SyncJob(id, profileId, resource, status, createdAt, nextAttemptAt)"
         " VALUES('queued', 'p1', 'ads', 'queued', '2027-01-01T00:00:00Z', '');"
         "INSERT INTO SyncJob(id, profileId, resource, status, createdAt, errorCount, nextAttemptAt)"
         " VALUES('broken', 'p1', 'ads', 'failed', '2027-01-02T00:00:00Z', NULL, '');"
         "INSERT INTO SyncError(id, jobId, category, message, createdAt)"
         " VALUES('e1', NULL, 'auth', 'token expired', '2026-01-01T00:00:00Z'),"
         " ('e2', 'job3', 'throttle', 'slow down', '2026-01-02T00:00:00Z');"
         "INSERT INTO Audit(id, action, createdAt) VALUES('a1', 'Completed initial onboarding setup',"
         " '2026-01-01T00:00:00Z');"
         "COMMIT;";
  // All inserts run in one transaction opened by the BEGIN at the start of the script.
  db.exec(sql);

  // Of the newest hundred jobs, 'broken' takes a place and is dropped, and 'queued' comes first,
  // which leaves job149 down to job52: 98 numbered rows plus one gives 99.
  testing::HttpAnswer answer = logs();
  ASSERT_EQ(answer.status, 200u) << answer.body;
  json body = json::parse(answer.body);
  const json& jobs = body["jobs"];
  // The unreadable newest row takes one of the hundred places.
  ASSERT_EQ(jobs.size(), 99u);
  // The never-started job gives null for startedAt and completedAt and 0 for errorCount, though
  // its insert set none of them, and connectionId is expected to repeat the resource.
  EXPECT_EQ(jobs[0], json::parse(R"({"completedAt":null,"connectionId":"ads","createdAt":"2027-01-01T00:00:00Z",
      "errorCount":0,"id":"queued","profileId":"p1","resource":"ads","startedAt":null,"status":"queued"})"));
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    // i = 1 gives job149 and i = 98 gives job52, so the rows are checked newest first.
    int n = 150 - static_cast<int>(i);
    EXPECT_EQ(jobs[i]["id"], "job" + std::to_string(n));
    EXPECT_EQ(jobs[i]["createdAt"], stamp(n));
    EXPECT_EQ(jobs[i]["errorCount"], n % 3);
  }
  // Errors are also listed newest first, and a NULL jobId comes out as JSON null.
  EXPECT_EQ(body["errors"], json::parse(R"([
      {"category":"throttle","createdAt":"2026-01-02T00:00:00Z","id":"e2","jobId":"job3","message":"slow down"},
      {"category":"auth","createdAt":"2026-01-01T00:00:00Z","id":"e1","jobId":null,"message":"token expired"}])"));
  EXPECT_EQ(body["audits"], json::parse(R"([
      {"action":"Completed initial onboarding setup","createdAt":"2026-01-01T00:00:00Z","id":"a1"}])"));
}

// A single missing table fails the whole answer with 500 instead of returning the other two lists.
TEST_F(SyncLogTest, AMissingTableIsAQueryError) {
  db.exec("DROP TABLE SyncError");
  testing::HttpAnswer answer = logs();
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"Query error"})");
}

}  // namespace
}  // namespace quorvex::server
