#pragma once
// The server's outgoing HTTP/1.1 client for the loopback script worker.
//
// A client keeps idle keep-alive connections per port and hands them to
// later requests. Redirects are never followed. Every request has one
// deadline covering connect, write, the answer's head and the reading of its
// body; the connect alone must also finish within the connect limit.
//
// A pooled connection that the peer has already closed never turns a request
// into a failure: the client checks a reused connection before writing and,
// when it is found dead or the write fails, sends on a fresh connection
// instead (the peer cannot have received the request). A connection that
// breaks after the request was written is reported as a failure and never
// silently resent.
//
// Thread safety: a client may be shared by any number of coroutines on any
// threads. Each request and its body must be awaited from a coroutine whose
// executor runs one handler at a time (a strand, or a context run by one
// thread): the connection's deadline timer runs on that executor, and on a
// plain multi-threaded context it could race the operation it guards. A
// pooled connection is moved onto the executor of the request that takes it;
// a request takes the connection last given back on its own executor when
// there is one, so that a busy event loop keeps reusing its own sockets.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "server/http/http_types.h"

namespace quorvex::server {

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{5000};
  // From the start of a request until its answer's body has been read.
  std::chrono::milliseconds total_timeout{120000};
  std::chrono::milliseconds idle_timeout{90000};
  std::size_t max_idle_per_host = 32;
  // Largest answer head accepted.
  std::uint32_t header_limit = 64 * 1024;
};

struct HttpClient;

// A client with its own empty pool.
std::shared_ptr<HttpClient> make_http_client(HttpClientSettings settings = {});

struct OutgoingRequest {
  std::string method;
  // Always 127.0.0.1: the client talks to loopback services only.
  std::uint16_t port = 0;
  // Origin-form target: path and query exactly as they go on the wire.
  std::string target;
  // Sent in order; a name may repeat. "host" is added as "127.0.0.1:<port>"
  // and "accept" as "*/*" when absent. The client sets "content-length"
  // for a non-empty body; for an empty body the headers go unchanged.
  HeaderList headers;
  // Shared so that several attempts send one buffer; null or empty: no body.
  std::shared_ptr<const std::string> body;
};

// Why an attempt got no answer head.
struct OutgoingFailure {
  // No connection could be made (refused, unreachable, connect limit).
  bool connect = false;
  // A time limit ran out; a connect that timed out is both.
  bool timeout = false;
  // "<description> for url (<url>)".
  std::string text;
};

struct OutgoingBodyReader;

// An answer head with its body still to be read.
struct OutgoingResponse {
  unsigned status = 0;
  // In the order received; repeated names kept.
  HeaderList headers;
  std::shared_ptr<OutgoingBodyReader> body;
};

using OutgoingResult = std::variant<OutgoingResponse, OutgoingFailure>;

// Sends `request` and waits for the answer head. Never throws.
boost::asio::awaitable<OutgoingResult> send_request(std::shared_ptr<HttpClient> client,
                                                    OutgoingRequest request);

// The next piece of the body: bytes, or nullopt once the body is complete
// (the connection then goes back to the pool when it may be reused), or an
// error when the peer broke off or the request's deadline ran out. Never
// throws. Dropping the reader early closes its connection.
boost::asio::awaitable<Result<std::optional<std::string>>> read_body_piece(
    std::shared_ptr<OutgoingBodyReader> reader);

// read_body_piece without waiting: the next piece (or the end, or an
// error) when the bytes already received give it, else nullopt.
std::optional<Result<std::optional<std::string>>> read_buffered_body_piece(OutgoingBodyReader& reader);

// Whether the whole body has been read: the next read_body_piece yields
// the end without waiting.
bool body_complete(const OutgoingBodyReader& reader);

// The URL an attempt is reported under: "http://127.0.0.1:<port><target>".
std::string outgoing_url(std::uint16_t port, const std::string& target);

// Whether something accepts TCP connections on 127.0.0.1:`port` within
// `limit`. The connection is closed at once without sending anything. The
// caller's executor must run one handler at a time, as above.
boost::asio::awaitable<bool> loopback_port_open(std::uint16_t port,
                                                std::chrono::milliseconds limit);

}  // namespace quorvex::server
