#include "server/http/http_server.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <utility>
#include <vector>
#include <thread>

#include "common/ascii.h"
#include "common/async_slots.h"
#include "common/blocking.h"
#include "common/client_end.h"
#include "server/http/compression.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/raw_connection.h"
#include "tests/support/waiting.h"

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
             HttpTimeouts timeouts = {}, std::function<std::optional<Response>(const Request&)> admit = {}) {
    HttpService service;
    service.admit = std::move(admit);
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
using RawClient = testing::RawConnection;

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

// A stream's pieces on the wire: in chunks when the handler gave no length
// (a piece marked last carries the end of the body with it, and an empty
// piece before the end writes nothing, since a chunk of no data would end the
// body), as they are under a given length, and until the close to an
// HTTP/1.0 client. A piece that is already there goes with the head.
TEST_F(ListenerTest, StreamedBodiesAreFramedOnTheWireExactly) {
  struct Case {
    const char* name;
    unsigned version;
    std::optional<std::string> length;
    std::vector<BodyPiece> pieces;  // in order; the end follows unless one is last
    bool offered_at_once;           // the first piece is there without waiting
    std::string framing;            // in the head
    std::string body;               // on the wire after the head
  };
  using Kind = BodyPiece::Kind;
  const std::string long_piece(300, 'x');
  const std::vector<Case> cases = {
      {"chunks", 11, {}, {{Kind::data, "ab"}, {Kind::data, "cde"}}, false, "Transfer-Encoding: chunked",
       "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"last piece ends the chunks", 11, {}, {{Kind::data, "ab"}, {Kind::data, long_piece, true}}, false,
       "Transfer-Encoding: chunked", "2\r\nab\r\n12c\r\n" + long_piece + "\r\n0\r\n\r\n"},
      {"empty piece skipped", 11, {}, {{Kind::data, "ab"}, {Kind::data, ""}, {Kind::data, "cd"}}, false,
       "Transfer-Encoding: chunked", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
      {"nothing at all", 11, {}, {}, false, "Transfer-Encoding: chunked", "0\r\n\r\n"},
      {"first piece with the head", 11, {}, {{Kind::data, "ab"}, {Kind::data, "cd"}}, true,
       "Transfer-Encoding: chunked", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
      {"given length", 11, "5", {{Kind::data, "ab"}, {Kind::data, "cde"}}, false, "Content-Length: 5", "abcde"},
      {"whole at once with its length", 11, "5", {{Kind::data, "abcde", true}}, true, "Content-Length: 5", "abcde"},
      {"HTTP/1.0 until the close", 10, {}, {{Kind::data, "ab"}, {Kind::data, "cde"}}, false, "HTTP/1.0 200 OK",
       "abcde"},
  };
  auto current = std::make_shared<const Case*>(nullptr);
  start([current](Request) -> asio::awaitable<Response> {
    const Case& c = **current;
    Response response;
    if (c.length) response.headers.emplace_back("content-length", *c.length);
    auto queue = std::make_shared<std::deque<BodyPiece>>(c.pieces.begin(), c.pieces.end());
    auto take = [queue]() {
      if (queue->empty()) return BodyPiece{Kind::end, {}};
      BodyPiece piece = std::move(queue->front());
      queue->pop_front();
      return piece;
    };
    StreamingBody body{[take]() -> asio::awaitable<BodyPiece> { co_return take(); }};
    if (c.offered_at_once) body.ready = [take, offered = false]() mutable -> std::optional<BodyPiece> {
      if (std::exchange(offered, true)) return std::nullopt;
      return take();
    };
    response.body = std::move(body);
    co_return response;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *current = &c;
    RawClient client(port);
    client.send(c.version == 11 ? "GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                : "GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(client.read_to_end());
    const std::size_t head_end = client.received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << client.received;
    const std::string head = client.received.substr(0, head_end + 2);
    EXPECT_THAT(head, HasSubstr(c.framing + "\r\n"));
    if (c.version == 10) {
      EXPECT_THAT(to_lower_ascii(head), ::testing::Not(HasSubstr("keep-alive")));
    }
    EXPECT_EQ(client.received.substr(head_end + 4), c.body);
  }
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
          if (fail) co_return failed_piece("the rows after the first piece could not be read");
          co_return BodyPiece{BodyPiece::Kind::data, "56789"};
        default: co_return BodyPiece{BodyPiece::Kind::end, {}};
      }
    }};
    co_return response;
  });
  auto whole = http_get(port, "/ok");
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-length"), "10");

  ::testing::internal::CaptureStdout();
  RawClient client(port);
  client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  client.read_to_end();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(client.received, HasSubstr("01234"));
  EXPECT_THAT(client.received, ::testing::Not(HasSubstr("\r\n0\r\n\r\n")));  // no proper end of chunks
  // The reason the producer gave is logged, once.
  const std::string reason = "Streaming answer cut short: the rows after the first piece could not be read";
  const std::size_t at = log.find(reason);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(reason, at + 1), std::string::npos) << log;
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

