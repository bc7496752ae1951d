#pragma once
// The ads route module: the advertising report of one advertiser profile
// (compute_ads_metrics) as the web dashboard and the mobile ads explorer ask
// for it, and the optimizer's rules, action log and pending proposals
// (server/routes/ads_optimizer.h). Calendar days are counted in UTC.
//
// The report reads Profile, Metric and Entity, which only the script worker
// writes. Its zero-denominator and rounding rules are its own: the overall
// ads performance of the royalty routes follows other ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <date/date.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/result.h"
#include "common/time_util.h"
#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::db {
class Connection;
}

namespace quorvex::server::routes {

// The query of the dashboard and the explorer. Keys are matched exactly;
// other keys are ignored; a key given twice, or a `days` that is not a
// signed 64-bit decimal integer, makes the query unreadable (400). A key
// with an empty value gives an empty text. `summaryOnly` arrives as text.
struct AdsDashboardQuery {
  std::optional<std::string> profileId;
  std::optional<std::int64_t> days;
  std::optional<std::string> startDate;
  std::optional<std::string> endDate;
  std::optional<std::string> summaryOnly;
};

constexpr auto describe_json(JsonTag<AdsDashboardQuery>) {
  return json_record("AdsDashboardQuery", json_field("profileId", &AdsDashboardQuery::profileId),
                     json_field("days", &AdsDashboardQuery::days),
                     json_field("startDate", &AdsDashboardQuery::startDate),
                     json_field("endDate", &AdsDashboardQuery::endDate),
                     json_field("summaryOnly", &AdsDashboardQuery::summaryOnly));
}

// The days a report covers, as the two texts compared with Metric.date
// (both ends included).
struct AdsWindow {
  std::string from;
  std::string to;
};

// The window for `today` (a UTC date): `start_date` and `end_date` as given
// when both are present (unchecked, an empty text counts); otherwise today
// for `days` 1, yesterday for `days` 2, else today less `days` days up to
// today (0 gives today alone, a negative count a window that matches
// nothing). Today less `days` saturates at the first day of year -32767
// and the last of year 32767, so no count can overflow the arithmetic.
AdsWindow ads_window(date::sys_days today, std::int64_t days,
                     const std::optional<std::string>& start_date,
                     const std::optional<std::string>& end_date);

// The report on profile `profile_id` over the window of ads_window (today
// taken from `now`). Full form: adGroups and dailyMetrics (empty), the
// campaigns that have metric rows in the window (sorted by spend, greatest
// first), currency, lastUpdated ("%H:%M" of `now` in UTC), marketplace,
// profileId, profileName and totals. Summary form: currency, marketplace,
// profileId, profileName and totals only; the campaign statements do not
// run. No report (nullopt) when the Profile row cannot be read (no such
// profile, a statement that cannot run for a reason of its own or an
// unreadable column); totals that cannot be read give zeros and campaign or
// entity statements that cannot be prepared no campaigns. An error (the
// reason) when any read fails for a reason of the database
// (server/store/db_rows.h): neither zeros nor a report missing some
// campaigns is given in its place. Blocks; runs its statements one
// after another on `connection`, outside any transaction.
Result<std::optional<nlohmann::json>> compute_ads_metrics(const db::Connection& connection,
                                           std::string_view profile_id, std::int64_t days,
                                           const std::optional<std::string>& start_date,
                                           const std::optional<std::string>& end_date,
                                           bool summary_only, Instant now);

// The current UTC time of day as "%H:%M", the reports' `lastUpdated`.
std::string last_updated_text(Instant now);

// GET /api/dashboard/ads. The profile is the query's trimmed profileId, else
// the active one (404 "No active advertiser profile found" when none);
// `days` defaults to 30; summaryOnly "1" or "true" asks for the summary
// form. 404 "Requested advertiser profile is not authorized." when the
// profile cannot be read; 500 "Database error" without a pooled connection.
boost::asio::awaitable<Response> dashboard_ads_handler(AppState state, AdsDashboardQuery query);

// GET /api/platforms/mobile/ads/explorer and /api/mobile/ads/explorer. The
// profile is the query's profileId as given (when its trimmed form is not
// empty), else the active one; without either the answer is the empty
// explorer answer (200). `days` defaults to 7; always the full form. 404
// "Ads profile not found" when the profile cannot be read; 500 "Database
// error" without a pooled connection.
boost::asio::awaitable<Response> mobile_ads_explorer_handler(AppState state, AdsDashboardQuery query);

}  // namespace quorvex::server::routes
