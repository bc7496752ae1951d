#include "desktop/http_client.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/stand_in.h"

namespace quorvex::desktop {
namespace {

using std::chrono::milliseconds;

class DesktopHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = quorvex::testing::free_port();
    worker_ = quorvex::testing::start_stand_in(port_);
    ASSERT_TRUE(quorvex::testing::wait_for_port(port_));
  }
  void TearDown() override { kill_and_reap(worker_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::uint16_t port_ = 0;
  ChildProcess worker_;
};

TEST_F(DesktopHttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpRequest request;
  request.method = "POST";
  request.url = url("/api/platforms/desktop/scanner/results?x=1");
  request.headers = {{"x-plenk-request", "local-desktop"},
                     {"Content-Type", "application/json"},
                     {"x-empty", ""}};
  request.body = R"({"id":"j1"})";
  request.timeout = milliseconds(6000);
  auto answer = http_send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);

  auto sent = http_get(url("/echo/path?q=2"), milliseconds(6000), {{"x-plenk-request", "local-desktop"}});
  ASSERT_TRUE(sent.ok());
  auto echo = nlohmann::json::parse(sent->body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["target"], "/echo/path?q=2");
  auto headers = echo["headers"];
  EXPECT_TRUE(std::any_of(headers.begin(), headers.end(), [](const nlohmann::json& pair) {
    return pair[0] == "x-plenk-request" && pair[1] == "local-desktop";
  }));
  EXPECT_FALSE(std::any_of(headers.begin(), headers.end(), [](const nlohmann::json& pair) {
    return pair[0] == "Accept-Encoding" || pair[0] == "accept-encoding";
  }));

  HttpRequest put;
  put.method = "PUT";
  put.url = url("/echo");
  put.body = "abc";
  auto put_answer = http_send(put);
  ASSERT_TRUE(put_answer.ok());
  auto put_echo = nlohmann::json::parse(put_answer->body);
  EXPECT_EQ(put_echo["method"], "PUT");
  EXPECT_EQ(put_echo["body"], "abc");
}

TEST_F(DesktopHttpClientTest, KeepsTheFinalResponsesHeadersInOrder) {
  auto answer = http_get(url("/__stand-in/headers?set-cookie=a%3D1&set-cookie=b%3D2&x-one=1"),
                         milliseconds(6000));
  ASSERT_TRUE(answer.ok());
  std::vector<std::string> cookies;
  for (const auto& [name, value] : answer->headers) {
    if (name == "set-cookie" || name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST_F(DesktopHttpClientTest, FailsOnTimeOutRefusalAndOtherSchemes) {
  auto slow = http_get(url("/__stand-in/delay?ms=3000"), milliseconds(300));
  EXPECT_FALSE(slow.ok());
  auto refused = http_get("http://127.0.0.1:" + std::to_string(quorvex::testing::free_port()) +
                              "/api/health",
                          milliseconds(1000));
  EXPECT_FALSE(refused.ok());
  auto file = http_get("file:///etc/hostname", milliseconds(1000));
  EXPECT_FALSE(file.ok());
  auto status = http_get(url("/__stand-in/status?code=503"), milliseconds(6000));
  ASSERT_TRUE(status.ok());  // any status is an answer
  EXPECT_EQ(status->status, 503);
}

}  // namespace
}  // namespace quorvex::desktop
