#include "server/http/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http/http_io.h"
#include "server/http/message_head.h"
#include "server/http/timed_socket.h"

namespace quorvex::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

namespace {

struct Connection {
  Connection(const asio::any_io_executor& executor, Clock::duration check_every) : stream(executor, check_every) {}
  TimedSocket stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
  // The running request's deadline, which its body's reads keep too.
  Clock::time_point deadline{};
};

using ConnectionPtr = std::unique_ptr<Connection>;

// A pooled connection is dead when the peer closed it, reset it, or sent
// bytes nobody asked for; a live idle connection has nothing to read.
bool looks_alive(Connection& connection) {
  auto& socket = connection.stream.socket();
  if (!socket.is_open() || connection.buffer.size() != 0) return false;
  char probe = 0;
  const ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct HttpClient {
  HttpClientSettings settings;
  std::mutex mutex;
  std::map<std::uint16_t, std::deque<ConnectionPtr>> idle;  // guarded by mutex; newest at the back
};

struct OutgoingBodyReader {
  std::shared_ptr<HttpClient> client;
  std::uint16_t port = 0;
  ConnectionPtr connection;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  bool finished = false;
};

namespace {

void drop_expired(HttpClient& client, std::deque<ConnectionPtr>& list, Clock::time_point now) {
  while (!list.empty() && now - list.front()->idle_since >= client.settings.idle_timeout) {
    list.pop_front();
  }
}

// The pooled `connection` moved onto `executor`, the caller's: a stream's
// deadline timer must run where its operations are awaited. Null when the
// socket cannot be moved.
ConnectionPtr bind_to(ConnectionPtr connection, const asio::any_io_executor& executor,
                      Clock::duration check_every) {
  if (connection->stream.socket().get_executor() == executor) return connection;
  boost::system::error_code error;
  const auto handle = connection->stream.socket().release(error);
  if (error) return nullptr;
  auto rebound = std::make_unique<Connection>(executor, check_every);
  rebound->stream.socket().assign(tcp::v4(), handle, error);
  if (error) {
    ::close(handle);
    return nullptr;
  }
  rebound->buffer = std::move(connection->buffer);
  return rebound;
}

// The idle connection last given back on `executor`, else the one last
// given back on any: moving a socket to another event loop costs a removal
// from one poller and an addition to the other.
ConnectionPtr take_idle(HttpClient& client, std::uint16_t port, const asio::any_io_executor& executor) {
  std::lock_guard lock(client.mutex);
  auto found = client.idle.find(port);
  if (found == client.idle.end()) return nullptr;
  auto& list = found->second;
  drop_expired(client, list, Clock::now());
  if (list.empty()) return nullptr;
  auto chosen = std::prev(list.end());
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->stream.socket().get_executor() == executor) {
      chosen = std::prev(it.base());
      break;
    }
  }
  ConnectionPtr connection = std::move(*chosen);
  list.erase(chosen);
  return connection;
}

void give_back(HttpClient& client, std::uint16_t port, ConnectionPtr connection) {
  if (client.settings.max_idle_per_host == 0) return;
  connection->idle_since = Clock::now();
  std::lock_guard lock(client.mutex);
  auto& list = client.idle[port];
  drop_expired(client, list, connection->idle_since);
  if (list.size() >= client.settings.max_idle_per_host) list.pop_front();
  list.push_back(std::move(connection));
}

// A request as it goes on the wire: its head, and the body it shares with
// the caller.
struct WireRequest {
  std::string head;
  std::shared_ptr<const std::string> body;
  bool head_method = false;
  std::string_view body_text() const { return body ? std::string_view(*body) : std::string_view(); }
};

Result<WireRequest> build_request(const OutgoingRequest& request) {
  if (!is_token(request.method)) return Error{"invalid HTTP method"};
  if (request.target.empty() || request.target.front() != '/' || !is_header_value(request.target) ||
      request.target.find_first_of(" \t") != std::string::npos) {
    return Error{"invalid request target"};
  }
  WireRequest message;
  message.head.reserve(128 + request.target.size());
  append_request_line(message.head, request.method, request.target, 11);
  const bool has_body = request.body && !request.body->empty();
  bool has_host = false;
  bool has_accept = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return Error{"invalid header"};
    if (header_name_equals(name, "transfer-encoding")) continue;  // the body is framed here
    if (has_body && header_name_equals(name, "content-length")) continue;  // given below
    has_host = has_host || header_name_equals(name, "host");
    has_accept = has_accept || header_name_equals(name, "accept");
    append_field(message.head, name, value);
  }
  if (!has_host) append_field(message.head, "Host", "127.0.0.1:" + std::to_string(request.port));
  if (!has_accept) append_field(message.head, "Accept", "*/*");
  if (has_body) {
    append_field(message.head, "Content-Length", std::to_string(request.body->size()));
    message.body = request.body;
  }
  message.head += "\r\n";
  message.head_method = request.method == "HEAD";
  return message;
}

