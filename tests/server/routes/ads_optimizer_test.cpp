// The optimizer's rules, action log and pending proposals through the real
// server.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace quorvex::server {
namespace {

using nlohmann::json;
using testing::HttpAnswer;

constexpr const char* kRules = "/api/ads/optimizer/rules";

// The rules table without its constraints, as another writer may have
// left it: every column may hold NULL or a value of any kind.
constexpr const char* kLooseRuleTable =
    "DROP TABLE AutomationRule; CREATE TABLE AutomationRule(id PRIMARY KEY, name, isEnabled,"
    " conditionsJson, actionType, actionValue, scope, schedule, lastRunAt, createdAt, ruleType,"
    " scheduleConfigJson)";

class OptimizerTest : public ::testing::Test, protected testing::NativeRoutesServer {
 protected:

  json rules() { return get_json(kRules)["rules"]; }

  // The stored columns of rule `id` as text, "|"-joined (NULL as "NULL").
  std::string stored(const std::string& id) {
    return db.text("SELECT name || '|' || isEnabled || '|' || conditionsJson || '|' || actionType"
                    " || '|' || actionValue || '|' || scope || '|' || schedule || '|' ||"
                    " COALESCE(lastRunAt, 'NULL') || '|' || ruleType || '|' || scheduleConfigJson"
                    " FROM AutomationRule WHERE id = '" + id + "'")
        .value_or("(none)");
  }

  // Every rule's id and state, quoted, ";"-joined.
  std::string rule_states() {
    return db.text("SELECT COALESCE(group_concat(t, ';'), '') FROM"
                    " (SELECT quote(id) || quote(isEnabled) AS t FROM AutomationRule ORDER BY id)")
        .value_or("");
  }

};

TEST_F(OptimizerTest, RulesRoundTripWithTheirDefaults) {
  EXPECT_EQ(send("GET", kRules).body, R"({"rules":[]})");

  HttpAnswer created = send("POST", kRules, R"({"name":"Min","actionType":"PAUSE","actionValue":"0",
      "id":"ignored","isEnabled":null})");
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string id = json::parse(created.body)["id"];
  EXPECT_EQ(created.body, R"({"id":")" + id + R"(","ok":true})");
  EXPECT_EQ(id.size(), 41u);
  EXPECT_EQ(id.rfind("rule_", 0), 0u);
  EXPECT_EQ(stored(id), "Min|1|[]|PAUSE|0|ALL_CAMPAIGNS|EVERY_SYNC|NULL|METRIC|{}");

  // Values are stored as compact JSON with sorted keys; a string stays a
  // string; an empty text is not replaced by the default.
  created = send("POST", kRules, R"({"name":"Full","isEnabled":false,
      "conditionsJson":{"z":[1, 2.50],"a":{"y":null,"b":"x"}},"actionType":"BID","actionValue":"1.2",
      "scope":"","schedule":"DAILY","ruleType":"SCHEDULE","scheduleConfigJson":"every day"})");
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string full = json::parse(created.body)["id"];
  EXPECT_EQ(stored(full),
            R"(Full|0|{"a":{"b":"x","y":null},"z":[1,2.5]}|BID|1.2||DAILY|NULL|SCHEDULE|"every day")");

  // The array form stores the same rule as the object form.
  created = send("POST", kRules, R"(["Full", false, {"a":{"b":"x","y":null},"z":[1,2.5]}, "BID",
      "1.2", "", "DAILY", "SCHEDULE", "every day"])");
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(stored(json::parse(created.body)["id"]), stored(full));

  db.exec("UPDATE AutomationRule SET createdAt = '2026-01-0' || rowid, lastRunAt = "
           "'2026-02-01T00:00:00+00:00' WHERE id = '" + full + "'");
  json listed = rules();
  ASSERT_EQ(listed.size(), 3u);
  // Newest first; the one with the oldest createdAt last.
  EXPECT_EQ(listed[2]["id"], full);
  EXPECT_EQ(listed[2], json::parse(R"({"actionType":"BID","actionValue":"1.2",
      "conditionsJson":{"a":{"b":"x","y":null},"z":[1,2.5]},"createdAt":"2026-01-02","id":")" + full +
                                   R"(","isEnabled":false,"lastRunAt":"2026-02-01T00:00:00+00:00",
      "name":"Full","ruleType":"SCHEDULE","schedule":"DAILY","scheduleConfigJson":"every day","scope":""})"));
  EXPECT_EQ(listed[1]["id"], id);
  EXPECT_TRUE(listed[1]["lastRunAt"].is_null());
  EXPECT_EQ(listed[1]["conditionsJson"], json::array());
  EXPECT_EQ(listed[1]["scheduleConfigJson"], json::object());
  EXPECT_GT(listed[0]["createdAt"].get<std::string>(), listed[1]["createdAt"].get<std::string>());

  // A change replaces every editable column, defaults included, and keeps
  // createdAt and lastRunAt.
  const std::string created_at = listed[2]["createdAt"];
  HttpAnswer changed = send("PUT", std::string(kRules) + "/" + full,
                            R"({"name":"Renamed","actionType":"BID","actionValue":"2"})");
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, R"({"id":")" + full + R"(","ok":true})");
  EXPECT_EQ(stored(full),
            "Renamed|1|[]|BID|2|ALL_CAMPAIGNS|EVERY_SYNC|2026-02-01T00:00:00+00:00|METRIC|{}");
  EXPECT_EQ(db.text("SELECT createdAt FROM AutomationRule WHERE id = '" + full + "'"), created_at);

  // Unknown ids change nothing and still answer ok; path ids are decoded.
  const std::string before = rule_states();
  for (const char* method : {"PUT", "DELETE"}) {
    HttpAnswer answer = send(method, std::string(kRules) + "/no%20such",
                             R"(["n",null,null,"a","v",null,null,null,null])");
    EXPECT_EQ(answer.status, 200u) << method;
    EXPECT_EQ(answer.body, R"({"id":"no such","ok":true})") << method;
  }
  EXPECT_EQ(rule_states(), before);

  HttpAnswer deleted = send("DELETE", std::string(kRules) + "/" + id);
  EXPECT_EQ(deleted.body, R"({"id":")" + id + R"(","ok":true})");
  EXPECT_EQ(stored(id), "(none)");
  EXPECT_EQ(rules().size(), 2u);
}

