#include "server/routes/proxy.h"

#include <array>
#include <chrono>
#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_writer.h"
#include "common/logging.h"
#include "common/wakeup.h"
#include "server/http/http_client.h"
#include "server/worker/supervisor.h"

namespace quorvex::server {

namespace asio = boost::asio;

namespace {

// Log lines of this module carry its target.
const std::shared_ptr<const logging::Logger>& log() {
  static const auto logger = logging::logger("quorvex_server::routes::proxy");
  return logger;
}

constexpr std::uint64_t kSupervisorBudgetMs = 12000;
constexpr std::array<unsigned, 3> kRetryDelaysMs = {400, 800, 1500};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (header_name_equals(name, candidate)) return true;
  }
  return false;
}

HeaderList forwarded_request_headers(HeaderList headers) {
  std::erase_if(headers, [](const auto& field) {
    return is_one_of(field.first, {"connection", "keep-alive", "transfer-encoding", "upgrade"}) ||
           !is_header_value(field.second);
  });
  return headers;
}

HeaderList relayed_response_headers(HeaderList headers) {
  std::erase_if(headers, [](const auto& field) {
    return is_one_of(field.first, {"connection", "transfer-encoding"}) || !is_header_value(field.second);
  });
  return headers;
}

// Query strings can carry sign-in codes: log lines show the path only.
std::string redact_query(std::string text, const std::string& url) {
  const auto mark = url.find('?');
  if (mark == std::string::npos) return text;
  const std::string shown = url.substr(0, mark) + "?[redacted]";
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

asio::awaitable<void> pause_ms(unsigned ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The piece a read of the relayed body gives: its bytes, its end, or the
// answer cut short with the reason the worker's answer broke off.
BodyPiece relayed_piece(Result<std::optional<std::string>> piece, const OutgoingBodyReader& reader) {
  if (!piece) return failed_piece("the script worker's answer broke off: " + piece.error().message);
  if (!piece.value()) return BodyPiece{BodyPiece::Kind::end, {}};
  return BodyPiece{BodyPiece::Kind::data, std::move(*piece.value()), body_complete(reader)};
}

// The next piece of a relayed body. A plain coroutine holding its own
// handle: a coroutine lambda would read its capture from the closure, which
// the listener may move or drop while the read is suspended.
asio::awaitable<BodyPiece> next_relayed_piece(std::shared_ptr<OutgoingBodyReader> reader) {
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  auto pending = read_body_piece(reader);
  auto piece = co_await std::move(pending);
  co_return relayed_piece(std::move(piece), *reader);
}

// The relayed piece already received, if any (see StreamingBody::ready).
std::optional<BodyPiece> ready_relayed_piece(const std::shared_ptr<OutgoingBodyReader>& reader) {
  auto piece = read_buffered_body_piece(*reader);
  if (!piece) return std::nullopt;
  return relayed_piece(std::move(*piece), *reader);
}

Response relay(OutgoingResponse upstream) {
  Response response;
  response.status = upstream.status;
  response.headers = relayed_response_headers(std::move(upstream.headers));
  response.body = StreamingBody{[reader = upstream.body]() { return next_relayed_piece(reader); },
                                [reader = upstream.body]() { return ready_relayed_piece(reader); }};
  return response;
}

Response unavailable(const std::string& details) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("details");
  writer.string(details);
  writer.key("error");
  writer.string("Companion Node backend is unavailable.");
  writer.end_object();
  return json_response(502, writer.take());
}

asio::awaitable<Response> forward(AppState state, Request request) {
  if (request.body_error) {
    log()->error("{}", "Failed to read request body for proxy: " + *request.body_error);
    co_return plain_response(400, "Failed to read request body: " + *request.body_error);
  }

  OutgoingRequest outgoing;
  outgoing.method = std::move(request.method);
  outgoing.port = state.config->node_port;
  outgoing.target = request.path.empty() ? std::string("/") : std::move(request.path);
  if (request.query) {
    outgoing.target += '?';
    outgoing.target += *request.query;
  }
  outgoing.headers = forwarded_request_headers(std::move(request.headers));
  outgoing.body = std::make_shared<const std::string>(std::move(request.body));
  // Only log lines name the address.
  const auto url = [&] { return outgoing_url(outgoing.port, outgoing.target); };
  const bool idempotent = outgoing.method == "GET" || outgoing.method == "HEAD" || outgoing.method == "OPTIONS";

  auto attempt = [&]() { return send_request(state.http, outgoing); };
  OutgoingResult result = co_await attempt();

  if (auto* failure = std::get_if<OutgoingFailure>(&result)) {
    // Only a request the worker cannot have received may go again, unless
    // sending it twice is harmless.
    const bool resend = failure->connect || idempotent;
    log()->warn("{}", "Proxy: transport error to Node worker (" + redact_query(failure->text, url()) +
                                  "), triggering supervisor\u2026");
    if (state.supervisor) co_await state.supervisor->ensure_running(kSupervisorBudgetMs);
    if (resend) result = co_await attempt();
  }

  for (unsigned delay : kRetryDelaysMs) {
    const auto* failure = std::get_if<OutgoingFailure>(&result);
    if (failure == nullptr) break;
    if (!(failure->connect || (failure->timeout && idempotent))) break;
    log()->warn("{}", "Proxy: attempt failed (" + redact_query(failure->text, url()) + "), retrying in " +
                                  std::to_string(delay) + "ms\u2026");
    co_await pause_ms(delay);
    result = co_await attempt();
  }

  if (auto* failure = std::get_if<OutgoingFailure>(&result)) {
    log()->error("{}",
              "Proxy error connecting to Node.js backend (after retries): " + redact_query(failure->text, url()));
    co_return unavailable(failure->text);
  }

  auto& upstream = std::get<OutgoingResponse>(result);
  if (upstream.status < 100 || upstream.status > 999) {
    log()->error("{}", "Failed to build proxy response: invalid status code " +
                                   std::to_string(upstream.status));
    co_return plain_response(500, "Internal proxy response error");
  }
  co_return relay(std::move(upstream));
}

}  // namespace

asio::awaitable<Response> fallback_proxy_handler(AppState state, Request request) {
  try {
    asio::awaitable<Response> forwarding = forward(std::move(state), std::move(request));
    co_return co_await std::move(forwarding);
  } catch (const std::exception& e) {
    if (ended_by_cancellation(e)) throw;  // the client went away: nobody to answer
    log()->error("{}", std::string("Failed to build proxy response: ") + e.what());
  }
  co_return plain_response(500, "Internal proxy response error");
}

}  // namespace quorvex::server
