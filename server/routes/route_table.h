#pragma once
// The route table: every route the server answers natively, listed once,
// with the column that marks the verified ones for the native-route gate.
// It is the only file that knows every route module; the modules know only
// server/routes/route.h.

#include <cstdint>

#include "server/http/http_types.h"
#include "server/routes/route.h"
#include "server/routes/router.h"

namespace quorvex::server::routes {

// Every native route, in the table's order (which decides the order of the
// methods in a 405's Allow header).
RouteSet all_routes();

// The router of the server: all_routes with `fallback` (and its body limit)
// behind them; an empty `fallback` keeps unavailable_fallback.
Router create_router(Handler fallback, std::uint64_t fallback_body_limit);

}  // namespace quorvex::server::routes
