#pragma once
// The sales route module.

#include "server/routes/mod.h"

namespace quorvex::server::routes {

// The sales routes, merged by create_router. Routes are added here as their
// handlers are built.
RouteSet sales_routes();

}  // namespace quorvex::server::routes