TEST_F(OptimizerTest, RefusesBodiesWithTheReadersTexts) {
  const std::string k400 = "Failed to parse the request body as JSON: ";
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {R"({"name":"n","actionType":"a","actionValue":"v"})", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"name":"n","actionType":"a","actionValue":"v"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"name":"n","actionType":"a"})", "application/json", 422,
       k422 + "missing field `actionValue` at line 1 column 29"},
      {R"({"actionType":"a","actionValue":"v"})", "application/json", 422,
       k422 + "missing field `name` at line 1 column 36"},
      {R"({"name":"n","isEnabled":0,"actionType":"a","actionValue":"v"})", "application/json", 422,
       k422 + "isEnabled: invalid type: integer `0`, expected a boolean at line 1 column 25"},
      {R"({"name":"n","isEnabled":"true","actionType":"a","actionValue":"v"})", "application/json",
       422, k422 + "isEnabled: invalid type: string \"true\", expected a boolean at line 1 column 30"},
      {R"({"name":"n","name":"m","actionType":"a","actionValue":"v"})", "application/json", 422,
       k422 + "duplicate field `name` at line 1 column 18"},
      {R"("rule")", "application/json", 422,
       k422 + "invalid type: string \"rule\", expected struct RulePayload at line 1 column 6"},
      {R"(["n",null,null,"a","v",null,null,null])", "application/json", 422,
       k422 + "invalid length 8, expected struct RulePayload with 9 elements at line 1 column 38"},
      {R"(["n",null,null,"a","v",null,null,null,null,1])", "application/json", 400,
       k400 + "trailing characters at line 1 column 44"},
      {R"({"name":"n",)", "application/json", 400, k400 + "EOF while parsing a value at line 1 column 12"},
  };
  for (const char* target : {"/api/ads/optimizer/rules", "/api/ads/optimizer/rules/r1"}) {
    const std::string method = std::string(target) == kRules ? "POST" : "PUT";
    for (const Case& c : cases) {
      HttpAnswer answer = send(method, target, c.body, c.content_type);
      EXPECT_EQ(answer.status, c.status) << method << " " << c.body;
      EXPECT_EQ(answer.body, c.text) << method << " " << c.body;
    }
  }
  EXPECT_EQ(rule_states(), "");
}

