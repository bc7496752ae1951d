#include "server/routes/proxy.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http_client.h"
#include "tests/server/support/test_http.h"
#include "tests/support/stand_in.h"

namespace quorvex::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorvex::testing::http_call;

using Relayed = quorvex::testing::HttpReply;

boost::asio::awaitable<Relayed> proxy_and_drain(AppState state, Request request) {
  Response response = co_await fallback_proxy_handler(std::move(state), std::move(request));
  Relayed out;
  out.status = response.status;
  out.headers = response.headers;
  if (auto* whole = std::get_if<std::string>(&response.body)) {
    out.pieces.push_back(*whole);
    co_return out;
  }
  auto& stream = std::get<StreamingBody>(response.body);
  for (;;) {
    BodyPiece piece = co_await stream.next();
    if (piece.kind == BodyPiece::Kind::end) break;
    if (piece.kind == BodyPiece::Kind::failed) {
      out.body_failed = true;
      break;
    }
    out.pieces.push_back(std::move(piece.data));
  }
  co_return out;
}

Request make_request(std::string method, std::string target, HeaderList headers = {}, std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.target = target;
  const auto mark = target.find('?');
  request.path = target.substr(0, mark);
  if (mark != std::string::npos) request.query = target.substr(mark + 1);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// A stand-in worker on a free port and the state the proxy reads. No
// supervisor: these tests start and stop the worker themselves.
class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (worker) kill_and_reap(*worker);
  }
  void start_worker(std::vector<std::pair<std::string, std::string>> environment = {}, bool wait = true) {
    worker = quorvex::testing::start_stand_in(port, std::move(environment));
    if (wait) {
      ASSERT_TRUE(quorvex::testing::wait_for_port(port));
    }
  }
  AppState state(HttpClientSettings settings = {}) {
    AppState s;
    auto config = std::make_shared<AppConfig>();
    config->node_port = port;
    s.config = config;
    s.http = make_http_client(settings);
    return s;
  }
  Relayed proxy(Request request, HttpClientSettings settings = {}) {
    return io.run(proxy_and_drain(state(settings), std::move(request)));
  }
  // Requests the worker saw for `target`, control routes excluded.
  std::vector<json> seen(const std::string& target) {
    auto all = json::parse(http_call(port, "GET", "/__stand-in/requests").body());
    std::vector<json> matching;
    for (auto& entry : all) {
      if (entry["target"] == target) matching.push_back(entry);
    }
    return matching;
  }

  std::uint16_t port = quorvex::testing::free_port();
  std::optional<ChildProcess> worker;
  quorvex::testing::IoThreads io;
};

TEST_F(ProxyTest, ForwardsMethodTargetHeadersAndBodyByteForByte) {
  start_worker();
  const std::string binary_body("a\0b\xff\r\n{}", 8);
  struct Case {
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {{"GET", ""}, {"POST", binary_body}, {"PUT", "{\"x\":1}"},
                                   {"DELETE", ""}, {"PATCH", "p"}, {"OPTIONS", ""}};
  const std::string target = "/a/b%2Fc/d;e?x=1&y=%20&z=%E2%82%AC&&w=a+b&x=2";
  for (const auto& c : cases) {
    HeaderList headers = {
        {"Host", "localhost:4310"},
        {"X-Plenk-Request", "local-desktop"},
        {"Cookie", "a=1"},
        {"X-Multi", "first"},
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "websocket"},
        {"Keep-Alive", "timeout=5"},
        {"X-Bad", std::string("a\x01z")},
        {"X-Tab", "a\tb"},
        {"X-Multi", "second"},
    };
    if (!c.body.empty()) headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    auto relayed = proxy(make_request(c.method, target, headers, c.body));
    ASSERT_EQ(relayed.status, 200u) << c.method;
    const auto echo = json::parse(relayed.body());
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["target"], target);
    EXPECT_EQ(echo["bodyLength"], c.body.size());
    EXPECT_EQ(echo["bodyBase64"], json::parse(http_call(port, "POST", "/b64", {}, c.body).body())["bodyBase64"]);
    // Values of one name keep their order; names as sent.
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& pair : echo["headers"]) got[pair[0]].push_back(pair[1]);
    std::map<std::string, std::vector<std::string>> expected = {
        {"Host", {"localhost:4310"}}, {"X-Plenk-Request", {"local-desktop"}}, {"Cookie", {"a=1"}},
        {"X-Multi", {"first", "second"}}, {"X-Tab", {"a\tb"}}, {"Accept", {"*/*"}},
    };
    if (!c.body.empty()) expected["Content-Length"] = {std::to_string(c.body.size())};
    EXPECT_EQ(got, expected) << c.method;
  }
}

TEST_F(ProxyTest, KeepsTheClientsAcceptAndAZeroContentLength) {
  start_worker();
  auto relayed = proxy(make_request("POST", "/x", {{"Accept", "text/html"}, {"Content-Length", "0"}}));
  const auto echo = json::parse(relayed.body());
  std::map<std::string, std::string> got;
  for (const auto& pair : echo["headers"]) got[pair[0]] = pair[1];
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"Accept", "text/html"}, {"Content-Length", "0"}, {"Host", "127.0.0.1:" + std::to_string(port)}}));
  EXPECT_EQ(echo["bodyLength"], 0);
}

