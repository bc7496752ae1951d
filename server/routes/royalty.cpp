#include "server/routes/royalty.h"

namespace quorvex::server::routes {

RouteSet royalty_routes() { return {}; }

}  // namespace quorvex::server::routes
