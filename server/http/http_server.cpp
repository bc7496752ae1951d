#include "server/http/http_server.h"

#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/client_end.h"
#include "common/logging.h"
#include "common/wakeup.h"
#include "server/http/http_io.h"
#include "server/http/message_head.h"
#include "server/http/timed_socket.h"

namespace quorvex::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<const logging::Logger>& http_log() {
  static const auto logger = logging::logger("quorvex_server::http");
  return logger;
}

void set_close_on_exec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<std::uint64_t> content_length_of(const HeaderList& headers) {
  std::optional<std::string_view> text = find_header(headers, "content-length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Splits a request target into its raw path and query. An absolute-form
// target ("http://host:port/p?q") gives its path and query and, as the
// authority the request is addressed to, its host and port. False for a
// target that looks absolute ("scheme://") but is no URL.
bool split_target(std::string_view target, Request& request) {
  if (!target.empty() && target.front() != '/') {
    boost::system::result<boost::urls::url_view> url = boost::urls::parse_uri(target);
    // After an authority the path is empty or begins with "/" (Boost.URL
    // 1.81 lets "host:junk" through as the path "junk").
    if (url && url->has_authority() && (url->encoded_path().empty() || url->encoded_path().front() == '/')) {
      request.target_authority = std::string(url->encoded_host_and_port());
      request.path = std::string(url->encoded_path());
      if (request.path.empty()) request.path = "/";
      if (url->has_query()) request.query = std::string(url->encoded_query());
      return true;
    }
    if (target.find("://") != std::string_view::npos) return false;
  }
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (request.path.empty()) request.path = "/";
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  return true;
}

// True when the head frames its body in a way two readers could take apart
// differently (request smuggling), or names its host twice: a
// Transfer-Encoding whose last coding is not "chunked" (or that names
// "chunked" twice), Transfer-Encoding beside Content-Length, Content-Length
// values that differ, or more than one Host.
bool ambiguous_head(const HeaderList& headers) {
  const auto count_fields = [&](std::string_view name) {
    return std::count_if(headers.begin(), headers.end(),
                         [&](const auto& field) { return header_name_equals(field.first, name); });
  };
  if (count_fields("host") > 1) return true;
  std::vector<std::string_view> lengths = header_list_items(headers, "content-length");
  for (std::string_view length : lengths) {
    if (length != lengths.front()) return true;
  }
  if (count_fields("transfer-encoding") > 0) {
    if (count_fields("content-length") > 0) return true;
    std::vector<std::string_view> codings = header_list_items(headers, "transfer-encoding");
    if (codings.empty() || !header_name_equals(codings.back(), "chunked")) return true;
    auto chunked = [](std::string_view coding) { return header_name_equals(coding, "chunked"); };
    if (std::count_if(codings.begin(), codings.end(), chunked) != 1) return true;
  }
  return false;
}

// Request-body bytes held by all connections together. A share is taken
// before a body is read and given back once its answer is written.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total), free_(total) {}

  // Takes `bytes` if that many are free; all or nothing.
  bool try_take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    return take_locked(bytes);
  }

  // Waits until `bytes` are free and takes them; false when `deadline`
  // passes first, or when they could never be free.
  asio::awaitable<bool> take(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline) {
    if (bytes > total_) co_return false;
    auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    for (;;) {
      std::list<std::shared_ptr<asio::steady_timer>>::iterator entry;
      {
        std::lock_guard lock(mutex_);
        if (take_locked(bytes)) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        // A share given back wakes every waiter; the short cap only guards
        // against a wake-up that lands between two waits.
        wake->expires_at(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(250)));
        entry = waiters_.insert(waiters_.end(), wake);
      }
      co_await wake->async_wait(use_tuple);
      std::lock_guard lock(mutex_);
      waiters_.erase(entry);
    }
  }

  void give_back(std::uint64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    free_ += bytes;
    for (const auto& waiter : waiters_) {
      asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
    }
  }

 private:
  bool take_locked(std::uint64_t bytes) {
    if (bytes > free_) return false;
    free_ -= bytes;
    return true;
  }

  const std::uint64_t total_;
  std::mutex mutex_;
  std::uint64_t free_;
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;
};

// A connection's share of the body budget, given back when it goes.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetShare() { release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  void add(std::uint64_t bytes) { held_ += bytes; }
  std::uint64_t held() const { return held_; }
  void release() {
    budget_->give_back(held_);
    held_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t held_ = 0;
};

