#pragma once
// The router and the native-route gate.
//
// A route set is a list of routes, each a method, a path pattern and a
// handler; create_router merges the sets of every route module and puts the
// fallback (the proxy to the script worker) behind them. Patterns are matched
// against the raw request path, segment by segment: a literal segment
// matches itself byte for byte, a ":name" segment matches any non-empty
// segment and becomes a path parameter (percent-decoded; a parameter that is
// not UTF-8 afterwards answers 400 "Invalid URL: ..."). Literal segments win
// over parameters. A path that matches a route but not its method answers
// 405 with an Allow header; a GET route answers HEAD too. Every other path
// goes to the fallback.
//
// In front of the router, parity_gate sends everything but a few verified
// paths straight to the fallback unless PLENK_NATIVE_ROUTES is "all".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::routes {

// Largest body read for a native route: larger bodies are refused by the
// typed body reader with 413 (server/http/request_readers.h).
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Route {
  std::string method;   // "GET", "POST", ...
  std::string pattern;  // e.g. "/api/ads/optimizer/rules/:id"
  Handler handler;
  std::uint64_t body_limit = kDefaultBodyLimit;
};

using RouteSet = std::vector<Route>;

// The fallback used while no proxy is configured: 502 with the proxy's JSON
// shape, saying the script worker is not reachable.
boost::asio::awaitable<Response> unavailable_fallback(AppState state, Request request);

struct Router {
  std::vector<Route> routes;
  // Answers requests no route matches.
  Handler fallback = unavailable_fallback;
  // Body limit of requests that go to the fallback.
  std::uint64_t fallback_body_limit = kDefaultBodyLimit;
};

// Appends `set` to `router`'s routes.
void merge(Router& router, RouteSet set);

// How a request meets the router.
struct RouteMatch {
  enum class Kind { route, method_not_allowed, none } kind = Kind::none;
  const Route* route = nullptr;  // for Kind::route
  // Decoded parameters of the matched route, or the "Invalid URL: ..." text.
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> invalid_param;
  std::string allow;  // for Kind::method_not_allowed: "GET,HEAD", "POST", ...
};

// Matches `method` and the raw `path` against `router`'s routes.
RouteMatch match_route(const Router& router, std::string_view method, std::string_view path);

// Answers through the matching route, the 405, or the fallback. `router`
// and `state` must outlive the call; the handler gets its own copy of the
// state.
boost::asio::awaitable<Response> dispatch(const Router& router, const AppState& state, Request request);

// The router of the server: health_routes, sales_routes, mobile_routes,
// catalog_routes, ads_routes and royalty_routes in this order, with
// `fallback` (and its body limit) behind them; an empty `fallback` keeps
// unavailable_fallback.
Router create_router(Handler fallback, std::uint64_t fallback_body_limit);

// ---- The native-route gate ----

// True when `path`, with every trailing "/" removed, is one of the 15
// verified native paths (exact bytes). "" and "/" are not.
bool is_verified_native_route(std::string_view path);

// The rule for PLENK_NATIVE_ROUTES's value (nullptr when unset): true when
// it is valid UTF-8 and, trimmed of white space, "all" in any ASCII case.
bool native_routes_flag(const char* value);

// True when PLENK_NATIVE_ROUTES, trimmed of white space, is "all" in any
// ASCII letter case. Read once per process; later changes have no effect.
bool all_native_routes_enabled();

// The gate's decision for a request path: true when the request goes on to
// the router, false when it goes straight to the fallback.
bool passes_parity_gate(std::string_view path);

// The gate in front of the router: the router for gated-through requests,
// the fallback (never the router) for every other one. `router` and `state`
// must outlive the call (the pipeline keeps both); the handler gets its own
// copy of the state.
boost::asio::awaitable<Response> parity_gate(const Router& router, const AppState& state, Request request);

// The body limit for a request with this head, by where the gate and the
// router send it.
std::uint64_t body_limit_for(const Router& router, const Request& head);

}  // namespace quorvex::server::routes
