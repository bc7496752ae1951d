// The server's HTTP listener on arbitrary bytes from a client: each input is
// sent over a loopback connection to an in-process listener, the sending side
// is shut, and whatever the server answers is read until it closes. Requests
// that reach the service have their body read as the watchlist change.
// Properties: nothing crashes (the listener shares this process, so the
// sanitizers see its faults); every answer starts as an HTTP/1 status line;
// the server closes the connection once the client has nothing more to say;
// and it goes on answering well-formed requests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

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

// The listener, started once for the whole run on two threads of its own.
struct Listener {
  Listener() {
    quorvex::server::HttpService service;
    service.handle = handle;
    service.body_limit = [](const Request&) -> std::uint64_t { return 64 * 1024; };
    quorvex::server::HttpTimeouts timeouts;
    timeouts.idle = timeouts.header = timeouts.body = timeouts.write = std::chrono::milliseconds(2000);
    auto bound = quorvex::server::start_http_server(io, "127.0.0.1", 0, service, timeouts);
    FUZZ_CHECK(bound.ok());
    port = bound.value();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  boost::asio::io_context io;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;  // run until the process ends
};

Listener& listener() {
  static Listener* instance = new Listener();  // never destroyed: its threads run to the end
  return *instance;
}

// Sends `bytes`, shuts the sending side and reads until the server closes
// (or 5 s pass, which counts as not closing).
std::string exchange(std::string_view bytes, bool& closed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener().port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (a refused head)
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[16384];
  closed = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      closed = true;
      break;
    }
    if (n < 0) {
      closed = errno == ECONNRESET;
      break;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::size_t runs = 0;
  bool closed = false;
  const std::string answer = exchange(std::string_view(reinterpret_cast<const char*>(data), size), closed);
  FUZZ_CHECK(closed);
  FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.", 0) == 0);

  if (++runs % 64 == 1) {
    const std::string probe =
        "PATCH /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    const std::string reply = exchange(probe, closed);
    FUZZ_CHECK(reply.rfind("HTTP/1.1 200", 0) == 0);
  }
  return 0;
}
