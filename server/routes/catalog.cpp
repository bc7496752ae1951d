#include "server/routes/catalog.h"

#include "server/routes/catalog_momentum.h"

namespace quorvex::server::routes {

RouteSet catalog_routes() {
  return {
      {"GET", "/api/bsr/momentum", bsr_momentum_route()},
  };
}

}  // namespace quorvex::server::routes
