#include "server/routes/catalog.h"

namespace quorvex::server::routes {

RouteSet catalog_routes() { return {}; }

}  // namespace quorvex::server::routes
