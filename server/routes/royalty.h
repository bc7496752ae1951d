#pragma once
// The royalty route module.

#include "server/routes/mod.h"

namespace quorvex::server::routes {

// The royalty routes, merged by create_router. Routes are added here as their
// handlers are built.
RouteSet royalty_routes();

}  // namespace quorvex::server::routes