// A handler may take longer than any time limit: the limits count only
// while the connection waits on the client.
TEST_F(ListenerTest, ASlowHandlerOutlastsEveryTimeLimit) {
  HttpTimeouts timeouts;
  timeouts.idle = timeouts.header = timeouts.body = timeouts.body_total = timeouts.write =
      std::chrono::milliseconds(200);
  start([](Request request) -> asio::awaitable<Response> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(700));
    co_await pause.async_wait(asio::use_awaitable);
    co_return make_response(200, "late " + request.body);
  }, 1024, timeouts);
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
  EXPECT_TRUE(client.read_until("late ab"));
  // The connection is still usable, and the idle limit applies again.
  ASSERT_TRUE(client.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\ncd"));
  EXPECT_TRUE(client.read_until("late cd"));
  EXPECT_TRUE(client.read_to_end());
}

TEST_F(ListenerTest, AClientThatStopsReadingIsCutOffAfterTheWriteLimit) {
  constexpr std::size_t kSize = 64u << 20;  // far more than the socket buffers hold
  HttpTimeouts timeouts;
  timeouts.write = std::chrono::milliseconds(300);
  start([](Request) -> asio::awaitable<Response> { co_return make_response(200, std::string(kSize, 'x')); }, 1024,
        timeouts);
  RawClient client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(client.read_to_end());
  EXPECT_LT(client.received.size(), kSize) << "the server gave up on the answer";
}

TEST_F(ListenerTest, BlockingWorkDoesNotHoldUpOtherRequests) {
  auto blocking = std::make_shared<BlockingPool>(2);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto arrived = std::make_shared<std::promise<void>>();
  start([blocking, released, arrived](Request request) -> asio::awaitable<Response> {
    if (request.path == "/slow") {
      auto wait = [released, arrived] {
        arrived->set_value();
        released.wait();
        return std::string("slow done");
      };
      co_return make_response(200, co_await run_blocking(*blocking, std::move(wait)));
    }
    co_return make_response(200, "fast");
  });
  auto slow = std::async(std::launch::async, [this] { return http_get(port, "/slow").body; });
  arrived->get_future().wait();
  // Three network threads, one of which started the slow request: all answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http_get(port, "/fast").body, "fast");
  release->set_value();
  EXPECT_EQ(slow.get(), "slow done");
}

// Counts the answers (status lines) in what a connection received.
std::size_t answers_in(const std::string& received) {
  std::size_t count = 0;
  for (std::size_t at = received.find("HTTP/1."); at != std::string::npos; at = received.find("HTTP/1.", at + 1)) {
    ++count;
  }
  return count;
}

// Takes a slot of `lane` for the test, on the test's thread.
Slot take_slot(AsyncSlots& lane) {
  asio::io_context io;
  std::future<Slot> taking = asio::co_spawn(io, lane.acquire(), asio::use_future);
  io.run();
  return taking.get();
}