// The request record of a parsed head; nullopt when its target is no URL.
std::optional<Request> request_head(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  if (!split_target(request.target, request)) return std::nullopt;
  request.version = message.version();
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// Writes `response`; false when the connection must be closed.
asio::awaitable<bool> write_response(TimedSocket& stream, Response response, unsigned version,
                                     bool keep_alive, bool head_only, const HttpTimeouts& timeouts) {
  const auto write = [&](http_io::Pieces pieces) {
    return http_io::write_now(stream, pieces, std::chrono::steady_clock::now() + timeouts.write);
  };
  if (const auto* whole = std::get_if<std::string>(&response.body)) {
    // An answer that never has a body carries no framing at all; any other
    // gives its length, an empty body "Content-Length: 0".
    const bool no_body = status_has_no_body(response.status);
    const std::string head =
        response_head(response.status, response.headers, version, keep_alive,
                      no_body ? std::nullopt : std::optional<std::uint64_t>(whole->size()), Framing::connection_first);
    const std::string_view body = head_only || no_body ? std::string_view() : std::string_view(*whole);
    asio::awaitable<beast::error_code> writing = write({head, body});
    const beast::error_code ec = co_await std::move(writing);
    co_return !ec;
  }

  StreamingBody source = std::get<StreamingBody>(std::move(response.body));
  const bool no_body = status_has_no_body(response.status);
  std::optional<std::uint64_t> length = content_length_of(response.headers);
  const bool body_follows = !head_only && !no_body;
  // A piece that is already there goes out with the head in one write (a
  // small relayed answer usually arrived whole with its own head); otherwise
  // the head goes first, so that the client sees it without waiting for the
  // body.
  std::optional<BodyPiece> ready;
  if (body_follows && source.ready) ready = source.ready();

  bool chunked = false;
  if (no_body) {
    // Nothing follows the head of such an answer, so it needs no framing;
    // only a 304 keeps the length of what it stands for.
    if (response.status != 304) length.reset();
  } else if (!length) {
    if (version >= 11) {
      chunked = true;
    } else {
      keep_alive = false;  // an HTTP/1.0 client learns the end from the close
    }
  }
  std::string head =
      response_head(response.status, response.headers, version, keep_alive, length, Framing::length_first, chunked);
  if (!ready || ready->kind == BodyPiece::Kind::failed) {
    asio::awaitable<beast::error_code> writing = write({head});
    const beast::error_code ec = co_await std::move(writing);
    if (ec) co_return false;
    head.clear();
  }
  // The head told what a GET would frame (its length, chunked, or a close
  // for an HTTP/1.0 client); nothing follows it, so the connection goes on
  // exactly as it announced. The stream is dropped unread.
  if (head_only || no_body) co_return keep_alive;

  for (;;) {
    BodyPiece piece;
    if (ready) {
      piece = std::move(*ready);
      ready.reset();
    } else {
      // Waiting for our own producer (a proxied worker answer) has no limit
      // here: the producer keeps its own.
      try {
        piece = co_await source.next();
      } catch (const std::exception& error) {
        if (!ended_by_cancellation(error)) http_log()->error("Streaming answer failed: {}", error.what());
        piece.kind = BodyPiece::Kind::failed;
      }
    }
    if (piece.kind == BodyPiece::Kind::failed) {
      if (!piece.failure.empty()) http_log()->error("Streaming answer cut short: {}", piece.failure);
      co_return false;  // cut short: close
    }
    const bool last = piece.kind == BodyPiece::Kind::end || piece.last;
    const std::string_view data = piece.kind == BodyPiece::Kind::data ? std::string_view(piece.data) : "";
    http_io::Pieces pieces{head};
    std::string size_line;
    if (!chunked) {
      pieces[1] = data;
    } else if (!data.empty()) {
      size_line = chunk_size_line(data.size());
      pieces[1] = size_line;
      pieces[2] = data;
      pieces[3] = last ? kLastChunkEnd : kChunkEnd;
    } else if (last) {
      pieces[1] = kBodyEnd;
    }
    // (A chunk of no data would read as the end of the body: an empty piece
    // before the last writes nothing.)
    asio::awaitable<beast::error_code> writing = write(pieces);
    const beast::error_code ec = co_await std::move(writing);
    if (ec) co_return false;
    head.clear();
    if (last) co_return keep_alive;
  }
}

// Reads and discards what the client still sends after an answer that left
// its body unread (a body over the limit), for a few seconds at most. Closing
// with unread bytes would make the system reset the connection, and the
// client could lose the answer already sent.
asio::awaitable<void> drain(TimedSocket& stream) {
  constexpr auto kDrainTime = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  char scratch[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    stream.limit(deadline);
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), use_tuple);
    if (stream.settle(ec)) break;
  }
}

