// The health routes and the security layer, through the real binary.

#include "server/routes/health.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/stub_worker.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

using ::testing::HasSubstr;
using testing::http_call;
using testing::http_get;
using testing::HttpCall;
using testing::ServerOptions;
using testing::ServerProcess;

// Each expected value is compared exactly with EXPECT_EQ, so the cases pin down how the conversion
// rounds. They cover zero, both sides of the one-second boundary, and values where splitting the
// count into whole seconds plus the leftover nanoseconds over a billion gives a different last
// digit than one division of the whole count.
TEST(UptimeTest, WholeSecondsPlusNanosecondsOverABillion) {
  struct Case {
    std::int64_t nanos;
    double seconds;
  };
  const Case cases[] = {
      {0, 0.0},
      {999999999, 0.999999999},
      {1000000001, 1.000000001},
      {4534040970, 4.5340409699999995},  // one division of the whole count gives 4.53404097
      {18005772549927, 18005.772549927002},
  };
  // The nanosecond count is streamed into a failure so that the failing case can be told apart
  // from the others.
  for (const Case& c : cases) {
    EXPECT_EQ(routes::elapsed_seconds(std::chrono::nanoseconds(c.nanos)), c.seconds) << c.nanos;
  }
}

// Shares one stub worker and one server process across every test in the suite, so each test must
// leave the server usable and must not rely on request order. The server is pointed at the
// worker's port, and requests it does not answer itself are forwarded there.
class HealthServerTest : public ::testing::Test {
 protected:
  // The worker is built first because its port is part of the server's options.
  static void SetUpTestSuite() {
    worker_ = new testing::StubWorker();
    server_ = new ServerProcess({.worker_port = worker_->port()});
  }
  // The server is deleted before the worker, the reverse of creation, so the server never runs
  // against a worker that is already gone.
  static void TearDownTestSuite() {
    delete server_;
    delete worker_;
  }
  static std::uint16_t port() { return server_->port(); }
  static testing::StubWorker* worker_;
  static ServerProcess* server_;
};
// Both pointers stay null until SetUpTestSuite runs, so the tests may only use them through the
// fixture.
testing::StubWorker* HealthServerTest::worker_ = nullptr;
ServerProcess* HealthServerTest::server_ = nullptr;

TEST_F(HealthServerTest, LivenessUnderFourPathsWithGrowingUptime) {
  auto first = http_get(port(), "/api/health");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "application/json");
  nlohmann::json body = nlohmann::json::parse(first.body);
  EXPECT_EQ(body["engine"], "native-http");
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_TRUE(body["uptime"].is_number_float());
  // The timestamp must carry an explicit zero offset rather than a bare zone letter.
  EXPECT_THAT(body["timestamp"].get<std::string>(), ::testing::EndsWith("+00:00"));
  EXPECT_EQ(first.body.find("{\"engine\":"), 0u);  // keys in byte-wise order
  // Checks key order as text, because the parsed json object would hide the order.
  EXPECT_LT(first.body.find("\"timestamp\""), first.body.find("\"uptime\""));

  // After 300 ms the test expects at least 0.25 s more uptime, which leaves 50 ms of slack for
  // timer granularity.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* path : {"/health", "/healthz", "/ping"}) {
    auto again = http_get(port(), path);
    EXPECT_EQ(again.status, 200u) << path;
    nlohmann::json later = nlohmann::json::parse(again.body);
    // Each later path is compared with the first answer's uptime, which shows that all four paths
    // read the same clock.
    EXPECT_GE(later["uptime"].get<double>(), body["uptime"].get<double>() + 0.25) << path;
  }
  // A HEAD request on a liveness path is answered 200 with no body.
  HttpCall head;
  head.method = "HEAD";
  head.target = "/healthz";
  auto head_answer = http_call(port(), head);
  EXPECT_EQ(head_answer.status, 200u);
  EXPECT_EQ(head_answer.body, "");
}

// The exact text is compared, key order included, and a second request must give the same bytes.
TEST_F(HealthServerTest, RuntimeIsConstant) {
  const char* expected =
      R"({"database":"sqlite-wal","nativeCoreActive":true,"nativeRoutesCount":38,"proxyFallbackActive":true,)"
      R"("runtime":"native-http","server":"native-http","sqliteMode":"WAL"})";
  EXPECT_EQ(http_get(port(), "/api/system/runtime").body, expected);
  EXPECT_EQ(http_get(port(), "/api/system/runtime").body, expected);
}

TEST_F(HealthServerTest, WrongMethodOnAVerifiedPathIs405) {
  HttpCall post;
  post.method = "POST";
  post.target = "/api/health";
  auto answer = http_call(port(), post);
  EXPECT_EQ(answer.status, 405u);
  // The Allow header lists only the methods this path accepts.
  EXPECT_EQ(answer.header("allow"), "GET,HEAD");
}

TEST_F(HealthServerTest, UnverifiedPathsAreNotAnsweredNatively) {
  // Open-desktop has a native handler but is not verified; the others are
  // not routes at all. All of them go to the worker.
  for (const char* path : {"/api/health/", "/API/health", "/api/health/extra?x=1", "/"}) {
    auto answer = http_get(port(), path);
    EXPECT_EQ(answer.status, 200u) << path;
    // The stub worker echoes the method and the full target, query included, so this body shows
    // that the request was forwarded unchanged.
    EXPECT_EQ(answer.body, std::string("worker: GET ") + path);
  }
  HttpCall open;
  open.method = "POST";
  open.target = "/api/browser/extension/open-desktop";
  EXPECT_EQ(http_call(port(), open).body, "worker: POST /api/browser/extension/open-desktop");
}

