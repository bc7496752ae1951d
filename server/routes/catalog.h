#pragma once
// The catalog route module.

#include "server/routes/mod.h"

namespace quorvex::server::routes {

// The catalog routes, merged by create_router. Routes are added here as their
// handlers are built.
RouteSet catalog_routes();

}  // namespace quorvex::server::routes
