#include "server/routes/proxy.h"

#include <map>

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/http_client.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/raw_connection.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/temp_dir.h"
#include "tests/server/support/test_http.h"
#include "tests/support/stand_in.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorvex::testing::http_call;

// A relayed answer as the listener takes it, with the reason it logs for a
// body cut short.
struct Relayed : quorvex::testing::HttpReply {
  std::string cut_reason;
};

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
      out.cut_reason = piece.failure;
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
  EXPECT_EQ(relayed.cut_reason.rfind("the script worker's answer broke off: ", 0), 0u)
      << "the listener logs why: '" << relayed.cut_reason << "'";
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
  // 1200 ms in, so a worker listening 900 ms after it has loaded answers the
  // fourth (the last comes 2700 ms in).
  testing::TempDir dir;
  const auto record = dir.path() / "record.jsonl";
  start_worker({{"QUORVEX_STAND_IN_LISTEN_DELAY_MS", "900"}, {"QUORVEX_STAND_IN_RECORD", record.string()}}, false);
  ASSERT_EQ(quorvex::testing::wait_for_records(record, 1).size(), 1u);
  ASSERT_FALSE(quorvex::testing::port_accepts(port));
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

namespace quorvex::server {
namespace {

// Sends `bytes` on a fresh connection to `port` and reads until the peer
// closes.
std::string exchange_raw(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  }
  ::close(fd);
  return received;
}

// The real server binary supervising the stand-in worker: the server's
// working folder is the app folder, the stand-in is the runtime.
class ProxyServerTest : public ::testing::Test {
 protected:
  testing::ServerProcess& start_server(std::vector<std::pair<std::string, std::string>> environment = {}) {
    environment.insert(environment.begin(), {
        {"PLENK_WORKER_SUPERVISOR", ""},
        {"NODE_WORKER_PORT", std::to_string(worker_port)},
        {"QUORVEX_NODE_PATH", quorvex::testing::stand_in_runtime().string()},
        {"QUORVEX_STAND_IN_RECORD", record.string()},
    });
    server.emplace(testing::ServerOptions{.environment = environment, .files = {{"src/main.ts", ""}}});
    return *server;
  }
  void TearDown() override {
    server.reset();  // the server never stops its worker: end the ones it started
    quorvex::testing::end_recorded_workers(record);
  }
  // Streams one answer from the server with the client that reads piece by piece.
  quorvex::testing::HttpReply stream_from_server(const std::string& target, HeaderList headers = {}) {
    OutgoingRequest request;
    request.method = "GET";
    request.port = server->port();
    request.target = target;
    request.headers = std::move(headers);
    request.headers.emplace_back("Host", "localhost");
    return io.run(quorvex::testing::http_exchange(make_http_client(), std::move(request)));
  }