Response internal_error() { return plain_response(500, "Internal Server Error"); }

Response busy_response() {
  Response response = plain_response(503, "Too many request bodies in progress; try again shortly.");
  response.headers.emplace_back("retry-after", "1");
  return response;
}

// Writes `response` (write_response); false when the connection must be
// closed.
asio::awaitable<bool> send_answer(TimedSocket& stream, Response response, unsigned version, bool keep_alive,
                                  bool head_only, const HttpTimeouts& timeouts) {
  try {
    co_return co_await write_response(stream, std::move(response), version, keep_alive, head_only, timeouts);
  } catch (const std::exception& error) {
    http_log()->error("Writing an answer failed: {}", error.what());
  }
  co_return false;
}

// ---- A client whose side of the connection ends while it is served ----
//
// Asio tells nothing of a client that closed until the next read or write
// on its socket, and a handler may take long before either: it waits for a
// turn on the heavy lane, it reads the database for seconds, a streamed
// answer makes piece after piece. So while a request is served (its handler,
// then the writing of its answer) its socket is read as well. An end of
// stream there (or an error) reads the same for a client that closed and for
// one that only shut its sending side after its request (a half-close), so
// the request is served on: the work is told through the client's-end
// cancellation (common/client_end.h), which only a heavy read still queued
// for its turn heeds (it is then answered 503 without having begun). Every
// other request is done and answered; a write once read whole is applied.
// A client that has really gone is found by its answer's write failing,
// which closes the connection (a streamed answer then stops making pieces).
//
// Bytes that arrive meanwhile are not an end: they are the beginning of a
// next request (pipelining), kept in the connection's buffer for it and
// answered in turn; the end of stream after them closes the connection once
// they are answered. Once the end has been read, the session reads the
// socket no more (what the buffer holds is all there is).

enum class ClientSide { stays, ended };

// Reads what the client sends while its request is served, behind what
// `buffer` holds, until the client's side ends (ended) or the watch is
// cancelled because the answer is done (stays). A client that sends so much
// that `buffer` holds `keep_at_most` bytes is there: it is no longer read.
asio::awaitable<ClientSide> watch_client(TimedSocket& stream, beast::flat_buffer& buffer, std::size_t keep_at_most,
                                         bool& client_ended) {
  // Once read, the end is not read again: a read after it could wait for
  // ever (Asio's reactor waits for a readiness edge that was used up).
  if (client_ended) co_return ClientSide::ended;
  while (buffer.size() < keep_at_most) {
    auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(keep_at_most - buffer.size()), use_tuple);
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      client_ended = true;
      co_return ClientSide::ended;
    }
    buffer.commit(n);
  }
  co_return ClientSide::stays;
}

// The answer to a heavy read given up before it began, because its client's
// side ended while it waited for its turn (a client that half-closed reads
// it; one that closed does not).
Response given_up_response() {
  Response response = plain_response(503, "The request was not begun: the client's side of the connection "
                                          "ended while it waited for its turn. Ask again.");
  response.headers.emplace_back("retry-after", "1");
  return response;
}

// The handler's answer to `request`, written; false when the connection
// must be closed.
asio::awaitable<bool> answer_request(TimedSocket& stream, const HttpService& service, Request request,
                                     unsigned version, bool keep_alive, bool head_only, const HttpTimeouts& timeouts,
                                     const bool& client_ended) {
  co_await serve_through_client_end();
  Response response;
  try {
    response = co_await service.handle(std::move(request));
  } catch (const std::exception& error) {
    if (client_ended && ended_by_cancellation(error)) {
      response = given_up_response();
    } else {
      http_log()->error("Request handler failed: {}", error.what());
      response = internal_error();
    }
  } catch (...) {
    http_log()->error("Request handler failed with an unknown exception");
    response = internal_error();
  }
  asio::awaitable<bool> sending = send_answer(stream, std::move(response), version, keep_alive, head_only, timeouts);
  co_return co_await std::move(sending);
}

