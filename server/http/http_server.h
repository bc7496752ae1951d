#pragma once
// The HTTP/1.1 listener: accepts connections on one address and runs one
// session coroutine per connection (read, handle, write, repeat), turning
// wire messages into the records of server/http/http_types.h and back. It is the
// only place that knows Beast.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/result.h"
#include "server/http/http_types.h"

namespace quorvex::server {

// What the listener serves: the pipeline's entry points.
struct HttpService {
  // Answers one request. Exceptions are caught by the listener (500).
  std::function<boost::asio::awaitable<Response>(Request request)> handle;
  // The largest body to read for a request, given its head (body empty).
  std::function<std::uint64_t(const Request& head)> body_limit;
  // An answer decided on the head alone (body empty), sent without reading
  // the body; nullopt lets the request go on. Optional.
  std::function<std::optional<Response>(const Request& head)> admit;
};

// Time and size limits of a connection. None of the time limits runs while
// the server waits for its own answer (a handler, a proxied stream), so they
// never cut an answer short; the write limit applies to each piece the
// client must accept.
struct HttpTimeouts {
  std::chrono::milliseconds idle{75000};        // keep-alive: no byte of a next request
  std::chrono::milliseconds header{30000};      // first byte to the end of the head
  std::chrono::milliseconds body{60000};        // between two pieces of a request body
  std::chrono::milliseconds body_total{300000}; // the whole body, however it trickles
  std::chrono::milliseconds write{120000};      // the client accepting one piece
  std::uint32_t header_limit = 64 * 1024;       // bytes of a request head
  // Request-body bytes all connections together may hold at once (bodies
  // are read whole before their handler runs, and held until the answer is
  // written). A body with a declared length waits up to `body_budget_wait`
  // for its share, then is refused 503; a chunked body that outgrows what
  // is free is refused 503 at once.
  std::uint64_t body_budget = 256ull * 1024 * 1024;
  std::chrono::milliseconds body_budget_wait{120000};
};

// Binds a TCP listener to `address`:`port` (port 0 picks a free one) and
// starts accepting on `io`. Connections are handed in turn to the
// `connection_executors` (each should be an io_context run by one thread, so
// a connection needs no strand and threads never contend for one queue);
// without any, each connection runs on a strand of `io`. Returns the bound
// port, or the bind error ("<address>:<port>: <reason>"). Serving goes on
// while the contexts run.
Result<std::uint16_t> start_http_server(boost::asio::io_context& io, const std::string& address,
                                        std::uint16_t port, HttpService service,
                                        HttpTimeouts timeouts = {},
                                        std::vector<boost::asio::any_io_executor> connection_executors = {});

}  // namespace quorvex::server