OutgoingFailure failure(std::uint16_t port, const std::string& target, bool connect, const beast::error_code& error) {
  OutgoingFailure result;
  result.connect = connect;
  result.timeout = error == beast::error::timeout;
  result.text = "error sending request for url (" + outgoing_url(port, target) + ")";
  return result;
}

}  // namespace

std::shared_ptr<HttpClient> make_http_client(HttpClientSettings settings) {
  auto client = std::make_shared<HttpClient>();
  client->settings = settings;
  return client;
}

std::string outgoing_url(std::uint16_t port, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

namespace {

// What one exchange on one connection came to.
struct Exchange {
  enum class Kind { answered, retry_fresh, failed } kind = Kind::failed;
  OutgoingFailure failure;
  std::shared_ptr<OutgoingBodyReader> reader;
};

// Connects (when `fresh`), writes `message` and reads the answer head.
asio::awaitable<Exchange> exchange(Connection& connection, const WireRequest& message, bool fresh,
                                   Clock::time_point deadline, const HttpClientSettings& settings,
                                   std::uint16_t port, const std::string& target) {
  Exchange out;
  if (fresh) {
    connection.stream.limit(std::min(deadline, Clock::now() + settings.connect_timeout));
    auto [connect_error] = co_await connection.stream.socket().async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), no_throw);
    const beast::error_code error = connection.stream.settle(connect_error);
    if (error) {
      out.failure = failure(port, target, true, error);
      co_return out;
    }
    boost::system::error_code ignored;
    connection.stream.socket().set_option(tcp::no_delay(true), ignored);
  }
  connection.deadline = deadline;
  asio::awaitable<beast::error_code> writing =
      http_io::write_now(connection.stream, {message.head, message.body_text()}, deadline);
  const beast::error_code write_error = co_await std::move(writing);
  if (write_error) {
    // A reused connection that breaks while writing was closed by the peer
    // before it read the request: the request may go on a fresh one.
    out.kind = !fresh && write_error != beast::error::timeout ? Exchange::Kind::retry_fresh : Exchange::Kind::failed;
    out.failure = failure(port, target, false, write_error);
    co_return out;
  }
  auto reader = std::make_shared<OutgoingBodyReader>();
  for (;;) {
    reader->parser = std::make_unique<http::response_parser<http::buffer_body>>();
    reader->parser->header_limit(settings.header_limit);
    reader->parser->body_limit(boost::none);
    if (message.head_method) reader->parser->skip(true);
    asio::awaitable<beast::error_code> reading =
        http_io::read_head(connection.stream, connection.buffer, *reader->parser, deadline);
    const beast::error_code read_error = co_await std::move(reading);
    if (read_error) {
      out.failure = failure(port, target, false, read_error);
      co_return out;
    }
    const unsigned status = reader->parser->get().result_int();
    // Interim answers (such as 100 Continue) precede the real one.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  out.kind = Exchange::Kind::answered;
  out.reader = std::move(reader);
  co_return out;
}

// One read of a body: bytes, the end (neither set), or an error text.
struct Piece {
  std::optional<std::string> data;
  std::optional<std::string> error;
};

// Ends the body: the connection goes back to the pool when it may be reused.
Piece finish(OutgoingBodyReader& reader) {
  reader.finished = true;
  if (reader.parser->get().keep_alive() && reader.connection->buffer.size() == 0) {
    give_back(*reader.client, reader.port, std::move(reader.connection));
  } else {
    reader.connection.reset();
  }
  return Piece{};
}

Piece fail(OutgoingBodyReader& reader, const beast::error_code& error) {
  reader.finished = true;
  reader.connection.reset();
  return Piece{std::nullopt, error == beast::error::timeout ? "operation timed out" : error.message()};
}

constexpr std::size_t kPieceSize = 16 * 1024;

// Parses what the connection has already received, without waiting: a
// piece, the end, a failure, or nothing when more bytes must be read. Most
// small answers arrive with their head, so they need no further read.
std::optional<Piece> take_buffered(OutgoingBodyReader& reader) {
  auto& parser = *reader.parser;
  auto& buffer = reader.connection->buffer;
  if (parser.is_done()) return finish(reader);
  if (buffer.size() == 0) return std::nullopt;
  // The body bytes among the buffered ones are never more than all of them.
  std::string piece(std::min(kPieceSize, buffer.size()), '\0');
  parser.get().body().data = piece.data();
  parser.get().body().size = piece.size();
  beast::error_code error;
  while (buffer.size() > 0 && !parser.is_done() && parser.get().body().size > 0) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == http::error::need_more || error == http::error::need_buffer) {
      error = {};
      break;
    }
    if (error || used == 0) break;
  }
  if (error) return fail(reader, error);
  const std::size_t got = piece.size() - parser.get().body().size;
  if (got > 0) {
    piece.resize(got);
    // The last bytes: the connection can go back to the pool now.
    if (parser.is_done()) finish(reader);
    return Piece{std::move(piece), std::nullopt};
  }
  if (parser.is_done()) return finish(reader);
  return std::nullopt;
}

