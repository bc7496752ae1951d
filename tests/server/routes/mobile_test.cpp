// The mobile companion's routes through the real quorvex-server binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"

namespace quorvex::server {
namespace {

using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::HttpCall;
using testing::ServerOptions;
using testing::ServerProcess;

// Direct access to the server's database file, the way the script worker
// writes it beside the server.
class Database {
 public:
  explicit Database(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open db");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + " in " + sql);
    }
  }

  // The text of the first column of the first row, or nullopt.
  std::optional<std::string> text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
    std::optional<std::string> value;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One server with every native route enabled (the sync routes are native
// only then) and its database.
struct MobileServer {
  explicit MobileServer(std::vector<std::pair<std::string, std::string>> environment = {},
                        const std::string& mode = "live")
      : server(ServerOptions{.environment = with_native_routes(std::move(environment))}),
        db(server.data_root() / mode / "history.sqlite") {}

  static std::vector<std::pair<std::string, std::string>> with_native_routes(
      std::vector<std::pair<std::string, std::string>> environment) {
    environment.emplace_back("PLENK_NATIVE_ROUTES", "all");
    return environment;
  }

  HttpAnswer get(const std::string& target) { return testing::http_get(server.port(), target); }

  HttpAnswer post(const std::string& target, const std::string& body,
                  std::optional<std::string> content_type = "application/json") {
    HttpCall call{.method = "POST", .target = target, .headers = {}, .body = body};
    if (content_type) call.headers.emplace_back("Content-Type", *content_type);
    return testing::http_call(server.port(), call);
  }

  std::optional<nlohmann::json> snapshot() {
    std::optional<std::string> text = db.text(
        "SELECT value FROM WorkspacePreference WHERE name = 'quorvex_mobile_synced_sales_snapshot'");
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }

  std::optional<std::string> snapshot_text() {
    return db.text(
        "SELECT value FROM WorkspacePreference WHERE name = 'quorvex_mobile_synced_sales_snapshot'");
  }

  ServerProcess server;
  Database db;
};

nlohmann::json json_of(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body); }

const std::regex kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// ---- Status ----

TEST(MobileStatusTest, ReportsProfilesModeAndUptimeUnderBothPaths) {
  MobileServer mobile({{"PLENK_MODE", "demo"}}, "demo");

  HttpAnswer empty = mobile.get("/api/mobile/status");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  nlohmann::json body = json_of(empty);
  EXPECT_EQ(body["activeProfile"], nullptr);
  EXPECT_EQ(body["profilesCount"], 0);
  EXPECT_EQ(body["mode"], "demo");
  EXPECT_EQ(body["server"], "Quorvex Cloud & Autonomous Mobile API");
  EXPECT_EQ(body["status"], "online");
  EXPECT_TRUE(std::regex_match(body["timestamp"].get<std::string>(), kRfc3339Utc)) << body;
  ASSERT_TRUE(body["uptime"].is_number_float());
  // Keys come out byte-wise sorted.
  EXPECT_EQ(empty.body.find("{\"activeProfile\":null,\"mode\":\"demo\",\"profilesCount\":0,"), 0u)
      << empty.body;

  // The first status answer starts the clock; later ones count from it.
  const double first_uptime = body["uptime"].get<double>();
  EXPECT_LT(first_uptime, 5.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  mobile.db.exec(
      "INSERT INTO Profile(profileId, accountName, marketplace, provenance, active) VALUES"
      "('b', 'Shop B', 'US', 'ads', 1), ('a', 'Shop A', 'DE', 'ads', 0)");
  body = json_of(mobile.get("/api/platforms/mobile/status"));
  EXPECT_EQ(body["profilesCount"], 2);
  EXPECT_EQ(body["activeProfile"]["profileId"], "b");
  EXPECT_EQ(body["activeProfile"]["accountName"], "Shop B");
  EXPECT_GE(body["uptime"].get<double>(), first_uptime + 0.25);

  // No profile active: the first by id leads.
  mobile.db.exec("UPDATE Profile SET active = 0");
  body = json_of(mobile.get("/api/mobile/status"));
  EXPECT_EQ(body["activeProfile"]["profileId"], "a");
}

// ---- Sync ----

TEST(MobileSyncTest, StoresTheSnapshotWholeAndReplacesIt) {
  MobileServer mobile;

  HttpAnswer stored = mobile.post(
      "/api/mobile/sync",
      R"({"salesData": {"z": 1, "a": {"y": [1.50, 2], "b": null}, "a": {"k": "last"}},
          "source": "ios", "timestamp": "not a time", "extra": true})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(stored.body, R"({"message":"Sales snapshot synced successfully","success":true})");
  // Compact, keys sorted inside salesData, a repeated key keeps its last
  // value, the timestamp kept as sent.
  EXPECT_EQ(mobile.snapshot_text(),
            R"({"salesData":{"a":{"k":"last"},"z":1},"source":"ios","syncedAt":"not a time"})");

  // Array form, no source, no timestamp: source null, syncedAt the server's time.
  stored = mobile.post("/api/platforms/mobile/sync", R"([{"today": 3}, null, null])");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  std::optional<nlohmann::json> snapshot = mobile.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["salesData"], nlohmann::json::parse(R"({"today": 3})"));
  EXPECT_EQ((*snapshot)["source"], nullptr);
  EXPECT_TRUE(std::regex_match((*snapshot)["syncedAt"].get<std::string>(), kRfc3339Utc))
      << *snapshot;