// Which of the two ends the other: the answer done ends the watch; the
// client's side ended is told to the serving (common/client_end.h), which
// goes on; a watch that stopped reading leaves the serving to go on.
struct EitherEndsTheOther {
  asio::cancellation_type operator()(std::exception_ptr, bool) const { return asio::cancellation_type::terminal; }
  asio::cancellation_type operator()(std::exception_ptr, ClientSide side) const {
    return side == ClientSide::ended ? kClientEnded : asio::cancellation_type::none;
  }
};

// answer_request while the client's side is watched (above); false when the
// connection must be closed.
// `client_ended` says whether the end has been read, before and after.
asio::awaitable<bool> serve_while_watching_client(TimedSocket& stream, beast::flat_buffer& buffer,
                                                  const HttpService& service, Request request, unsigned version,
                                                  bool keep_alive, bool head_only, const HttpTimeouts& timeouts,
                                                  bool& client_ended) {
  auto executor = co_await asio::this_coro::executor;
  auto serving = asio::co_spawn(
      executor,
      answer_request(stream, service, std::move(request), version, keep_alive, head_only, timeouts, client_ended),
      asio::deferred);
  auto watching = asio::co_spawn(executor, watch_client(stream, buffer, timeouts.header_limit, client_ended),
                                 asio::deferred);
  auto both = asio::experimental::make_parallel_group(std::move(serving), std::move(watching))
                  .async_wait(EitherEndsTheOther{}, asio::use_awaitable);
  auto [order, serving_failure, reusable, watching_failure, side] = co_await std::move(both);
  if (serving_failure) std::rethrow_exception(serving_failure);
  co_return reusable;
}

asio::awaitable<void> run_session(TimedSocket stream, std::shared_ptr<const HttpService> service,
                                  HttpTimeouts timeouts, std::shared_ptr<BodyBudget> budget) {
  beast::flat_buffer buffer;
  bool unread_body = false;
  bool client_ended = false;  // the end of stream has been read
  for (;;) {
    // Keep-alive: wait for the first byte of the next request.
    if (buffer.size() == 0) {
      if (client_ended) break;
      stream.limit_after(timeouts.idle);
      auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(8192), use_tuple);
      if (stream.settle(ec)) break;
      buffer.commit(n);
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(timeouts.header_limit);
    parser.body_limit(boost::none);  // chosen per request once the head is known
    {
      asio::awaitable<beast::error_code> reading = http_io::read_head(
          stream, buffer, parser, std::chrono::steady_clock::now() + timeouts.header, !client_ended);
      const beast::error_code ec = co_await std::move(reading);
      if (ec) {
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          unsigned status = ec == http::error::header_limit ? 431 : 400;
          co_await write_response(stream, plain_response(status, ""), 11, false, false, timeouts);
        }
        break;
      }
    }

    std::optional<Request> head = request_head(parser.get());
    if (!head || ambiguous_head(head->headers)) {
      // Whatever follows this head cannot be told apart as its body or as a
      // next request: answer and close, reading nothing more as a request.
      co_await write_response(stream, plain_response(400, ""), parser.get().version(), false, false, timeouts);
      unread_body = true;
      break;
    }
    Request request = std::move(*head);
    const unsigned version = request.version;
    const bool head_only = request.method == "HEAD";
    bool keep_alive = parser.get().keep_alive();
    BudgetShare share(budget);

    // Refusals and preflights are decided on the head: they never wait for
    // a body, nor hold one.
    std::optional<Response> early;
    if (service->admit) early = service->admit(request);

    if (!early && !parser.is_done()) {
      const std::uint64_t limit = service->body_limit(request);
      boost::optional<std::uint64_t> declared = parser.content_length();
      bool admitted = true;
      if (declared && *declared > limit) {
        request.body_error = "length limit exceeded";
        admitted = false;
      } else if (declared) {
        // The body is read whole into one buffer of this size.
        auto waiting = budget->take(*declared, std::chrono::steady_clock::now() + timeouts.body_budget_wait);
        admitted = co_await std::move(waiting);
        if (admitted) {
          share.add(*declared);
        } else {
          early = busy_response();
        }
      }
      if (admitted) {
        auto expect = find_header(request.headers, "expect");
        if (expect && header_name_equals(*expect, "100-continue") && version >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::awaitable<beast::error_code> writing =
              http_io::write_now(stream, {kContinue}, std::chrono::steady_clock::now() + timeouts.write);
          if (co_await std::move(writing)) break;
        }
        parser.body_limit(limit);
        // Each piece must come within the body limit, and the whole body
        // within the total one, so a trickle cannot hold the connection.
        const auto body_deadline = std::chrono::steady_clock::now() + timeouts.body_total;
        while (!parser.is_done()) {
          if (client_ended) {
            // All of the body there will ever be is in the buffer.
            beast::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (!parser.is_done()) {
              request.body_error = "the client's side ended within the body";
              break;
            }
            continue;
          }
          stream.limit(std::min(body_deadline, std::chrono::steady_clock::now() + timeouts.body));
          auto [read_error, n] = co_await http::async_read_some(stream.socket(), buffer, parser, use_tuple);
          const beast::error_code ec = stream.settle(read_error);
          if (ec) {
            request.body_error = ec == http::error::body_limit ? std::string("length limit exceeded")
                                                                : ec.message();
            break;
          }
          if (!declared) {
            // A chunked body grows as it comes: its buffer is counted as it
            // grows, and one that outgrows the budget is refused.
            const std::uint64_t holding = parser.get().body().capacity();
            if (holding > share.held()) {
              if (!budget->try_take(holding - share.held())) {
                early = busy_response();
                break;
              }
              share.add(holding - share.held());
            }
          }
        }
        if (!early) request.body = std::move(parser.get().body());
      }
    }
    // A body not read to its end is still on the wire: close after the answer.
    const bool body_left_unread = !parser.is_done();
    if (body_left_unread) keep_alive = false;

    bool reusable = false;
    if (early) {
      asio::awaitable<bool> sending = send_answer(stream, std::move(*early), version, keep_alive, head_only, timeouts);
      reusable = co_await std::move(sending);
    } else {
      asio::awaitable<bool> serving =
          serve_while_watching_client(stream, buffer, *service, std::move(request), version, keep_alive, head_only,
                                      timeouts, client_ended);
      reusable = co_await std::move(serving);
    }
    if (!reusable || !keep_alive) {
      unread_body = unread_body || body_left_unread;
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body && !client_ended) co_await drain(stream);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const HttpService> service,
                                  HttpTimeouts timeouts, std::vector<asio::any_io_executor> executors) {
  auto budget = std::make_shared<BodyBudget>(timeouts.body_budget);
  // No limit is shorter, so a connection's watchdog never has to be moved.
  const std::chrono::milliseconds check_every =
      std::min({timeouts.idle, timeouts.header, timeouts.body, timeouts.body_total, timeouts.write});
  std::size_t next = 0;
  for (;;) {
    asio::any_io_executor target = executors.empty() ? asio::any_io_executor(asio::make_strand(acceptor.get_executor()))
                                                     : executors[next++ % executors.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      http_log()->error("Accepting a connection failed: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    set_close_on_exec(socket.native_handle());
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_session(TimedSocket(std::move(socket), check_every), service, timeouts, budget),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       http_log()->error("Connection ended by an error: {}", error.what());
                     } catch (...) {
                     }
                   });
  }
}

