#include "server/routes/sales.h"

namespace quorvex::server::routes {

RouteSet sales_routes() { return {}; }

}  // namespace quorvex::server::routes
