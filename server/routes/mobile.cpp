#include "server/routes/mobile.h"

namespace quorvex::server::routes {

RouteSet mobile_routes() { return {}; }

}  // namespace quorvex::server::routes
