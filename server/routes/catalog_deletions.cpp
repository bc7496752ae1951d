// The deletion queue: designs the script worker queued for deletion, listed
// for the browser extension, and the outcomes it reports back.

#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "common/time_util.h"
#include "server/routes/catalog.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/db_store.h"

namespace quorvex::server::routes {

namespace {

// Oldest first, so the extension works through the queue in the order it was filled; rows in any
// other status are left out.
constexpr std::string_view kPendingDeletionsSql =
    "SELECT id, designName, plenkDesignId, status, createdAt\n"
    "FROM PendingAmazonDeletions\n"
    "WHERE status = 'pending'\n"
    "ORDER BY createdAt ASC";

// Bound in order: the outcome status, the completion time, the error (null when the payload has
// none) and the row id.
constexpr std::string_view kCompleteDeletionSql =
    "UPDATE PendingAmazonDeletions\n"
    "SET status = ?1, completedAt = ?2, error = ?3\n"
    "WHERE id = ?4";

// The outcome and its audit line are kept together or not at all.
bool settle_deletion(const db::Connection& connection, const CompleteActionPayload& payload) {
  Result<db::Transaction> transaction = db::Transaction::begin(connection);
  if (!transaction) return false;
  // The status update comes before the audit line; a false return from either step skips the
  // commit.
  if (!db::execute(connection, kCompleteDeletionSql, completion_status(payload), now_rfc3339_utc(), payload.error,
                   payload.id)) {
    return false;
  }
  if (!db::audit(connection, deletion_audit_action(payload))) return false;
  // True only when the commit itself succeeds.
  return transaction->commit().ok();
}

}  // namespace

// For id "d1" with error "timeout" this gives Amazon deletion <status> for design "d1": timeout;
// without an error the colon and text are left off.
std::string deletion_audit_action(const CompleteActionPayload& payload) {
  std::string action = "Amazon deletion ";
  action += completion_status(payload);
  action += " for design \"";
  action += payload.id;
  action += '"';
  if (payload.error) {
    action += ": ";
    action += *payload.error;
  }
  return action;
}

boost::asio::awaitable<Response> deletions_pending_handler(AppState state) {
  auto work = [](db::Connection& connection) -> Response {
    // Column types follow the SELECT order; plenkDesignId alone may be null, and json_or_null
    // writes it as JSON null.
    auto rows = db::query_rows<std::string, std::string, std::optional<std::string>, std::string, std::string>(
        connection, kPendingDeletionsSql);
    if (!rows) return failed_read_response("the pending deletions", rows.error());
    nlohmann::json pending = nlohmann::json::array();
    for (auto& row : *rows) {
      auto& [id, design_name, plenk_design_id, status, created_at] = row;
      pending.push_back({{"createdAt", std::move(created_at)},
                         {"designName", std::move(design_name)},
                         {"id", std::move(id)},
                         {"plenkDesignId", json_or_null(plenk_design_id)},
                         {"status", std::move(status)}});
    }
    // The answer is {"pending":[...]}, an empty array when nothing is pending.
    return json_response(200, to_json_text(nlohmann::json{{"pending", std::move(pending)}}));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> deletions_complete_handler(AppState state, CompleteActionPayload payload) {
  // The payload is captured by copy because the work runs later on a database connection.
  auto work = [payload](db::Connection& connection) {
    // A failure at any step of settling gives the same database error answer.
    if (!settle_deletion(connection, payload)) return database_error_response();
    // "ok" is true whenever the outcome was stored; "success" carries what the payload reported.
    nlohmann::json body = {{"id", payload.id}, {"ok", true}, {"success", reports_success(payload)}};
    return json_response(200, to_json_text(body));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