TEST_F(OptimizerTest, TogglesFlipTheStoredStateInOneStep) {
  db.exec("INSERT INTO AutomationRule(id, name, isEnabled, conditionsJson, actionType, actionValue,"
           " createdAt) VALUES('two', 'n', 2, '[]', 'a', 'v', 'x'), ('on', 'n', 1, '[]', 'a', 'v', 'x'),"
           " ('text', 'n', 'yes', '[]', 'a', 'v', 'x')");
  auto toggle = [&](const std::string& id) {
    return send("POST", std::string(kRules) + "/" + id + "/toggle");
  };

  HttpAnswer answer = toggle("two");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"id":"two","isEnabled":true,"ok":true})");
  EXPECT_EQ(toggle("two").body, R"({"id":"two","isEnabled":false,"ok":true})");
  EXPECT_EQ(toggle("two").body, R"({"id":"two","isEnabled":true,"ok":true})");
  EXPECT_EQ(db.text("SELECT isEnabled FROM AutomationRule WHERE id = 'two'"), "1");

  for (const char* id : {"missing", "text"}) {
    answer = toggle(id);
    EXPECT_EQ(answer.status, 404u) << id;
    EXPECT_EQ(answer.body, R"({"error":"Rule not found"})") << id;
  }
  EXPECT_EQ(db.text("SELECT isEnabled FROM AutomationRule WHERE id = 'text'"), "yes");

  // Fifteen switches at once: each sees the state the one before wrote.
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(15);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] { bodies[i] = toggle("on").body; });
  }
  for (std::thread& thread : threads) thread.join();
  auto answered = [&](const char* body) { return std::count(bodies.begin(), bodies.end(), body); };
  const auto enabled = answered(R"({"id":"on","isEnabled":true,"ok":true})");
  const auto disabled = answered(R"({"id":"on","isEnabled":false,"ok":true})");
  EXPECT_EQ(enabled, 7);
  EXPECT_EQ(disabled, 8);
  EXPECT_EQ(db.text("SELECT isEnabled FROM AutomationRule WHERE id = 'on'"), "0");
}

TEST_F(OptimizerTest, AFailedWriteIsAnsweredAndChangesNothing) {
  db.exec("INSERT INTO AutomationRule(id, name, isEnabled, conditionsJson, actionType, actionValue,"
           " createdAt) VALUES('r', 'n', 1, '[]', 'a', 'v', 'x')");
  for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
    db.exec(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
             " ON AutomationRule BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const std::string before = stored("r");
  const std::string body = R"({"name":"m","isEnabled":false,"actionType":"b","actionValue":"w"})";
  struct Case {
    const char* method;
    std::string target;
  };
  for (const Case& c : {Case{"POST", kRules}, Case{"PUT", std::string(kRules) + "/r"},
                        Case{"DELETE", std::string(kRules) + "/r"},
                        Case{"POST", std::string(kRules) + "/r/toggle"}}) {
    HttpAnswer answer = send(c.method, c.target, body);
    EXPECT_EQ(answer.status, 500u) << c.method << " " << c.target;
    EXPECT_EQ(answer.body, R"({"error":"Database error"})") << c.method << " " << c.target;
  }
  EXPECT_EQ(stored("r"), before);
  EXPECT_EQ(rule_states(), "'r'1");

  // A missing table: writes fail, the list is empty, no rule can be switched.
  db.exec("DROP TABLE AutomationRule");
  EXPECT_EQ(send("POST", kRules, body).status, 500u);
  EXPECT_EQ(send("DELETE", std::string(kRules) + "/r").status, 500u);
  EXPECT_EQ(send("GET", kRules).body, R"({"rules":[]})");
  EXPECT_EQ(send("POST", std::string(kRules) + "/r/toggle").body, R"({"error":"Rule not found"})");
}

TEST_F(OptimizerTest, ListsLeaveOutRowsTheyCannotRead) {
  db.exec(kLooseRuleTable);
  db.exec("INSERT INTO AutomationRule VALUES"
           " ('zero', 'n', 0, 'not json', 'a', 'v', 's', 'd', NULL, '2026-01-05', 'M', NULL),"
           " ('two', 'n', 2, '\"s\"', 'a', 'v', 's', 'd', NULL, '2026-01-04', 'M', '[1'),"
           " ('no type', 'n', 1, '[]', 'a', 'v', 's', 'd', NULL, '2026-01-03', NULL, '{}'),"
           " ('text state', 'n', 'on', '[]', 'a', 'v', 's', 'd', NULL, '2026-01-02', 'M', '{}'),"
           " ('real state', 'n', 1.5, '[]', 'a', 'v', 's', 'd', NULL, '2026-01-01', 'M', '{}')");
  json listed = rules();
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["id"], "zero");
  EXPECT_EQ(listed[0]["isEnabled"], false);
  EXPECT_EQ(listed[0]["conditionsJson"], json::array());
  EXPECT_EQ(listed[0]["scheduleConfigJson"], json::object());
  EXPECT_EQ(listed[1]["id"], "two");
  EXPECT_EQ(listed[1]["isEnabled"], true);
  EXPECT_EQ(listed[1]["conditionsJson"], "s");
  EXPECT_EQ(listed[1]["scheduleConfigJson"], json::object());
}

