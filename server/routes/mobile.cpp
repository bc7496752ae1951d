#include "server/routes/mobile.h"

#include <string>
#include <utility>

#include "common/json_writer.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "server/store/db.h"
#include "server/store/db_store.h"
#include "server/routes/health.h"
#include "server/routes/route.h"

namespace quorvex::server::routes {

namespace {

constexpr std::string_view kStatusError = "Failed to retrieve mobile status.";
constexpr std::string_view kSyncError = "Failed to record mobile sync";

}  // namespace

boost::asio::awaitable<Response> mobile_status_handler(AppState state) {
  auto work = [](db::Connection& connection) { return db::get_profiles(connection); };
  Result<Result<std::vector<db::ProfileRow>>> read = co_await db::run(state.db, std::move(work));
  if (!read) co_return json_error(500, kStatusError);
  Result<std::vector<db::ProfileRow>>& profiles = read.value();
  if (!profiles) co_return failed_read_response("the profiles", profiles.error(), json_error(500, kStatusError));

  std::optional<db::ProfileRow> first;
  if (!profiles->empty()) first = profiles->front();
  nlohmann::json body = {
      {"activeProfile", db::profile_row_to_json(first)},
      {"mode", state.config->mode},
      {"profilesCount", profiles->size()},
      {"server", "Quorvex Cloud & Autonomous Mobile API"},
      {"status", "online"},
      {"timestamp", now_rfc3339_utc()},
      {"uptime", uptime_seconds()},
  };
  co_return json_response(200, to_json_text(body));
}

boost::asio::awaitable<Response> mobile_sync_handler(AppState state, MobileSyncPayload payload) {
  auto work = [payload = std::move(payload)](db::Connection& connection) -> Response {
    if (!payload.salesData) return json_error(400, "Missing salesData in sync payload");

    JsonWriter snapshot;
    snapshot.begin_object();
    snapshot.key("salesData");
    snapshot.json(*payload.salesData);
    snapshot.key("source");
    snapshot.string_or_null(payload.source);
    snapshot.key("syncedAt");
    snapshot.string(payload.timestamp ? *payload.timestamp : now_rfc3339_utc());
    snapshot.end_object();

    Result<std::int64_t> written =
        db::set_preference(connection, kMobileSnapshotPreference, snapshot.text());
    if (!written) {
      logging::logger("quorvex_server::routes::mobile")
          ->error("Failed to record mobile sync: {}", written.error().message);
      return json_error(500, kSyncError);
    }
    nlohmann::json body = {{"message", "Sales snapshot synced successfully"}, {"success", true}};
    return json_response(200, to_json_text(body));
  };
  Result<Response> answer = co_await db::run(state.db, std::move(work));
  if (!answer) co_return json_error(500, kSyncError);
  co_return std::move(answer).value();
}

}  // namespace quorvex::server::routes
