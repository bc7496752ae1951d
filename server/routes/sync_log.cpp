#include "server/routes/sync_log.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/json_writer.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

constexpr std::string_view kSyncJobsSql =
    "SELECT id, connectionId, profileId, resource, status, startedAt, completedAt, createdAt, errorCount\n"
    "             FROM SyncJob ORDER BY createdAt DESC LIMIT 100";

constexpr std::string_view kSyncErrorsSql =
    "SELECT id, jobId, category, message, createdAt FROM SyncError ORDER BY createdAt DESC LIMIT 100";

constexpr std::string_view kAuditsSql =
    "SELECT id, action, createdAt FROM Audit ORDER BY createdAt DESC LIMIT 100";

using OptionalText = std::optional<std::string>;

nlohmann::json text_or_null(OptionalText text) {
  return text ? nlohmann::json(std::move(*text)) : nlohmann::json(nullptr);
}

// Every readable row of a prepared statement, turned into a JSON object by
// `to_json`; unreadable rows are skipped. An error when a step fails.
template <class... Columns, class ToJson>
Result<nlohmann::json> read_list(const db::Connection& connection, db::Statement& statement, ToJson to_json) {
  nlohmann::json list = nlohmann::json::array();
  Status read = db::for_each_row<Columns...>(connection, statement, [&](std::tuple<Columns...>&& row) {
    list.push_back(std::apply(to_json, std::move(row)));
  });
  if (!read) return std::move(read).take_error();
  return list;
}

nlohmann::json job_entry(std::string id, std::string connection_id, std::string profile_id,
                         std::string resource, std::string status, OptionalText started_at,
                         OptionalText completed_at, std::string created_at, std::int64_t error_count) {
  return {{"completedAt", text_or_null(std::move(completed_at))},
          {"connectionId", std::move(connection_id)},
          {"createdAt", std::move(created_at)},
          {"errorCount", error_count},
          {"id", std::move(id)},
          {"profileId", std::move(profile_id)},
          {"resource", std::move(resource)},
          {"startedAt", text_or_null(std::move(started_at))},
          {"status", std::move(status)}};
}

nlohmann::json error_entry(std::string id, OptionalText job_id, std::string category,
                           std::string message, std::string created_at) {
  return {{"category", std::move(category)},
          {"createdAt", std::move(created_at)},
          {"id", std::move(id)},
          {"jobId", text_or_null(std::move(job_id))},
          {"message", std::move(message)}};
}

nlohmann::json audit_entry(std::string id, std::string action, std::string created_at) {
  return {{"action", std::move(action)}, {"createdAt", std::move(created_at)}, {"id", std::move(id)}};
}

}  // namespace

Result<nlohmann::json, Response> read_sync_logs(const db::Connection& connection) {
  const auto query_error = [] { return json_error(500, "Query error"); };
  const auto failed = [&](Error reason) { return failed_read_response("the sync log", reason, query_error()); };

  Result<db::Statement> jobs_statement = db::Statement::prepare(connection, kSyncJobsSql);
  if (!jobs_statement) return query_error();
  Result<nlohmann::json> jobs =
      read_list<std::string, std::string, std::string, std::string, std::string, OptionalText,
                OptionalText, std::string, std::int64_t>(connection, *jobs_statement, job_entry);
  if (!jobs) return failed(std::move(jobs).take_error());

  Result<db::Statement> errors_statement = db::Statement::prepare(connection, kSyncErrorsSql);
  if (!errors_statement) return query_error();
  Result<nlohmann::json> errors = read_list<std::string, OptionalText, std::string, std::string, std::string>(
      connection, *errors_statement, error_entry);
  if (!errors) return failed(std::move(errors).take_error());

  Result<db::Statement> audits_statement = db::Statement::prepare(connection, kAuditsSql);
  if (!audits_statement) return query_error();
  Result<nlohmann::json> audits = read_list<std::string, std::string, std::string>(
      connection, *audits_statement, audit_entry);
  if (!audits) return failed(std::move(audits).take_error());

  return nlohmann::json{{"audits", std::move(*audits)}, {"errors", std::move(*errors)}, {"jobs", std::move(*jobs)}};
}

boost::asio::awaitable<Response> sync_logs_handler(AppState state) {
  auto work = [](db::Connection& connection) {
    Result<nlohmann::json, Response> logs = read_sync_logs(connection);
    if (!logs) return std::move(logs).take_error();
    return json_response(200, to_json_text(logs.value()));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