TEST_F(OptimizerTest, LogsAreTheNewestHundredLessUnreadableRows) {
  EXPECT_EQ(send("GET", "/api/ads/optimizer/logs").body, R"({"logs":[]})");
  db.exec("DROP TABLE AutomationLog; CREATE TABLE AutomationLog(id PRIMARY KEY, ruleName, campaignId,"
           " campaignName, actionType, previousValue, newValue, reason, createdAt)");
  // 150 entries at 2026-01-01T00:00:00 + i s; the 60th newest has no reason.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 149)"
           " INSERT INTO AutomationLog SELECT 'log' || i, 'Rule', 'c' || i, 'Camp', 'BID', '1', '2',"
           " CASE WHEN i = 90 THEN NULL ELSE 'why' END,"
           " strftime('%Y-%m-%dT%H:%M:%SZ', 1767225600 + i, 'unixepoch') FROM n");
  db.exec("UPDATE AutomationLog SET campaignId = NULL, campaignName = NULL, previousValue = NULL,"
           " newValue = NULL WHERE id = 'log149'");
  json logs = get_json("/api/ads/optimizer/logs")["logs"];
  ASSERT_EQ(logs.size(), 99u);
  EXPECT_EQ(logs[0], json::parse(R"({"actionType":"BID","campaignId":null,"campaignName":null,
      "createdAt":"2026-01-01T00:02:29Z","id":"log149","newValue":null,"previousValue":null,
      "reason":"why","ruleName":"Rule"})"));
  EXPECT_EQ(logs[1]["campaignId"], "c148");
  EXPECT_EQ(logs[98]["id"], "log50");
  for (const json& entry : logs) EXPECT_NE(entry["id"], "log90");
}

TEST_F(OptimizerTest, ProposalsAreEveryPendingOneNewestFirst) {
  db.exec("DROP TABLE RuleProposal; CREATE TABLE RuleProposal(id PRIMARY KEY, ruleId, campaignId,"
           " campaignName, proposedAction, reason, metricsJson, status, createdAt)");
  db.exec("INSERT INTO RuleProposal VALUES"
           " ('a', 'r', 'c', NULL, '{\"raise\":1}', 'why', '{\"acos\":40.5}', 'PENDING', '2026-01-01'),"
           " ('b', 'r', 'c', 'Camp', 'PAUSE', 'why', 'not json', 'PENDING', '2026-01-03'),"
           " ('c', 'r', 'c', 'Camp', 'PAUSE', 'why', '[1,2]', 'PENDING', '2026-01-02'),"
           " ('d', 'r', 'c', 'Camp', 'PAUSE', 'why', '{}', 'pending', '2026-01-04'),"
           " ('e', 'r', 'c', 'Camp', 'PAUSE', 'why', '{}', 'APPLIED', '2026-01-05'),"
           " ('f', 'r', NULL, 'Camp', 'PAUSE', 'why', '{}', 'PENDING', '2026-01-06')");
  db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 149)"
           " INSERT INTO RuleProposal SELECT 'x' || i, 'r', 'c', NULL, 'P', 'w', '{}', 'PENDING',"
           " '2025-' || i FROM n");
  json proposals = get_json("/api/ads/optimizer/proposals")["proposals"];
  ASSERT_EQ(proposals.size(), 153u);
  EXPECT_EQ(proposals[0]["id"], "b");
  EXPECT_EQ(proposals[0]["metricsJson"], json::object());
  EXPECT_EQ(proposals[1]["id"], "c");
  EXPECT_EQ(proposals[1]["metricsJson"], json::parse("[1,2]"));
  EXPECT_EQ(proposals[2], json::parse(R"({"campaignId":"c","campaignName":null,"createdAt":"2026-01-01",
      "id":"a","metricsJson":{"acos":40.5},"proposedAction":"{\"raise\":1}","reason":"why",
      "ruleId":"r","status":"PENDING"})"));

  db.exec("DROP TABLE RuleProposal");
  EXPECT_EQ(send("GET", "/api/ads/optimizer/proposals").body, R"({"proposals":[]})");
}

}  // namespace
}  // namespace quorvex::server
