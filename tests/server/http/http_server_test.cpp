#include "server/http/http_server.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "server/blocking.h"
#include "server/http/compression.h"
#include "tests/server/support/http_client.h"

namespace quorvex::server {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::http_call;
using testing::http_get;
using testing::HttpCall;

// A listener on a free loopback port, served by a few threads, with a
// service the test writes; responses pass through compression as in the
// server's pipeline.
class ListenerTest : public ::testing::Test {
 protected:
  void start(std::function<asio::awaitable<Response>(Request)> handle, std::uint64_t body_limit = 1024,
             HttpTimeouts timeouts = {}) {
    HttpService service;
    service.handle = [handle](Request request) -> asio::awaitable<Response> {
      std::optional<std::string> accept;
      if (auto value = find_header(request.headers, "accept-encoding")) accept = std::string(*value);
      Response response = co_await handle(std::move(request));
      co_return compress_response(accept, std::move(response));
    };
    service.body_limit = [body_limit](const Request&) { return body_limit; };
    Result<std::uint16_t> bound = start_http_server(io, "127.0.0.1", 0, std::move(service), timeouts);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    port = *bound;
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    for (auto& thread : threads) thread.join();
  }

  asio::io_context io;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

// A raw connection for reading an answer as it arrives.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  std::string received;

  explicit RawClient(std::uint16_t port) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& text) { asio::write(socket, asio::buffer(text)); }
  // Reads until `marker` has arrived; false when the connection closed first.
  bool read_until(const std::string& marker) {
    boost::system::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(received), marker, ec);
    return !ec;
  }
  // Reads until the peer closes.
  void read_to_end() {
    boost::system::error_code ec;
    char buffer[4096];
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      received.append(buffer, n);
    }
  }
};

// A stream whose pieces are released by the test one at a time.
struct Gate {
  std::mutex mutex;
  std::vector<std::string> pieces;
  bool done = false;
};