  testing::TempDir dir;
  std::filesystem::path record = dir.path() / "record.jsonl";
  std::uint16_t worker_port = quorvex::testing::free_port();
  std::optional<testing::ServerProcess> server;
  quorvex::testing::IoThreads io;
};

TEST_F(ProxyServerTest, StartsItsWorkerOnDemandAndRecoversWhenItIsKilled) {
  auto& s = start_server();
  auto answer = testing::http_get(s.port(), "/", {{"Host", "localhost"}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_THAT(answer.body, ::testing::HasSubstr("Stand-in dashboard"));

  auto started = quorvex::testing::read_records(record);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["cwd"], std::filesystem::canonical(s.work_dir()).string());
  EXPECT_EQ(started[0]["env"]["PLENK_DATA_DIR"], (s.data_root() / "live").string());
  EXPECT_EQ(started[0]["env"]["PLENK_PUBLIC_PORT"], std::to_string(s.port()));
  EXPECT_EQ(started[0]["env"]["PORT"], std::to_string(worker_port));

  ::kill(started[0]["pid"].get<pid_t>(), SIGKILL);
  // A request that reaches the dying worker may be lost with it; the case
  // here is the worker gone.
  ASSERT_TRUE(quorvex::testing::wait_until([&] { return !quorvex::testing::port_accepts(worker_port); }));
  answer = testing::http_call(s.port(), {.method = "POST", .target = "/api/x?y=1", .headers = {{"Host", "localhost"}},
                                         .body = "after restart"});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["body"], "after restart");
  EXPECT_EQ(quorvex::testing::read_records(record).size(), 2u);

  // Whole lines from the level on: level, target and the exact characters;
  // the query never reaches the log.
  const std::string worker_url = "http://127.0.0.1:" + std::to_string(worker_port);
  const std::string spawning = "  INFO quorvex_server::supervisor: Supervisor: spawning Node worker on port " +
                               std::to_string(worker_port) + " via \"" +
                               quorvex::testing::stand_in_runtime().string() + "\" in \"" +
                               std::filesystem::canonical(s.work_dir()).string() + "\"\n";
  const std::vector<std::string> lines = {
      "  WARN quorvex_server::routes::proxy: Proxy: transport error to Node worker (error sending request for url (" +
          worker_url + "/)), triggering supervisor\u2026\n",
      spawning,
      "  WARN quorvex_server::routes::proxy: Proxy: transport error to Node worker (error sending request for url (" +
          worker_url + "/api/x?[redacted])), triggering supervisor\u2026\n",
  };
  const std::string output = s.standard_output();
  std::size_t from = 0;
  for (const auto& line : lines) {
    const std::size_t at = output.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << output;
    from = at + line.size();
  }
  EXPECT_EQ(output.find("y=1"), std::string::npos);
}

TEST_F(ProxyServerTest, EventStreamsAndCompressedStreamsAreNotHeldBack) {
  start_server();
  auto events = stream_from_server("/__stand-in/sse?events=3&interval=300", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(events.status, 200u);
  EXPECT_TRUE(events.all("content-encoding").empty());
  EXPECT_GE(events.pieces.size(), 3u);
  EXPECT_EQ(events.body(), "id: 0\ndata: event 0\n\nid: 1\ndata: event 1\n\nid: 2\ndata: event 2\n\n");

  auto text = stream_from_server("/__stand-in/stream?chunks=3&interval=300&size=64", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(text.status, 200u);
  EXPECT_EQ(text.all("content-encoding"), (std::vector<std::string>{"gzip"}));
  EXPECT_GE(text.pieces.size(), 3u) << "each piece is flushed through the compressor";
}

TEST_F(ProxyServerTest, ARelayedNoContentAnswerLeavesTheConnectionInStep) {
  auto& s = start_server();
  testing::RawConnection connection(s.port());
  connection.send("GET /__stand-in/status?code=204 HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n"
                  "GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(connection.read_until(R"("target":"/after")")) << connection.received;
  std::string first = connection.received.substr(0, connection.received.find("\r\n\r\n"));
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(first, ::testing::StartsWith("http/1.1 204"));
  for (const char* header : {"transfer-encoding", "content-length", "content-encoding", "vary"}) {
    EXPECT_EQ(first.find(header), std::string::npos) << header << " in " << first;
  }
}

TEST_F(ProxyServerTest, ForwardsABodyOfExactlyTheLimitAndRefusesOneByteMore) {
  auto& s = start_server();
  const std::string largest(kProxyBodyLimit, 'b');
  auto answer = testing::http_call(s.port(), {.method = "PUT", .target = "/upload", .headers = {{"Host", "localhost"}},
                                              .body = largest});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["bodyLength"], kProxyBodyLimit);

  // One byte more is refused as soon as the head declares it; the client
  // reads the answer before sending any of the body.
  const std::string head = "PUT /too-big HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                           std::to_string(kProxyBodyLimit + 1) + "\r\n\r\n";
  const std::string raw = exchange_raw(s.port(), head);
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "Failed to read request body: length limit exceeded");
  auto seen = nlohmann::json::parse(testing::http_get(worker_port, "/__stand-in/requests").body);
  for (const auto& entry : seen) EXPECT_NE(entry["target"], "/too-big");
}

}  // namespace
}  // namespace quorvex::server
