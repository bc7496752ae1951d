#include "server/routes/royalty.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <tuple>
#include <utility>

#include "common/joined_runs.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "server/http/request_readers.h"
#include "server/routes/route.h"
#include "server/routes/royalty_ads_performance.h"
#include "server/routes/royalty_external_ads.h"
#include "server/routes/royalty_internal.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

constexpr std::string_view kSettingsSql = "SELECT settings FROM RoyaltyGroupSettings WHERE id = 1";

constexpr std::string_view kHistorySql =
    "SELECT recordedAt, source, summary FROM RoyaltyGroupIntelligenceHistory "
    "ORDER BY recordedAt DESC LIMIT 365";

constexpr std::string_view kFactsSql =
    "SELECT f.importType, f.payload, f.provenance, f.recordedAt, "
    "CASE WHEN u.factId IS NULL THEN 0 ELSE 1 END AS undone "
    "FROM ImportFact f LEFT JOIN ImportUndo u ON u.factId = f.id "
    "WHERE f.importType IN ('sales', 'royalties', 'returns', 'adsCampaigns', 'adsSearchTerms', "
    "'products', 'listings')";

// Stored JSON text as a value; {} when it is not JSON. The reader bounds the
// nesting depth, so no stored text can exhaust the stack.
nlohmann::json json_or_empty_object(std::string_view text) {
  JsonResult<nlohmann::json> value = read_json_value(text);
  return value ? std::move(value).value() : nlohmann::json::object();
}

nlohmann::json fallback_analytics() {
  return {{"assumptions", nlohmann::json::array()},
          {"current", {{"grossSales", 0.0}, {"royalties", 0.0}, {"units", 0}}},
          {"nextThreshold", nullptr}};
}

}  // namespace

nlohmann::json default_royalty_settings() {
  return {{"currency", "USD"}, {"profitMarginFloor", 0.2}, {"rules", nlohmann::json::array()},
          {"targetAcos", 0.15}};
}

Result<nlohmann::json> read_royalty_settings(const db::Connection& connection) {
  Result<std::optional<std::string>> text = db::query_value<std::string>(connection, kSettingsSql);
  if (!text) return std::move(text).take_error();
  if (!*text) return default_royalty_settings();
  JsonResult<nlohmann::json> value = read_json_value(**text);
  return value ? std::move(value).value() : default_royalty_settings();
}

Result<nlohmann::json> read_royalty_history(const db::Connection& connection) {
  auto rows = db::query_rows<std::string, std::string, std::string>(connection, kHistorySql);
  if (!rows) return std::move(rows).take_error();
  nlohmann::json history = nlohmann::json::array();
  for (auto& [recorded_at, source, summary] : *rows) {
    history.push_back({{"recordedAt", std::move(recorded_at)},
                       {"source", std::move(source)},
                       {"summary", json_or_empty_object(summary)}});
  }
  return history;
}

Status read_royalty_facts(const db::Connection& connection, core::RoyaltyGroupReportBuilder& report) {
  // The columns are read in place (no copy) and each payload goes straight
  // into the report's aggregation, so the facts are never held: a request's
  // memory follows the number of dates and products, not of facts.
  auto add = [&report](std::tuple<std::string_view, std::string_view, std::optional<std::string_view>,
                                  std::string_view, std::int64_t>&& row) {
    const auto& [import_type, payload, provenance, recorded_at, undone] = row;
    report.add(import_type, payload, recorded_at, undone != 0);
  };
  return db::for_each_row<std::string_view, std::string_view, std::optional<std::string_view>, std::string_view,
                          std::int64_t>(connection, kFactsSql, add);
}

Result<nlohmann::json> royalty_group_analytics(const db::Connection& connection, const nlohmann::json& settings,
                                               Instant now) {
  // The settings go through the core's own reader, so that what it refuses
  // here is exactly what it refuses as JSON text. Refused settings give the
  // fallback whatever the facts, so the facts are then not read.
  Result<core::RoyaltyGroupSettings> read = core::read_royalty_group_settings(to_json_text(settings));
  if (!read) return fallback_analytics();
  std::string text;
  {
    core::RoyaltyGroupReportBuilder report(std::move(*read), rfc3339_utc(now));
    if (Status read = read_royalty_facts(connection, report); !read) return read.error();
    // The core writes its members in declared order; the answer sorts them.
    text = core::write_royalty_group_intelligence_json(report.finish());
  }
  JsonResult<nlohmann::json> value = read_json_value(text);
  text = {};
  return value ? std::move(value).value() : fallback_analytics();
}

namespace {

// The answer's text, or the reason one of its lists could not be read whole
// (logged here: the run's requests share it).
Result<std::string> royalty_groups_answer(db::Connection& connection) {
  Result<nlohmann::json> settings = read_royalty_settings(connection);
  if (!settings) return std::move(settings).take_error();
  Result<nlohmann::json> history = read_royalty_history(connection);
  if (!history) return std::move(history).take_error();
  Result<nlohmann::json> analytics = royalty_group_analytics(connection, *settings, std::chrono::system_clock::now());
  if (!analytics) return std::move(analytics).take_error();
  Result<nlohmann::json> ads = compute_overall_ads_performance(connection, kAdsPerformanceDays);
  if (!ads) return std::move(ads).take_error();
  nlohmann::json answer = {
      {"adsPerformance60d", std::move(*ads)},
      {"analytics", std::move(*analytics)},
      {"history", std::move(*history)},
      {"settings", std::move(*settings)},
  };
  return to_json_text(answer);
}

// Requests on one database at the same time share one computation of the
// answer: on a large seller's history each computation holds a slot per
// date and product, and a request never gets an answer whose reading began
// before it arrived (common/joined_runs.h). A run gathers for 10 ms (of a
// run of seconds on such a history), so that requests sent together share
// one run rather than the first going alone and the others after it.
JoinedRuns<const db::Pool*, Result<std::string>>& royalty_groups_runs() {
  static JoinedRuns<const db::Pool*, Result<std::string>> runs(std::chrono::milliseconds(10));
  return runs;
}

}  // namespace

std::size_t royalty_groups_callers(const db::Pool& pool) { return royalty_groups_runs().callers(&pool); }

// A run is heavy work (server/store/db.h): it takes its turn on the heavy
// lane, and its acquire timeout counts from that turn. A request waiting
// for its run holds no thread and no connection; the run then takes the
// connection given back last, whose page cache is warm.
boost::asio::awaitable<Response> royalty_groups_handler(AppState state) {
  auto work = [pool = state.db]() -> boost::asio::awaitable<Result<std::string>> {
    auto answer = [](db::Connection& connection) {
      Result<std::string> text = royalty_groups_answer(connection);
      if (!text) log_failed_read("the royalty groups", text.error());
      return text;
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point asked = Clock::now();
    Slot turn = co_await db::heavy_turn(pool);
    const Clock::time_point began = Clock::now();
    Result<Result<std::string>> text = co_await db::run(pool, std::move(answer));
    const auto millis = [](Clock::duration time) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
    };
    // Which of a run's time was its own and which its wait for a turn.
    logging::logger("quorvex_server::routes::royalty")
        ->debug("Royalty-group run: {} ms, after {} ms waiting for its turn", millis(Clock::now() - began),
                millis(began - asked));
    if (!text) co_return std::move(text).take_error();
    co_return std::move(text).value();
  };
  Result<std::string> answer = co_await royalty_groups_runs().run(state.db.get(), std::move(work));
  if (!answer) co_return database_error_response();
  co_return json_response(200, std::move(answer).value());
}

}  // namespace quorvex::server::routes