// True once the serving coroutine that asks has heard that its client's
// side ended, waiting for that up to the event ceiling.
asio::awaitable<bool> client_end_heard() {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + quorvex::testing::kEventCeiling;
  while (std::chrono::steady_clock::now() < deadline) {
    const asio::cancellation_type state = (co_await asio::this_coro::cancellation_state).cancelled();
    if ((state & kClientEnded) != asio::cancellation_type::none) co_return true;
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return false;
}

// Heavy reads waiting for a turn whose clients' sides end leave the queue
// and never begin their work: once the turn comes back it goes straight to
// the next request. They are answered 503 (a client that half-closed reads
// it). A client that stays and sends its next request while the first waits
// (pipelining) is not taken for ended: both its requests are answered, in
// order, on its connection.
TEST_F(ListenerTest, HeavyReadsWhoseClientsEndGiveUpTheirPlaceInTheQueue) {
  AsyncSlots lane(1);
  std::atomic<int> begun{0};
  start([&](Request request) -> asio::awaitable<Response> {
    Slot turn = co_await lane.acquire_unless_client_ended();
    ++begun;
    co_return make_response(200, "done " + request.path);
  });
  Slot held = take_slot(lane);
  constexpr std::size_t kLeaving = 12;
  RawClient staying(port);
  RawClient half_closing(port);
  ASSERT_TRUE(staying.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::vector<std::unique_ptr<RawClient>> leaving;
    for (std::size_t i = 0; i < kLeaving; ++i) {
      leaving.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(leaving.back()->send("GET /left HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(half_closing.send("GET /half HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(quorvex::testing::wait_until([&] { return lane.waiting() == kLeaving + 2; }));
    ASSERT_TRUE(staying.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
    half_closing.shutdown_send();
  }
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return lane.waiting() == 1; }))
      << lane.waiting() << " still wait for the turn";
  ASSERT_TRUE(half_closing.read_to_end());
  EXPECT_THAT(half_closing.received, ::testing::StartsWith("HTTP/1.1 503"));
  held = Slot();
  ASSERT_TRUE(staying.read_until("done /second"));
  EXPECT_THAT(staying.received, HasSubstr("done /first"));
  EXPECT_EQ(http_get(port, "/third").body, "done /third");
  EXPECT_EQ(begun, 3);
}

// A client that sends its requests whole and then shuts its sending side
// (a half-close) is served as any other: every wait but a heavy read's
// queue goes on once the listener has heard the end (a write waiting for a
// turn, light work queued for a blocking thread, a shared run), each request
// is done once and answered, pipelined requests in order, and the connection
// is closed after the last answer.
TEST_F(ListenerTest, HalfClosedClientsAreAnsweredAndTheirWorkIsDone) {
  AsyncSlots lane(1);
  BlockingPool threads(1);
  std::atomic<int> done{0};
  std::atomic<int> heard{0};
  start([&](Request request) -> asio::awaitable<Response> {
    if (co_await client_end_heard()) ++heard;
    if (request.path == "/write") {
      Slot turn = co_await lane.acquire();
    } else {
      auto light = [] { return 1; };
      auto ran = co_await run_blocking_unless_late(threads, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                                                   std::move(light));
      if (!ran) co_return make_response(503, "late");
    }
    ++done;
    co_return make_response(200, "done " + request.path + " " + request.body);
  });
  struct Case {
    std::string name;
    std::string requests;
    std::vector<std::string> answers;  // in the order expected
  };
  const std::vector<Case> cases = {
      {"a write", "POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nw1", {"done /write w1"}},
      {"a light read", "GET /light HTTP/1.1\r\nHost: x\r\n\r\n", {"done /light "}},
      {"pipelined", "GET /light HTTP/1.1\r\nHost: x\r\n\r\n"
                    "POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nw2"
                    "POST /write HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nw3",
       {"done /light ", "done /write w2", "done /write w3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done = 0;
    heard = 0;
    // The write's turn is held until the end has been heard, so it is
    // queued when it is.
    Slot held = take_slot(lane);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.requests));
    client.shutdown_send();
    ASSERT_TRUE(quorvex::testing::wait_until([&] { return heard >= 1; }));
    held = Slot();
    ASSERT_TRUE(client.read_to_end());
    std::size_t at = 0;
    for (const std::string& answer : c.answers) {
      const std::size_t found = client.received.find(answer, at);
      ASSERT_NE(found, std::string::npos) << answer << " missing or out of order in " << client.received;
      at = found + answer.size();
    }
    EXPECT_EQ(answers_in(client.received), c.answers.size());
    EXPECT_EQ(done, static_cast<int>(c.answers.size()));
    EXPECT_EQ(heard, static_cast<int>(c.answers.size()));
  }
}

// A streamed answer whose client closes is ended at the first of its writes
// that fails: the stream is dropped and makes no more pieces.
TEST_F(ListenerTest, AStreamWhoseClientLeavesEndsAtItsFailingWrite) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  start([dropped](Request) -> asio::awaitable<Response> {
    Response response;
    auto on_drop = std::shared_ptr<void>(nullptr, [dropped](void*) { *dropped = true; });
    response.body = StreamingBody{[on_drop]() -> asio::awaitable<BodyPiece> {
      co_return BodyPiece{BodyPiece::Kind::data, std::string(64 * 1024, 'p')};
    }};
    co_return response;
  });
  {
    RawClient client(port, 16 * 1024);
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.read_until("ppp"));
  }
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return dropped->load(); })) << "the stream goes on";
}