  // Falsy values are still a snapshot.
  for (const char* value : {"0", "false", "[]", "{}"}) {
    stored = mobile.post("/api/mobile/sync", std::string(R"({"salesData": )") + value + "}");
    EXPECT_EQ(stored.status, 200u) << value;
    EXPECT_EQ((*mobile.snapshot())["salesData"], nlohmann::json::parse(value));
  }
}

TEST(MobileSyncTest, RefusesBodiesItCannotUse) {
  MobileServer mobile;
  mobile.post("/api/mobile/sync", R"({"salesData": {"keep": true}})");
  const std::string kept = *mobile.snapshot_text();

  struct Case {
    const char* body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string text;
  };
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  const std::string k400 = "Failed to parse the request body as JSON: ";
  const Case cases[] = {
      {R"({"salesData": null, "source": "ios"})", "application/json", 400,
       R"({"error":"Missing salesData in sync payload"})"},
      {R"({"source": "ios"})", "application/json", 400,
       R"({"error":"Missing salesData in sync payload"})"},
      {R"({"salesData": 1})", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"salesData": 1})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"salesData": 1, "source": 5})", "application/json", 422,
       k422 + "source: invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"salesData": 1, "timestamp": 17})", "application/json", 422,
       k422 + "timestamp: invalid type: integer `17`, expected a string at line 1 column 32"},
      {R"({"salesData": 1, "salesData": 2})", "application/json", 422,
       k422 + "duplicate field `salesData` at line 1 column 28"},
      {R"("text")", "application/json", 422,
       k422 + "invalid type: string \"text\", expected struct MobileSyncPayload at line 1 column 6"},
      {"[1, null]", "application/json", 422,
       k422 + "invalid length 2, expected struct MobileSyncPayload with 3 elements at line 1 column 9"},
      {R"([1, null, null, 4])", "application/json", 400,
       k400 + "trailing characters at line 1 column 17"},
      {R"({"salesData": )", "application/json", 400,
       k400 + "salesData: EOF while parsing a value at line 1 column 14"},
      {"", "application/json", 400, k400 + "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = mobile.post("/api/mobile/sync", c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.text) << c.body;
  }
  EXPECT_EQ(mobile.snapshot_text(), kept);
}

}  // namespace
}  // namespace quorvex::server
