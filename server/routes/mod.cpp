#include "server/routes/mod.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace quorvex::server::routes {

const Route* find_route(const Router& router, std::string_view method, std::string_view path) {
  for (const Route& route : router.routes) {
    if (route.path == path && route.method == method) return &route;
  }
  return nullptr;
}

std::uint64_t body_limit_for(const Router& router, const Request& head) {
  if (const Route* route = find_route(router, head.method, head.path)) return route->body_limit;
  return router.fallback_body_limit;
}

boost::asio::awaitable<Response> dispatch(const Router& router, AppState state, Request request) {
  if (const Route* route = find_route(router, request.method, request.path)) {
    co_return co_await route->handler(std::move(state), std::move(request));
  }
  co_return co_await router.fallback(std::move(state), std::move(request));
}

boost::asio::awaitable<Response> unavailable_fallback(AppState, Request) {
  nlohmann::json body = {{"details", "the script worker proxy is not configured"},
                         {"error", "Companion Node backend is unavailable."}};
  co_return json_response(502, to_json_text(body));
}

}  // namespace quorvex::server::routes
