#pragma once
// The ads route module.

#include "server/routes/mod.h"

namespace quorvex::server::routes {

// The ads routes, merged by create_router. Routes are added here as their
// handlers are built.
RouteSet ads_routes();

}  // namespace quorvex::server::routes
