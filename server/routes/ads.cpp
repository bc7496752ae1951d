#include "server/routes/ads.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "common/unicode.h"
#include "server/routes/ads_optimizer.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_store.h"

namespace quorvex::server::routes {

namespace {

constexpr std::int64_t kDashboardDays = 30;
constexpr std::int64_t kExplorerDays = 7;

// summaryOnly counts as set only as the exact text "1" or "true".
bool summary_requested(const std::optional<std::string>& summary_only) {
  return summary_only && (*summary_only == "1" || *summary_only == "true");
}

// The explorer's answer when no profile is named and none is active.
nlohmann::json empty_explorer_answer(Instant now) {
  return {
      {"adGroups", nlohmann::json::array()},
      {"campaigns", nlohmann::json::array()},
      {"currency", "USD"},
      {"dailyMetrics", nlohmann::json::array()},
      {"lastUpdated", last_updated_text(now)},
      {"marketplace", "US"},
      {"profileId", ""},
      {"profileName", "No Active Ads Profile"},
      {"totals",
       {{"acos", nullptr},
        {"clicks", 0},
        {"cpc", 0.0},
        {"ctr", 0.0},
        {"currency", "USD"},
        {"grossRoyalties", 0.0},
        {"impressions", 0},
        {"netRoyalty", 0.0},
        {"orders", 0},
        {"roas", 0.0},
        {"sales", 0.0},
        {"spend", 0.0}}},
  };
}

Response report_response(const nlohmann::json& report) { return json_response(200, to_json_text(report)); }

}  // namespace

boost::asio::awaitable<Response> dashboard_ads_handler(AppState state, AdsDashboardQuery query) {
  auto work = [query = std::move(query)](db::Connection& connection) -> Response {
    std::optional<std::string> profile_id;
    if (query.profileId) {
      std::string_view trimmed = trim_white_space(*query.profileId);
      if (!trimmed.empty()) profile_id = std::string(trimmed);
    }
    if (!profile_id) {
      Result<std::optional<std::string>> active = db::active_profile_id(connection);
      if (!active) return failed_read_response("the ads dashboard's profile", active.error());
      profile_id = std::move(*active);
    }
    if (!profile_id) return json_error(404, "No active advertiser profile found");

    Result<std::optional<nlohmann::json>> report = compute_ads_metrics(
        connection, *profile_id, query.days.value_or(kDashboardDays), query.startDate,
        query.endDate, summary_requested(query.summaryOnly), std::chrono::system_clock::now());
    if (!report) return failed_read_response("the ads dashboard", report.error());
    if (!*report) return json_error(404, "Requested advertiser profile is not authorized.");
    return report_response(**report);
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> mobile_ads_explorer_handler(AppState state, AdsDashboardQuery query) {
  auto work = [query = std::move(query)](db::Connection& connection) -> Response {
    const Instant now = std::chrono::system_clock::now();
    std::optional<std::string> profile_id;
    if (query.profileId && !trim_white_space(*query.profileId).empty()) profile_id = query.profileId;
    if (!profile_id) {
      Result<std::optional<std::string>> active = db::active_profile_id(connection);
      if (!active) return failed_read_response("the ads explorer's profile", active.error());
      profile_id = std::move(*active);
    }
    if (!profile_id) return report_response(empty_explorer_answer(now));

    Result<std::optional<nlohmann::json>> report =
        compute_ads_metrics(connection, *profile_id, query.days.value_or(kExplorerDays),
                            query.startDate, query.endDate, false, now);
    if (!report) return failed_read_response("the ads explorer", report.error());
    if (!*report) return json_error(404, "Ads profile not found");
    return report_response(**report);
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
