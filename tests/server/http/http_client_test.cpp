/*
 * Tests the HTTP client against a separately started worker process on a free port. Each test
 * starts the worker if it needs one, sends requests through clients from make_http_client via
 * call, and checks status, body or how a failure is classed. call wraps each request in an
 * OutgoingRequest with a shared body and runs the exchange on the fixture's IoThreads. seen() asks
 * the worker for the requests it recorded and keeps those with a given target. TearDown kills and
 * reaps the worker.
 */
#include "server/http/http_client.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/support/test_http.h"
#include "tests/support/stand_in.h"

namespace quorvex::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (worker) kill_and_reap(*worker);
  }
  void start_worker(std::vector<std::pair<std::string, std::string>> environment = {}) {
    worker = quorvex::testing::start_stand_in(port, std::move(environment));
    ASSERT_TRUE(quorvex::testing::wait_for_port(port));
  }
  quorvex::testing::HttpReply call(std::shared_ptr<HttpClient> client, std::string method, std::string target,
                                   std::string body = {}) {
    OutgoingRequest request;
    request.method = std::move(method);
    request.port = port;
    request.target = std::move(target);
    request.body = std::make_shared<const std::string>(std::move(body));
    return io.run(quorvex::testing::http_exchange(std::move(client), std::move(request)));
  }
  std::vector<json> seen(const std::string& target) {
    std::vector<json> matching;
    for (auto& entry : json::parse(quorvex::testing::http_call(port, "GET", "/__stand-in/requests").body())) {
      if (entry["target"] == target) matching.push_back(entry);
    }
    return matching;
  }
  // The port is picked once per fixture, so ClassifiesFailures can call it before any worker
  // starts, when nothing listens there and the connect fails.
  std::uint16_t port = quorvex::testing::free_port();
  std::optional<ChildProcess> worker;
  quorvex::testing::IoThreads io;
};

TEST_F(HttpClientTest, ReusesKeepAliveConnections) {
  start_worker();
  auto client = make_http_client();
  std::set<int> client_ports;
  for (int i = 0; i < 3; ++i) {
    auto reply = call(client, "GET", "/x");
    EXPECT_EQ(reply.status, 200u);
    // The worker's reply holds the remote port of the connection it came on, so a set of one port
    // over three requests means the connection was reused.
    client_ports.insert(json::parse(reply.body())["remotePort"].get<int>());
  }
  EXPECT_EQ(client_ports.size(), 1u) << "one connection served all three";
}

TEST_F(HttpClientTest, AConnectionTheWorkerClosedWhileIdleDoesNotFailARequest) {
  start_worker({{"QUORVEX_STAND_IN_KEEP_ALIVE_MS", "100"}});
  auto client = make_http_client();
  EXPECT_EQ(call(client, "GET", "/first").status, 200u);
  // 400 ms is four times the 100 ms keep-alive set above, so the idle connection is closed before
  // the POST.
  std::this_thread::sleep_for(400ms);  // the worker closes the idle connection
  auto reply = call(client, "POST", "/second", "once");
  ASSERT_FALSE(reply.failure) << reply.failure->text;
  EXPECT_EQ(reply.status, 200u);
  // The POST must reach the worker exactly once: neither lost nor sent twice.
  EXPECT_EQ(seen("/second").size(), 1u);
}

TEST_F(HttpClientTest, ClassifiesFailures) {
  auto refused = call(make_http_client(), "GET", "/nothing?q=1");
  ASSERT_TRUE(refused.failure);
  EXPECT_TRUE(refused.failure->connect);
  EXPECT_FALSE(refused.failure->timeout);
  EXPECT_EQ(refused.failure->text,
            "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/nothing?q=1)");

  start_worker();
  HttpClientSettings quick;
  quick.total_timeout = 200ms;
  auto slow = call(make_http_client(quick), "GET", "/__stand-in/hang");
  ASSERT_TRUE(slow.failure);
  EXPECT_FALSE(slow.failure->connect);
  EXPECT_TRUE(slow.failure->timeout);

  auto reset = call(make_http_client(), "GET", "/__stand-in/reset");
  ASSERT_TRUE(reset.failure);
  EXPECT_FALSE(reset.failure->connect);
  EXPECT_FALSE(reset.failure->timeout);

  // A target holding CR LF must fail before anything is sent, with a builder error.
  auto bad = call(make_http_client(), "GET", "/x\r\nInjected: 1");
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->text.rfind("builder error for url (", 0), 0u);
}

TEST_F(HttpClientTest, HeadAnswersHaveNoBody) {
  start_worker();
  auto client = make_http_client();
  auto head = call(client, "HEAD", "/x");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body(), "");
  // If the client waited for a body after HEAD, this next request on the same connection would not
  // get its answer.
  EXPECT_EQ(call(client, "GET", "/after-head").status, 200u) << "the connection stays usable";
}

}  // namespace
}  // namespace quorvex::server