TEST_F(ListenerTest, MalformedRequestsGet400) {
  start([](Request) -> asio::awaitable<Response> { co_return make_response(200, "x"); });
  RawClient client(port);
  client.send("NOT HTTP AT ALL\r\n\r\n");
  client.read_to_end();
  EXPECT_THAT(client.received, ::testing::StartsWith("HTTP/1.1 400"));
}


TEST_F(ListenerTest, AmbiguousFramingAndRepeatedHostsAre400AndClose) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  start([handled](Request) -> asio::awaitable<Response> {
    ++*handled;
    co_return make_response(200, "x");
  });
  // Each head is followed by bytes that one reading would take for a second
  // request: none of them may be answered as one.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string heads[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Content-Length: 0\r\nContent-Length: 38\r\n",
      "Content-Length: 0, 38\r\n",
      "Host: y\r\n",
  };
  for (const std::string& head : heads) {
    RawClient client(port);
    client.send("POST /a HTTP/1.1\r\nHost: x\r\n" + head + "\r\n" + smuggled);
    EXPECT_TRUE(client.read_to_end()) << head;
    EXPECT_THAT(client.received, ::testing::StartsWith("HTTP/1.1 400")) << head;
    EXPECT_EQ(answers_in(client.received), 1u) << head << client.received;
  }
  EXPECT_EQ(handled->load(), 0);

  // Plain chunked framing, and a repeated equal length, still serve.
  RawClient client(port);
  client.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"
              "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz"
              "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.read_to_end());
  EXPECT_EQ(answers_in(client.received), 3u) << client.received;
  EXPECT_EQ(handled->load(), 3);
}

TEST_F(ListenerTest, AnswersWithoutABodyCarryNoFramingAndKeepTheConnection) {
  start([](Request request) -> asio::awaitable<Response> {
    Response response;
    response.status = static_cast<unsigned>(std::stoi(request.path.substr(1)));
    if (request.query == "stream") {
      // As a relayed answer arrives: unknown size, a length the worker sent.
      if (response.status == 304) response.headers.emplace_back("content-length", "40");
      response.body = StreamingBody{[]() -> asio::awaitable<BodyPiece> { co_return BodyPiece{}; }};
    }
    co_return response;
  });
  RawClient client(port);
  for (const char* target : {"/204?stream", "/304?stream", "/204", "/304"}) {
    client.received.clear();
    client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(client.read_until("\r\n\r\n")) << target;
    const std::string head = to_lower_ascii(client.received);
    EXPECT_THAT(head, ::testing::Not(HasSubstr("transfer-encoding"))) << target;
    EXPECT_THAT(head, ::testing::Not(HasSubstr("content-encoding"))) << target;
    EXPECT_THAT(head, ::testing::Not(HasSubstr("vary"))) << target;
    if (std::string(target).starts_with("/204")) {
      EXPECT_THAT(head, ::testing::Not(HasSubstr("content-length"))) << target;
    }
  }
  client.received.clear();
  client.send("GET /200 HTTP/1.1\r\nHost: x\r\n\r\n");  // the connection is still in step
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  EXPECT_THAT(client.received, ::testing::StartsWith("HTTP/1.1 200"));
}

