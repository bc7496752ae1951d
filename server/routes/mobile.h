#pragma once
// The mobile route module.

#include "server/routes/mod.h"

namespace quorvex::server::routes {

// The mobile routes, merged by create_router. Routes are added here as their
// handlers are built.
RouteSet mobile_routes();

}  // namespace quorvex::server::routes