// Waits for the next bytes of the body.
asio::awaitable<Piece> read_piece(std::shared_ptr<OutgoingBodyReader> reader) {
  auto& parser = *reader->parser;
  auto& connection = *reader->connection;
  std::string piece(kPieceSize, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    connection.stream.limit(connection.deadline);
    auto [read_error, bytes] =
        co_await http::async_read_some(connection.stream.socket(), connection.buffer, parser, no_throw);
    beast::error_code error = connection.stream.settle(read_error);
    if (error == http::error::need_buffer) error = {};
    if (error) co_return fail(*reader, error);
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      piece.resize(got);
      if (parser.is_done()) finish(*reader);
      co_return Piece{std::move(piece), std::nullopt};
    }
  }
  co_return finish(*reader);
}

}  // namespace

asio::awaitable<OutgoingResult> send_request(std::shared_ptr<HttpClient> client, OutgoingRequest request) {
  auto message = build_request(request);
  if (!message) {
    OutgoingFailure result;
    result.text = "builder error for url (" + outgoing_url(request.port, request.target) + ")";
    co_return result;
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + client->settings.total_timeout;
  const Clock::duration check_every = std::min(client->settings.connect_timeout, client->settings.total_timeout);

  for (;;) {
    ConnectionPtr connection = take_idle(*client, request.port, executor);
    const bool fresh = connection == nullptr;
    if (!fresh && !looks_alive(*connection)) continue;
    connection = fresh ? std::make_unique<Connection>(executor, check_every)
                       : bind_to(std::move(connection), executor, check_every);
    if (!connection) continue;
    Exchange outcome =
        co_await exchange(*connection, *message, fresh, deadline, client->settings, request.port, request.target);
    if (outcome.kind == Exchange::Kind::retry_fresh) continue;
    if (outcome.kind == Exchange::Kind::failed) co_return outcome.failure;

    OutgoingResponse response;
    const auto& head = outcome.reader->parser->get();
    response.status = head.result_int();
    for (const auto& field : head) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    outcome.reader->client = client;
    outcome.reader->port = request.port;
    outcome.reader->connection = std::move(connection);
    response.body = std::move(outcome.reader);
    co_return response;
  }
}

std::optional<Result<std::optional<std::string>>> read_buffered_body_piece(OutgoingBodyReader& reader) {
  if (reader.finished || !reader.connection) return Result<std::optional<std::string>>(std::nullopt);
  std::optional<Piece> ready = take_buffered(reader);
  if (!ready) return std::nullopt;
  if (ready->error) return Result<std::optional<std::string>>(Error{std::move(*ready->error)});
  return Result<std::optional<std::string>>(std::move(ready->data));
}

asio::awaitable<Result<std::optional<std::string>>> read_body_piece(
    std::shared_ptr<OutgoingBodyReader> reader) {
  if (reader->finished || !reader->connection) co_return std::optional<std::string>{};
  std::optional<Piece> ready = take_buffered(*reader);
  if (!ready) {
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    asio::awaitable<Piece> reading = read_piece(std::move(reader));
    ready = co_await std::move(reading);
  }
  Piece piece = std::move(*ready);
  if (piece.error) co_return Error{std::move(*piece.error)};
  co_return std::move(piece.data);
}

bool body_complete(const OutgoingBodyReader& reader) { return reader.finished; }

asio::awaitable<bool> loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit) {
  TimedSocket stream(co_await asio::this_coro::executor, limit);
  stream.limit_after(limit);
  auto [error] = co_await stream.socket().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), no_throw);
  co_return !stream.settle(error);
}

}  // namespace quorvex::server
