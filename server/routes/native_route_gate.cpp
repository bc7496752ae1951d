#include "server/routes/native_route_gate.h"

#include <optional>
#include <string_view>
#include <utility>

namespace quorvex::server::routes {

bool is_verified_native_route(const Router& router, std::string_view path) {
  // The gate decides with the router's own matcher, so the two cannot
  // disagree on which route a path reaches.
  if (path.empty()) return false;
  const std::optional<std::string_view> pattern = best_pattern(router, path);
  if (!pattern) return false;
  for (const Route& route : router.routes) {
    if (route.pattern == *pattern && route.gate == Gate::verified) return true;
  }
  return false;
}

bool passes_native_route_gate(const Router& router, std::string_view path, bool all_native_routes) {
  return all_native_routes || is_verified_native_route(router, path.empty() ? "/" : path);
}

boost::asio::awaitable<Response> native_route_gate(const Router& router, const AppState& state, Request request) {
  const bool all_native_routes = state.config && state.config->all_native_routes;
  if (passes_native_route_gate(router, request.path, all_native_routes)) {
    co_return co_await dispatch(router, state, std::move(request));
  }
  co_return co_await router.fallback(state, std::move(request));
}

std::uint64_t body_limit_for(const Router& router, const Request& head, bool all_native_routes) {
  if (!passes_native_route_gate(router, head.path, all_native_routes)) return router.fallback_body_limit;
  RouteMatch match = match_route(router, head.method, head.path);
  if (match.kind == RouteMatch::Kind::route) return match.route->body_limit;
  if (match.kind == RouteMatch::Kind::method_not_allowed) return kDefaultBodyLimit;
  return router.fallback_body_limit;
}

}  // namespace quorvex::server::routes