// HEAD of a streamed answer sends the head a GET would have, and the
// connection then goes on as that head says: kept for the next request, or
// closed when it announced the close (to an HTTP/1.0 client an answer of
// unknown length comes without "keep-alive", which means the close).
TEST_F(ListenerTest, HeadOfAStreamedAnswerKeepsTheConnectionOrAnnouncesTheClose) {
  start([](Request request) -> asio::awaitable<Response> {
    Response response;
    if (request.query == "length") response.headers.emplace_back("content-length", "5");
    response.body = StreamingBody{[sent = std::make_shared<bool>(false)]() -> asio::awaitable<BodyPiece> {
      if (std::exchange(*sent, true)) co_return BodyPiece{BodyPiece::Kind::end, {}};
      co_return BodyPiece{BodyPiece::Kind::data, "hello"};
    }};
    co_return response;
  });
  struct Case {
    const char* request;
    const char* framing;  // in the head, lower case
    bool kept;
  };
  const Case cases[] = {
      {"HEAD /s HTTP/1.1\r\nHost: x\r\n\r\n", "transfer-encoding: chunked", true},
      {"HEAD /s HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n", "transfer-encoding: chunked",
       true},
      {"HEAD /s?length HTTP/1.1\r\nHost: x\r\n\r\n", "content-length: 5", true},
      {"HEAD /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "http/1.0 200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(port);
    client.send(c.request);
    ASSERT_TRUE(client.read_until("\r\n\r\n"));
    const std::string head = to_lower_ascii(client.received);
    EXPECT_THAT(head, HasSubstr(c.framing));
    EXPECT_THAT(head, ::testing::Not(HasSubstr("hello")));
    if (c.kept) {
      EXPECT_THAT(head, ::testing::Not(HasSubstr("connection: close")));
      client.received.clear();
      client.send("GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(client.read_to_end());
      EXPECT_THAT(client.received, ::testing::StartsWith("HTTP/1.1 200"));
      EXPECT_THAT(client.received, HasSubstr("hello"));
    } else {
      EXPECT_THAT(head, ::testing::Not(HasSubstr("keep-alive")));
      EXPECT_TRUE(client.read_to_end());
      EXPECT_EQ(answers_in(client.received), 1u);
    }
  }
}

TEST_F(ListenerTest, HeadDecisionsAreAnsweredWithoutReadingTheBody) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  start(
      [handled](Request) -> asio::awaitable<Response> {
        ++*handled;
        co_return make_response(200, "x");
      },
      1024 * 1024, {},
      [](const Request& head) -> std::optional<Response> {
        if (!find_header(head.headers, "x-refuse")) return std::nullopt;
        return make_response(403, "refused");
      });
  // The body is announced but never sent: the answer must not wait for it.
  RawClient client(port);
  client.send("POST /a HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nContent-Length: 500000\r\n\r\n");
  ASSERT_TRUE(client.read_until("refused", std::chrono::seconds(5)));
  EXPECT_THAT(client.received, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(client.received, HasSubstr("Connection: close"));
  EXPECT_TRUE(client.read_to_end());
  // Without a body the connection stays open for the next request.
  RawClient keep(port);
  keep.send("GET /a HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(keep.read_until("\r\n\r\nx"));
  EXPECT_EQ(handled->load(), 1);
}

TEST_F(ListenerTest, ATricklingBodyMeetsItsOverallDeadline) {
  HttpTimeouts timeouts;
  timeouts.body = std::chrono::milliseconds(500);
  timeouts.body_total = std::chrono::milliseconds(1000);
  start([](Request request) -> asio::awaitable<Response> { co_return make_response(200, request.body); }, 1024,
        timeouts);
  RawClient client(port);
  ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  // One byte every 200 ms never trips the per-piece limit.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      if (!client.send("a")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const bool closed = client.read_to_end();
  stop = true;
  trickle.join();
  EXPECT_TRUE(closed);
}

TEST_F(ListenerTest, BodiesShareOneBudget) {
  HttpTimeouts timeouts;
  timeouts.body_budget = 1000;
  timeouts.body_budget_wait = std::chrono::milliseconds(1000);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto holding = std::make_shared<std::promise<void>>();
  auto blocking = std::make_shared<BlockingPool>(1);
  start(
      [blocking, released, holding](Request request) -> asio::awaitable<Response> {
        if (request.path == "/hold") {
          auto wait = [released, holding] {
            holding->set_value();
            released.wait();
            return 0;
          };
          co_await run_blocking(*blocking, std::move(wait));
        }
        co_return make_response(200, "size " + std::to_string(request.body.size()));
      },
      4096, timeouts);
  HttpCall call{.method = "POST", .target = "/a", .body = std::string(1001, 'b')};
  auto too_large = http_call(port, call);
  EXPECT_EQ(too_large.status, 503u);  // could never fit
  EXPECT_EQ(too_large.header("retry-after"), "1");

  // One body holds 800 of the 1000 bytes while its handler runs.
  auto held = std::async(std::launch::async, [this] {
    return http_call(port, {.method = "POST", .target = "/hold", .body = std::string(800, 'h')}).body;
  });
  holding->get_future().wait();  // its body read, its handler running
  call.body = std::string(300, 'b');
  EXPECT_EQ(http_call(port, call).status, 503u);  // waited, then refused
  call.body = std::string(150, 'b');
  EXPECT_EQ(http_call(port, call).body, "size 150");  // fits beside it
  RawClient chunked(port);
  chunked.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" + std::string(300, 'c') +
               "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.read_to_end());
  EXPECT_THAT(chunked.received, ::testing::StartsWith("HTTP/1.1 503"));

  // A body that waits gets its share as soon as one is given back.
  call.body = std::string(300, 'b');
  auto waiting = std::async(std::launch::async, [this, call] { return http_call(port, call); });
  // Meant to let the body start waiting; nothing outside shows that it
  // does, and one that comes after the release is admitted alike.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release->set_value();
  EXPECT_EQ(held.get(), "size 800");
  EXPECT_EQ(waiting.get().body, "size 300");
}

// The real server, its clients half-closing after each request: every
// write is applied once and answered (200, or 201 for an ad), the light read is answered, and
// three pipelined requests get their three answers in order.
TEST(HalfClosingClientsTest, TheServerAnswersEveryRequestAndAppliesEveryWriteOnce) {
  testing::NativeRoutesServer server;
  const auto request = [](const std::string& method, const std::string& target, const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
  };
  const auto ingest = [&](int i) {
    return request("POST", "/api/catalog/ingest", R"([{"asin":"B0HALF)" + std::to_string(1000 + i) + R"("}])");
  };
  const auto ad = [&](int i) {
    return request("POST", "/api/royalty-groups/external-ads",
                   R"({"channel":"tiktok","date":"2026-01-15","spend":)" + std::to_string(i + 1) + "}");
  };
  const auto sync = [&](int i) {
    return request("POST", "/api/mobile/sync", R"({"salesData":{"round":)" + std::to_string(i) + "}}");
  };
  const std::string status = request("GET", "/api/desktop/sales-status?date=2026-01-15", "");
  constexpr int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"ingest", ingest(i)}, {"external ad", ad(i)}, {"mobile sync", sync(i)}, {"sales status", status}};
    for (const auto& [name, text] : sent) {
      SCOPED_TRACE(name + " round " + std::to_string(i));
      RawClient client(server.server.port());
      ASSERT_TRUE(client.send(text));
      client.shutdown_send();
      ASSERT_TRUE(client.read_to_end());
      EXPECT_THAT(client.received, ::testing::StartsWith("HTTP/1.1 20")) << client.received;
    }
  }
  EXPECT_EQ(server.db.text("SELECT COUNT(*) FROM PlenkProductMetadata WHERE asin LIKE 'B0HALF%'"),
            std::to_string(kRounds));
  EXPECT_EQ(server.db.text("SELECT COUNT(*) FROM ExternalAdRecords"), std::to_string(kRounds));
  EXPECT_THAT(server.db.text("SELECT value FROM WorkspacePreference WHERE name = "
                             "'quorvex_mobile_synced_sales_snapshot'")
                  .value_or(""),
              HasSubstr(R"("round":)" + std::to_string(kRounds - 1)));

  RawClient pipelining(server.server.port());
  ASSERT_TRUE(pipelining.send(status + ingest(100) + ingest(101)));
  pipelining.shutdown_send();
  ASSERT_TRUE(pipelining.read_to_end());
  EXPECT_EQ(answers_in(pipelining.received), 3u) << pipelining.received;
  EXPECT_EQ(server.db.text("SELECT COUNT(*) FROM PlenkProductMetadata WHERE asin LIKE 'B0HALF%'"),
            std::to_string(kRounds + 2));
}

}  // namespace
}  // namespace quorvex::server
