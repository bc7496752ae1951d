// The server's HTTP listener on arbitrary bytes from a client: each input is
// sent over a loopback connection to an in-process listener, the sending side
// is shut, and whatever the server answers is read until it closes. Requests
// that reach the service have their body read as the watchlist change; the
// service's admission answers OPTIONS with 204 and refuses paths under
// /refused with 403, both on the head alone.
// Properties:
// - nothing crashes, leaks or overflows (the listener shares this process,
//   so the sanitizers see its faults);
// - the server closes the connection once the client has nothing more to say;
// - what it sends is a sequence of whole, well-framed HTTP/1 answers and
//   nothing else (up to a reset, which may cut the last one short), and
//   answers with 1xx, 204 or 304 carry no framing of a body;
// - it goes on answering well-formed requests.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/http_server.h"
#include "server/http/request_readers.h"
#include "server/routes/catalog_requests.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using quorvex::server::Request;
using quorvex::server::Response;

boost::asio::awaitable<Response> handle(Request request) {
  auto body = quorvex::server::read_json_body<quorvex::server::routes::WatchlistPatchPayload>(request);
  if (!body) co_return std::move(body).take_error();
  co_return quorvex::server::plain_response(200, "ok " + request.method + " " + request.target);
}

std::optional<Response> admit(const Request& head) {
  if (head.method == "OPTIONS") return Response{.status = 204};
  if (head.path.starts_with("/refused")) return quorvex::server::plain_response(403, "refused");
  return std::nullopt;
}

// The listener, started once for the whole run on a thread of its own (one
// thread keeps runs apart: see wait_for_listener).
struct Listener {
  Listener() {
    quorvex::server::HttpService service;
    service.handle = handle;
    service.admit = admit;
    service.body_limit = [](const Request&) -> std::uint64_t { return 64 * 1024; };
    quorvex::server::HttpTimeouts timeouts;
    timeouts.idle = timeouts.header = timeouts.body = timeouts.write = std::chrono::milliseconds(2000);
    auto bound = quorvex::server::start_http_server(io, "127.0.0.1", 0, service, timeouts);
    FUZZ_CHECK(bound.ok());
    port = bound.value();
    thread = std::thread([this] { io.run(); });
  }
  boost::asio::io_context io;
  std::uint16_t port = 0;
  std::thread thread;  // runs until the process ends
};

Listener& listener() {
  static Listener* instance = new Listener();  // never destroyed: its threads run to the end
  return *instance;
}

// Sends `bytes`, shuts the sending side and reads until the server closes
// (or 5 s pass, which counts as not closing). `reset` tells a close by reset.
std::string send_and_read(std::string_view bytes, bool& closed, bool& reset, int attempt = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener().port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Interrupted by libFuzzer's timer, or (on a machine shared with other
    // busy tests) out of ephemeral ports for a moment: try again on a new
    // socket a little later.
    const int error = errno;
    ::close(fd);
    if (attempt < 100 && (error == EINTR || error == EADDRNOTAVAIL || error == EAGAIN)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return send_and_read(bytes, closed, reset, attempt + 1);
    }
    std::fprintf(stderr, "connect failed: %s\n", std::strerror(error));
    FUZZ_CHECK(false);
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (n <= 0) break;  // the server may close early (a refused head)
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  closed = false;
  reset = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      closed = true;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      closed = reset = errno == ECONNRESET;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  // Everything is read: close with a reset, so that neither end keeps the
  // pair of ports waiting (a thousand connections a second would otherwise
  // use up the ephemeral ports within a minute).
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  return answer;
}

// Lets the listener finish what the last connection left (a session ends on
// its own thread after the client has seen the close), so that each run's
// memory is freed within the run and the leak check looks at one run alone.
void wait_for_listener() {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    boost::asio::post(listener().io, [&done] { done.set_value(); });
    done.get_future().wait();
  }
}

// Reads `answer` as a sequence of HTTP/1 responses and checks each one's
// framing. A HEAD request's answer has a length but no body, so a reader
// cannot frame what follows it: with HEAD in the input only the first
// answer is checked whole.
void check_answers(std::string_view answer, bool reset, bool has_head) {
  namespace http = boost::beast::http;
  while (!answer.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(answer.data(), answer.size()), ec);
    if (!ec && !parser.is_done() && !parser.is_header_done()) {
      FUZZ_CHECK(reset);  // a head cut short
      return;
    }
    if (has_head) return;
    if (!ec && !parser.is_done()) {
      parser.put_eof(ec);  // a body that runs to the close
      FUZZ_CHECK(reset || !ec);
      return;
    }
    FUZZ_CHECK(!ec);
    const auto& message = parser.get();
    const unsigned status = message.result_int();
    FUZZ_CHECK(status >= 100 && status <= 599);
    if (status < 200 || status == 204 || status == 304) {
      FUZZ_CHECK(message.find(http::field::transfer_encoding) == message.end());
      if (status != 304) FUZZ_CHECK(message.find(http::field::content_length) == message.end());
      FUZZ_CHECK(message.body().empty());
    }
    answer.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::size_t runs = 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool closed = false;
  bool reset = false;
  const std::string answer = send_and_read(input, closed, reset);
  FUZZ_CHECK(closed);
  FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.", 0) == 0);
  check_answers(answer, reset, input.find("HEAD") != std::string_view::npos);

  if (++runs % 64 == 1) {
    const std::string probe =
        "PATCH /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    const std::string reply = send_and_read(probe, closed, reset);
    FUZZ_CHECK(reply.rfind("HTTP/1.1 200", 0) == 0);
  }
  wait_for_listener();
  return 0;
}