TEST_F(ProxyTest, RelaysTheWorkersStatusHeadersAndBodyUnchanged) {
  start_worker();
  auto relayed = proxy(make_request("GET", "/__stand-in/status?code=503"));
  EXPECT_EQ(relayed.status, 503u);
  EXPECT_EQ(json::parse(relayed.body())["path"], "/__stand-in/status");
  EXPECT_EQ(seen("/__stand-in/status?code=503").size(), 1u) << "an error answer is no failure: no retry";

  relayed = proxy(make_request("GET", "/__stand-in/headers?set-cookie=a%3D1&set-cookie=b%3D2&keep-alive=timeout%3D5"));
  EXPECT_EQ(relayed.all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(relayed.all("keep-alive"), (std::vector<std::string>{"timeout=5"}));
  EXPECT_TRUE(relayed.all("transfer-encoding").empty());
  EXPECT_TRUE(relayed.all("connection").empty());
  EXPECT_EQ(relayed.body(), "headers set");

  relayed = proxy(make_request("GET", "/__stand-in/gzip?text=hello"));
  EXPECT_EQ(relayed.all("content-encoding"), (std::vector<std::string>{"gzip"}));
  EXPECT_EQ(relayed.body().substr(0, 2), "\x1f\x8b") << "a compressed body stays compressed";
}

TEST_F(ProxyTest, StreamsTheAnswerPieceByPiece) {
  start_worker();
  auto relayed = proxy(make_request("GET", "/__stand-in/sse?events=3&interval=300"));
  EXPECT_EQ(relayed.all("content-type"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_GE(relayed.pieces.size(), 3u) << "events must not be gathered into one piece";
  EXPECT_EQ(relayed.body(), "id: 0\ndata: event 0\n\nid: 1\ndata: event 1\n\nid: 2\ndata: event 2\n\n");
  EXPECT_FALSE(relayed.body_failed);

  relayed = proxy(make_request("GET", "/__stand-in/stream?chunks=2&interval=10&cut=1"));
  EXPECT_EQ(relayed.status, 200u);
  EXPECT_TRUE(relayed.body_failed) << "a body broken off by the worker cuts the answer short";
}

TEST_F(ProxyTest, UnreadableBodyIsRefusedWithoutForwarding) {
  start_worker();
  auto request = make_request("POST", "/too-big");
  request.body_error = "length limit exceeded";
  auto relayed = proxy(std::move(request));
  EXPECT_EQ(relayed.status, 400u);
  EXPECT_EQ(relayed.body(), "Failed to read request body: length limit exceeded");
  EXPECT_TRUE(relayed.all("content-type").empty());
  EXPECT_TRUE(seen("/too-big").empty());
}

TEST_F(ProxyTest, AnswersBadGatewayWhenNothingListens) {
  auto relayed = proxy(make_request("POST", "/api/x?code=secret", {}, "body"));
  EXPECT_EQ(relayed.status, 502u);
  EXPECT_EQ(relayed.all("content-type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(relayed.body(), "{\"details\":\"error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                                "/api/x?code=secret)\",\"error\":\"Companion Node backend is unavailable.\"}");
}

TEST_F(ProxyTest, RetriesUntilALateWorkerListens) {
  // Attempt 1 and the resend are refused at once; the retries come 400 and
  // 1200 ms in, so a worker listening after ~900 ms answers the fourth.
  start_worker({{"QUORVEX_STAND_IN_LISTEN_DELAY_MS", "900"}}, false);
  auto relayed = proxy(make_request("POST", "/late", {}, "once"));
  EXPECT_EQ(relayed.status, 200u);
  EXPECT_EQ(json::parse(relayed.body())["body"], "once");
  EXPECT_EQ(seen("/late").size(), 1u);
}

TEST_F(ProxyTest, ARequestResetAfterSendingIsResentOnlyWhenIdempotent) {
  start_worker();
  auto relayed = proxy(make_request("POST", "/__stand-in/reset", {}, "charge"));
  EXPECT_EQ(relayed.status, 502u);
  EXPECT_EQ(seen("/__stand-in/reset").size(), 1u) << "a POST is never sent twice after the worker got it";

  relayed = proxy(make_request("GET", "/__stand-in/reset?get"));
  EXPECT_EQ(relayed.status, 502u);
  EXPECT_EQ(seen("/__stand-in/reset?get").size(), 2u) << "resent once after the supervisor step, no retries";
}

TEST_F(ProxyTest, TimeOutsAreRetriedForIdempotentRequestsOnly) {
  start_worker();
  HttpClientSettings quick;
  quick.total_timeout = 200ms;
  EXPECT_EQ(proxy(make_request("GET", "/__stand-in/hang?get"), quick).status, 502u);
  EXPECT_EQ(seen("/__stand-in/hang?get").size(), 5u);
  EXPECT_EQ(proxy(make_request("PUT", "/__stand-in/hang?put"), quick).status, 502u);
  EXPECT_EQ(seen("/__stand-in/hang?put").size(), 1u);
}

}  // namespace
}  // namespace quorvex::server
