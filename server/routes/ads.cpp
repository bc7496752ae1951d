#include "server/routes/ads.h"

namespace quorvex::server::routes {

RouteSet ads_routes() { return {}; }

}  // namespace quorvex::server::routes
