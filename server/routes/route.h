#pragma once
// What a route module offers the route table: the Route record, and the
// adapters that turn a typed handler into a Handler. An adapter reads what
// the handler takes (the JSON body, the query string, path parameters) with
// the readers of server/http/request_readers.h and answers their refusal
// itself, so a refused request never reaches the handler.
//
// Route modules include this header and never the table that lists them
// (route_table.h); the table names each module's typed handlers through
// these adapters.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/http/request_readers.h"
#include "server/store/db.h"

namespace quorvex::server::routes {

// Largest body read for a native route: larger bodies are refused by the
// typed body reader with 413 (server/http/request_readers.h).
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

// The route table's column for the native-route gate: a verified route is
// answered natively whatever the configuration says; every other route only
// when all native routes are enabled (server/routes/native_route_gate.h).
enum class Gate { verified, all_only };

struct Route {
  std::string method;   // "GET", "POST", ...
  std::string pattern;  // e.g. "/api/ads/optimizer/rules/:id"
  Handler handler;
  Gate gate = Gate::all_only;
  std::uint64_t body_limit = kDefaultBodyLimit;
};

using RouteSet = std::vector<Route>;

// ---- Adapters from typed handlers to Handler ----
//
// Each takes the handler as a template argument, so that the table lists a
// route as `{"GET", "/api/x", with_query<x_handler>()}` and the compiler
// checks that the handler takes what the adapter reads.

namespace adapter_detail {

template <class Function>
struct Signature;

template <class... Arguments>
struct Signature<boost::asio::awaitable<Response> (*)(AppState, Arguments...)> {
  static constexpr std::size_t count = sizeof...(Arguments);
  using Tuple = std::tuple<Arguments...>;
  // The last argument: the typed body or query.
  using Last = std::tuple_element_t<count - 1, Tuple>;
};

// The first `sizeof...(Index)` path parameters of `request`, in the order of
// the pattern, as strings.
template <std::size_t>
using AsString = std::string;

template <std::size_t... Index>
std::tuple<AsString<Index>...> path_strings(const Request& request, std::index_sequence<Index...>) {
  return {(Index < request.path_params.size() ? request.path_params[Index].second : std::string())...};
}

}  // namespace adapter_detail

// A handler that takes only the state: `handler(AppState)`. No coroutine of
// its own: the handler's coroutine is the answer (liveness is polled often).
template <auto handler>
Handler state_only() {
  return [](AppState state, Request) { return handler(std::move(state)); };
}

// A handler that takes the query string read as its last argument's type:
// `handler(AppState, Query)`.
template <auto handler>
Handler with_query() {
  using Query = typename adapter_detail::Signature<decltype(handler)>::Last;
  return [](AppState state, Request request) -> boost::asio::awaitable<Response> {
    Result<Query, Response> query = read_query_params<Query>(request);
    if (!query) co_return std::move(query).take_error();
    co_return co_await handler(std::move(state), std::move(query).value());
  };
}

// A handler that takes the JSON body read as its last argument's type,
// after the route's path parameters as strings in the pattern's order:
// `handler(AppState, Body)` or `handler(AppState, std::string, ..., Body)`.
// The body is read first; its refusal is the answer.
template <auto handler>
Handler with_json_body() {
  using Traits = adapter_detail::Signature<decltype(handler)>;
  using Body = typename Traits::Last;
  return [](AppState state, Request request) -> boost::asio::awaitable<Response> {
    Result<Body, Response> body = read_json_body<Body>(request);
    if (!body) co_return std::move(body).take_error();
    auto arguments = std::tuple_cat(
        std::make_tuple(std::move(state)),
        adapter_detail::path_strings(request, std::make_index_sequence<Traits::count - 1>()),
        std::make_tuple(std::move(body).value()));
    boost::asio::awaitable<Response> answer = std::apply(handler, std::move(arguments));
    co_return co_await std::move(answer);
  };
}

// A handler that takes the route's path parameters as strings in the
// pattern's order: `handler(AppState, std::string, ...)`.
template <auto handler>
Handler with_path_params() {
  using Traits = adapter_detail::Signature<decltype(handler)>;
  return [](AppState state, Request request) {
    return std::apply(handler, std::tuple_cat(std::make_tuple(std::move(state)),
                                              adapter_detail::path_strings(
                                                  request, std::make_index_sequence<Traits::count>())));
  };
}

// A handler that takes the path parameter "id" read as a signed 64-bit
// integer: `handler(AppState, std::int64_t)`.
template <auto handler>
Handler with_path_id() {
  return [](AppState state, Request request) -> boost::asio::awaitable<Response> {
    Result<std::int64_t, Response> id = read_path_i64(request, "id");
    if (!id) co_return std::move(id).take_error();
    co_return co_await handler(std::move(state), id.value());
  };
}

// ---- Running a handler's work on the database ----

// The answer of a route whose read of many rows failed part-way or could not
// start for a reason of the database (server/store/db_rows.h): `failure`,
// what the route answers when its statement cannot run (the common
// 500 {"error":"Database error"} unless the route has its own), never the
// rows read before the failure. Logs `what` was being read and the reason
// once, as an error of the target quorvex_server::routes.
Response failed_read_response(std::string_view what, const Error& reason,
                              Response failure = database_error_response());

// Only the log line of failed_read_response, for a read whose failure is
// answered to several requests.
void log_failed_read(std::string_view what, const Error& reason);

// The answer `work(connection)` gives on a pooled connection (db::run), or
// 500 {"error":"Database error"} when no connection can be had in time.
// `work` returns the Response; a failure it meets on the connection is its
// own to answer. Name the lambda before the co_await:
//   auto work = [](db::Connection& connection) { ... return response; };
//   co_return co_await answer_on_connection(std::move(state), std::move(work));
template <class Work>
boost::asio::awaitable<Response> answer_on_connection(AppState state, Work work) {
  Result<Response> answer = co_await db::run(state.db, std::move(work));
  if (!answer) co_return database_error_response();
  co_return std::move(answer).value();
}

// Keeps `turn` until `response` has been sent or dropped: a streamed body's
// pieces are computed as it is sent, so they belong to the same turn. A body
// made apart from its sending (server/http/answer_spool.h) keeps it only
// until it is made.
inline void hold_while_sending(Response& response, Slot turn) {
  auto* stream = std::get_if<StreamingBody>(&response.body);
  if (!stream) return;  // a whole answer is done: the turn ends here
  if (stream->hold_until_made) {
    stream->hold_until_made(std::make_shared<Slot>(std::move(turn)));
    return;
  }
  auto held = std::make_shared<Slot>(std::move(turn));
  stream->next = [next = std::move(stream->next), held] { return next(); };
}

// As answer_on_connection, for heavy work (server/store/db.h): waits for a
// turn on the heavy lane as a suspended coroutine, without a deadline, and
// holds it until the answer has been sent; the acquire timeout counts from
// the turn. A read (HeavyWork::read) leaves the queue when its client's side
// ends before its turn (db::heavy_read_turn); a write never does.
enum class HeavyWork { read, write };
template <class Work>
boost::asio::awaitable<Response> answer_in_heavy_turn(AppState state, HeavyWork kind, Work work) {
  Slot turn;
  if (kind == HeavyWork::read) {
    turn = co_await db::heavy_read_turn(state.db);
  } else {
    turn = co_await db::heavy_turn(state.db);
  }
  Response response = co_await answer_on_connection(std::move(state), std::move(work));
  hold_while_sending(response, std::move(turn));
  co_return response;
}

}  // namespace quorvex::server::routes
