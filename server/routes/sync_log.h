#pragma once
// The sync log of the dashboard: the newest advertising-data sync jobs, the
// errors they recorded and the audit trail. The native-route gate answers
// it here only when every route is native, else the script worker answers
// it.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::db {
class Connection;
}

namespace quorvex::server::routes {

// {audits, errors, jobs}: the newest 100 rows of Audit, SyncError and SyncJob
// by createdAt text, newest first, values as stored. A row that cannot be
// read (a NULL or number where text is required, a non-integer errorCount)
// is left out without making room for another. Fails with the answer
// 500 {"error":"Query error"} when any of the three statements cannot be
// prepared, and with the same answer, its reason logged, when a step fails
// part-way: no partial lists are answered.
Result<nlohmann::json, Response> read_sync_logs(const db::Connection& connection);

// GET /api/sync/logs: 200 with read_sync_logs; its 500 {"error":"Query error"}
// when a statement cannot be prepared or run; 500 {"error":"Database error"}
// when no pooled connection can be had.
boost::asio::awaitable<Response> sync_logs_handler(AppState state);

}  // namespace quorvex::server::routes
