#include "server/routes/route.h"

#include "common/logging.h"

namespace quorvex::server::routes {

void log_failed_read(std::string_view what, const Error& reason) {
  logging::logger("quorvex_server::routes")->error("Reading {} failed: {}", what, reason.message);
}

Response failed_read_response(std::string_view what, const Error& reason, Response failure) {
  log_failed_read(what, reason);
  return failure;
}

}  // namespace quorvex::server::routes