TEST_F(ListenerTest, ServerSentEventsArriveAsTheyComeAndUncompressed) {
  auto released = std::make_shared<std::atomic<int>>(0);
  start([released](Request) -> asio::awaitable<Response> {
    Response response;
    response.headers.emplace_back("content-type", "text/event-stream");
    auto sent = std::make_shared<int>(0);
    response.body = StreamingBody{[released, sent]() -> asio::awaitable<BodyPiece> {
      // Wait until the test releases the next event.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (released->load() <= *sent && *sent < 2) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (*sent == 2) co_return BodyPiece{BodyPiece::Kind::end, {}};
      co_return BodyPiece{BodyPiece::Kind::data, "data: " + std::to_string((*sent)++) + "\n\n"};
    }};
    co_return response;
  });
  RawClient client(port);
  client.send("GET /events HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  released->store(1);
  ASSERT_TRUE(client.read_until("data: 0\n\n"));  // arrives while the stream is still open
  EXPECT_THAT(client.received, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(client.received, ::testing::Not(HasSubstr("content-encoding")));
  released->store(2);
  ASSERT_TRUE(client.read_until("0\r\n\r\n"));
  EXPECT_THAT(client.received, HasSubstr("data: 1\n\n"));
}

TEST_F(ListenerTest, StreamWithLengthAndFailedStreamCutShort) {
  start([](Request request) -> asio::awaitable<Response> {
    bool fail = request.path == "/fail";
    auto step = std::make_shared<int>(0);
    Response response;
    if (!fail) response.headers.emplace_back("Content-Length", "10");
    response.body = StreamingBody{[fail, step]() -> asio::awaitable<BodyPiece> {
      switch ((*step)++) {
        case 0: co_return BodyPiece{BodyPiece::Kind::data, "01234"};
        case 1:
          if (fail) co_return BodyPiece{BodyPiece::Kind::failed, {}};
          co_return BodyPiece{BodyPiece::Kind::data, "56789"};
        default: co_return BodyPiece{BodyPiece::Kind::end, {}};
      }
    }};
    co_return response;
  });
  auto whole = http_get(port, "/ok");
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-length"), "10");

  RawClient client(port);
  client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  client.read_to_end();
  EXPECT_THAT(client.received, HasSubstr("01234"));
  EXPECT_THAT(client.received, ::testing::Not(HasSubstr("\r\n0\r\n\r\n")));  // no proper end of chunks
}

TEST_F(ListenerTest, HandlerExceptionsAnswer500AndServingGoesOn) {
  start([](Request request) -> asio::awaitable<Response> {
    if (request.path == "/throw") throw std::runtime_error("boom");
    co_return make_response(200, "fine");
  });
  EXPECT_EQ(http_get(port, "/throw").status, 500u);
  EXPECT_EQ(http_get(port, "/ok").body, "fine");
}

TEST_F(ListenerTest, BodyLimitIsReportedToTheHandler) {
  start(
      [](Request request) -> asio::awaitable<Response> {
        co_return make_response(200, request.body_error ? "error: " + *request.body_error
                                                        : "size: " + std::to_string(request.body.size()));
      },
      /*body_limit=*/100);
  HttpCall call;
  call.method = "POST";
  call.target = "/upload";
  call.body = std::string(100, 'b');
  EXPECT_EQ(http_call(port, call).body, "size: 100");
  call.body = std::string(101, 'b');
  EXPECT_EQ(http_call(port, call).body, "error: length limit exceeded");

  // A large body over the limit still gets its answer, not a reset.
  call.body = std::string(3 * 1024 * 1024, 'b');
  auto large = http_call(port, call);
  EXPECT_EQ(large.body, "error: length limit exceeded");

  // A chunked body is limited by what arrives.
  RawClient client(port);
  client.send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              "64\r\n" + std::string(100, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n");
  client.read_to_end();
  EXPECT_THAT(client.received, HasSubstr("error: length limit exceeded"));
  EXPECT_THAT(client.received, HasSubstr("Connection: close"));
}

TEST_F(ListenerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start([](Request request) -> asio::awaitable<Response> {
    std::string text = request.method + " " + request.path + " " + request.query.value_or("-");
    co_return make_response(200, text);
  });
  RawClient client(port);
  client.send("GET /a?x=1 HTTP/1.1\r\nHost: x\r\n\r\nGET http://host:1/b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.read_until("GET /b -"));
  EXPECT_THAT(client.received, HasSubstr("GET /a x=1"));
}

TEST_F(ListenerTest, IdleConnectionsAreClosedAfterTheTimeout) {
  HttpTimeouts timeouts;
  timeouts.idle = std::chrono::milliseconds(200);
  timeouts.header = std::chrono::milliseconds(200);
  start([](Request) -> asio::awaitable<Response> { co_return make_response(200, "x"); }, 1024, timeouts);
  RawClient idle(port);
  auto started = std::chrono::steady_clock::now();
  idle.read_to_end();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  RawClient slow(port);
  slow.send("GET / HTTP/1.1\r\n");  // a head that never ends
  slow.read_to_end();
  EXPECT_EQ(slow.received, "");
}

TEST_F(ListenerTest, BlockingWorkDoesNotHoldUpOtherRequests) {
  auto blocking = std::make_shared<BlockingPool>(2);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  start([blocking, released](Request request) -> asio::awaitable<Response> {
    if (request.path == "/slow") {
      auto wait = [released] {
        released.wait();
        return std::string("slow done");
      };
      co_return make_response(200, co_await run_blocking(*blocking, std::move(wait)));
    }
    co_return make_response(200, "fast");
  });
  auto slow = std::async(std::launch::async, [this] { return http_get(port, "/slow").body; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Three network threads, one of which started the slow request: all answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http_get(port, "/fast").body, "fast");
  release->set_value();
  EXPECT_EQ(slow.get(), "slow done");
}

TEST_F(ListenerTest, MalformedRequestsGet400) {
  start([](Request) -> asio::awaitable<Response> { co_return make_response(200, "x"); });
  RawClient client(port);
  client.send("NOT HTTP AT ALL\r\n\r\n");
  client.read_to_end();
  EXPECT_THAT(client.received, ::testing::StartsWith("HTTP/1.1 400"));
}

}  // namespace
}  // namespace quorvex::server
