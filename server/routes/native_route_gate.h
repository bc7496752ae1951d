#pragma once
// The native-route gate, in front of the router: a request for a verified
// route (Gate::verified in the route table) goes on to the router; every
// other request goes straight to the fallback, the script worker, unless the
// configuration enables all native routes (PLENK_NATIVE_ROUTES=all, read by
// server/config.cpp).

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/routes/router.h"

namespace quorvex::server::routes {

// True when the pattern the router matches `path` with (best_pattern, so
// ":name" segments and literal-before-parameter precedence as the router has
// them) belongs to a verified route, for any method. A path the router would
// forward (one with a trailing "/", for example) is never verified. "" is not.
bool is_verified_native_route(const Router& router, std::string_view path);

// The gate's decision for a request path: true when the request goes on to
// the router, false when it goes straight to the fallback.
bool passes_native_route_gate(const Router& router, std::string_view path, bool all_native_routes);

// The gate in front of the router: the router for gated-through requests,
// the fallback (never the router) for every other one, with the flag of
// `state.config` (no configuration: only verified routes). `router` and
// `state` must outlive the call (the pipeline keeps both); the handler gets
// its own copy of the state.
boost::asio::awaitable<Response> native_route_gate(const Router& router, const AppState& state, Request request);

// The body limit for a request with this head, by where the gate and the
// router send it.
std::uint64_t body_limit_for(const Router& router, const Request& head, bool all_native_routes);

}  // namespace quorvex::server::routes
