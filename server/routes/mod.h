#pragma once
// The route table: native routes by method and path, and the fallback that
// answers every path no route registers.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http_types.h"

namespace quorvex::server::routes {

// Largest body read for a native route (the typed JSON body readers refuse
// more with 413).
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // exact path, e.g. "/api/health"
  Handler handler;
  std::uint64_t body_limit = kDefaultBodyLimit;
};

struct Router {
  std::vector<Route> routes;
  // Answers requests no route matches; the fallback proxy sets its own
  // handler and body limit here.
  Handler fallback;
  std::uint64_t fallback_body_limit = kDefaultBodyLimit;
};

// The route for `method` and `path`, or null when none is registered.
const Route* find_route(const Router& router, std::string_view method, std::string_view path);

// The body limit for a request with this head: its route's, else the fallback's.
std::uint64_t body_limit_for(const Router& router, const Request& head);

// Runs the matching route's handler, or the fallback.
boost::asio::awaitable<Response> dispatch(const Router& router, AppState state, Request request);

// The fallback used while no proxy is configured: 502 with the proxy's
// JSON shape, saying the script worker is not reachable.
boost::asio::awaitable<Response> unavailable_fallback(AppState state, Request request);

}  // namespace quorvex::server::routes