// Keeps a timer due within a second on the loop of `executor`, for as long
// as the loop runs. Asio reprograms a loop's timer descriptor (a system call)
// whenever a new timer becomes the earliest one; every read, write and
// request deadline here is longer than this tick, so with it in place arming
// and cancelling them costs no system call.
asio::awaitable<void> keep_earliest_timer(asio::any_io_executor executor) {
  asio::steady_timer tick(executor);
  for (;;) {
    tick.expires_after(std::chrono::milliseconds(500));
    auto [ec] = co_await tick.async_wait(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace

Result<std::uint16_t> start_http_server(asio::io_context& io, const std::string& address, std::uint16_t port,
                                        HttpService service, HttpTimeouts timeouts,
                                        std::vector<asio::any_io_executor> connection_executors) {
  auto describe = [&](const beast::error_code& ec) {
    return Error{address + ":" + std::to_string(port) + ": " + ec.message()};
  };
  beast::error_code ec;
  tcp::endpoint endpoint{asio::ip::make_address(address, ec), port};
  if (ec) return describe(ec);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return describe(ec);
  set_close_on_exec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return describe(ec);
  acceptor.bind(endpoint, ec);
  if (ec) return describe(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return describe(ec);
  std::uint16_t bound = acceptor.local_endpoint().port();
  auto shared = std::make_shared<const HttpService>(std::move(service));
  for (const asio::any_io_executor& executor : connection_executors) {
    asio::co_spawn(executor, keep_earliest_timer(executor), asio::detached);
  }
  asio::co_spawn(io, accept_loop(std::move(acceptor), shared, timeouts, std::move(connection_executors)),
                 asio::detached);
  return bound;
}

}  // namespace quorvex::server
