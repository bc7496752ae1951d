#pragma once
// The router: matching a request against the routes and dispatching it.
//
// A router holds routes (server/routes/route.h) and a fallback (the proxy to
// the script worker) behind them. Patterns are matched against the raw
// request path, segment by segment: a literal segment matches itself byte
// for byte, a ":name" segment matches any non-empty segment and becomes a
// path parameter (percent-decoded; a parameter that is not UTF-8 afterwards
// answers 400 "Invalid URL: ..."). Literal segments win over parameters. A
// path that matches a route but not its method answers 405 with an Allow
// header; a GET route answers HEAD too. Every other path goes to the
// fallback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/routes/route.h"

namespace quorvex::server::routes {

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

// The pattern that best matches the raw `path`, whatever the method (the
// one whose routes match_route chooses between), or nullopt when none does.
// The view points into `router`.
std::optional<std::string_view> best_pattern(const Router& router, std::string_view path);

// Matches `method` and the raw `path` against `router`'s routes.
RouteMatch match_route(const Router& router, std::string_view method, std::string_view path);

// Answers through the matching route, the 405, or the fallback. `router`
// and `state` must outlive the call; the handler gets its own copy of the
// state.
boost::asio::awaitable<Response> dispatch(const Router& router, const AppState& state, Request request);

}  // namespace quorvex::server::routes