TEST_F(HealthServerTest, HostCheckAndPreflightAnswersNeverReachTheFallback) {
  // A request with a foreign Host is refused with a JSON error and without the no-store header
  // that real answers carry.
  auto foreign = http_get(port(), "/api/system/runtime", {{"Host", "evil.example"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, R"({"error":"Invalid local host."})");
  EXPECT_EQ(foreign.header("cache-control"), std::nullopt);
  // The liveness path is exempt from the Host check, but only as an exact match: the same path
  // with a trailing slash is refused.
  EXPECT_EQ(http_get(port(), "/api/health", {{"Host", "evil.example"}}).status, 200u);
  EXPECT_EQ(http_get(port(), "/api/health/", {{"Host", "evil.example"}}).status, 403u);

  HttpCall preflight;
  preflight.method = "OPTIONS";
  // The target is not a route. A 204 here shows that the preflight is answered before routing and
  // the worker is never asked.
  preflight.target = "/no/such/route";
  preflight.headers = {{"Origin", "http://localhost:4310"}};
  auto allowed = http_call(port(), preflight);
  EXPECT_EQ(allowed.status, 204u);
  EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:4310");
  // The preflight answer carries the CORS origin but not the frame header that real answers get.
  EXPECT_EQ(allowed.header("x-frame-options"), std::nullopt);
  // An origin that is not local is refused with 403 and an empty body.
  preflight.headers = {{"Origin", "https://evil.example"}};
  auto refused = http_call(port(), preflight);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "");
}

TEST_F(HealthServerTest, SecurityHeadersOnRealAnswers) {
  // Without an Origin header no CORS header is sent, but compression still adds a Vary on
  // accept-encoding.
  auto plain = http_get(port(), "/api/system/runtime", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(plain.header("cache-control"), "no-store");
  EXPECT_EQ(plain.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(plain.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(plain.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(plain.header("content-encoding"), "gzip");
  EXPECT_EQ(plain.header("vary"), "accept-encoding");
  EXPECT_EQ(plain.header("access-control-allow-origin"), std::nullopt);

  // An extension origin of 32 letters is accepted and echoed back.
  auto cross = http_get(port(), "/api/system/runtime",
                        {{"Accept-Encoding", "gzip"}, {"Origin", "chrome-extension://" + std::string(32, 'k')}});
  EXPECT_EQ(cross.header("access-control-allow-origin"), "chrome-extension://" + std::string(32, 'k'));
  EXPECT_EQ(cross.header("vary"), "accept-encoding, Origin");  // one Vary naming both
  // Counts the headers named vary, so a second Vary line would fail even if the joined value
  // looked right.
  int vary_count = 0;
  for (auto& [name, value] : cross.headers) vary_count += name == "vary";
  EXPECT_EQ(vary_count, 1);

  // Proxied answers get them too; a refused origin is served without CORS.
  auto proxied = http_get(port(), "/unknown", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(proxied.body, "worker: GET /unknown");
  EXPECT_EQ(proxied.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(proxied.header("access-control-allow-origin"), std::nullopt);
  // A refused origin does not stop the liveness answer from getting the security headers.
  auto error = http_get(port(), "/api/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(error.header("cache-control"), "no-store");
}

// Replaces the system opener with a shell script earlier on PATH. The script writes its arguments
// to a marker file, so the test can see what the server launched.
TEST(OpenDesktopTest, AllNativeRoutesServeOpenDesktopThroughTheSystemOpener) {
  testing::TempDir stub;
  std::filesystem::path marker = stub.path() / "opened.txt";
  testing::write_file(stub.path() / "bin/open", "#!/bin/sh\necho \"$@\" > \"" + marker.string() + "\"\n");
  // The script must be executable, or the server's lookup on PATH would pass over it.
  chmod((stub.path() / "bin/open").c_str(), 0755);
  // PATH may be unset in the test environment, in which case only the stub directory is searched.
  const char* path = std::getenv("PATH");
  // The spaces and capitals in the value check that the route switch is trimmed and read without
  // regard to case; the second server uses "all".
  ServerProcess server({.environment = {{"PLENK_NATIVE_ROUTES", " ALL "},
                                        {"PATH", (stub.path() / "bin").string() + ":" + (path ? path : "")}}});
  HttpCall open;
  open.method = "POST";
  open.target = "/api/browser/extension/open-desktop";
  // The request body is ignored by this route.
  open.body = "ignored";
  auto answer = http_call(server.port(), open);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  // The opener runs detached: wait until it has written its whole line.
  std::string text;
  // Polls the marker file, because the echo can be seen half-written before its trailing newline.
  quorvex::testing::wait_until([&] { return (text = testing::read_file(marker)).ends_with('\n'); });
  EXPECT_EQ(text, "-a Quorvex\n");

  // Without an opener on the path the answer is the same.
  ServerProcess bare({.environment = {{"PLENK_NATIVE_ROUTES", "all"}, {"PATH", stub.path().string()}}});
  // The same request is reused; a missing opener does not change the answer.
  EXPECT_EQ(http_call(bare.port(), open).body, R"({"ok":true})");
}

}  // namespace
}  // namespace quorvex::server
