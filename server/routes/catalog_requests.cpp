/*
 * Reads the optional members of the catalog request bodies: an absent `success` counts as success,
 * settling rows "completed", and an absent `watched` counts as a watch.
 */
#include "server/routes/catalog_requests.h"

namespace quorvex::server::routes {

bool reports_success(const CompleteActionPayload& payload) { return payload.success.value_or(true); }

std::string_view completion_status(const CompleteActionPayload& payload) {
  return reports_success(payload) ? "completed" : "failed";
}

bool requests_watch(const WatchlistPatchPayload& payload) { return payload.watched.value_or(true); }

}  // namespace quorvex::server::routes
