/*
 * Renders a CoreError as its status, then ", " and the reason when present.
 */
#include "core/error.h"

namespace quorvex::core {

std::string display(const CoreError& error) {
  if (error.reason.empty()) return error.status;
  return error.status + ", " + error.reason;
}

}  // namespace quorvex::core
