#include "server/routes/royalty.h"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "server/http/request_readers.h"
#include "server/routes/royalty_ads_performance.h"
#include "server/routes/royalty_external_ads.h"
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

nlohmann::json read_royalty_settings(const db::Connection& connection) {
  Result<std::string> text = db::query_value<std::string>(connection, kSettingsSql);
  if (!text) return default_royalty_settings();
  JsonResult<nlohmann::json> value = read_json_value(*text);
  return value ? std::move(value).value() : default_royalty_settings();
}

nlohmann::json read_royalty_history(const db::Connection& connection) {
  nlohmann::json history = nlohmann::json::array();
  for (auto& [recorded_at, source, summary] :
       db::query_rows<std::string, std::string, std::string>(connection, kHistorySql)) {
    history.push_back({{"recordedAt", std::move(recorded_at)},
                       {"source", std::move(source)},
                       {"summary", json_or_empty_object(summary)}});
  }
  return history;
}

std::vector<core::FactInput> read_royalty_facts(const db::Connection& connection) {
  std::vector<core::FactInput> facts;
  using FactRow = std::tuple<std::string, std::string, std::optional<std::string>, std::string, std::int64_t>;
  auto add = [&facts](FactRow&& row) {
    auto& [import_type, payload, provenance, recorded_at, undone] = row;
    core::FactInput& fact = facts.emplace_back();
    fact.import_type = std::move(import_type);
    fact.payload = json_or_empty_object(payload);
    if (provenance) fact.provenance = nlohmann::json(std::move(*provenance));
    fact.recorded_at = std::move(recorded_at);
    fact.undone = nlohmann::json(undone != 0);
  };
  db::for_each_row<std::string, std::string, std::optional<std::string>, std::string, std::int64_t>(
      connection, kFactsSql, add);
  return facts;
}

nlohmann::json royalty_group_analytics(const std::vector<core::FactInput>& facts,
                                       const nlohmann::json& settings, Instant now) {
  // The settings go through the core's own reader, so that what it refuses
  // here is exactly what it refuses as JSON text.
  Result<core::RoyaltyGroupSettings> read = core::read_royalty_group_settings(to_json_text(settings));
  if (!read) return fallback_analytics();
  core::RoyaltyGroupIntelligence report =
      core::build_royalty_group_intelligence(facts, *read, rfc3339_utc(now));
  // The core writes its members in declared order; the answer sorts them.
  JsonResult<nlohmann::json> value =
      read_json_value(core::write_royalty_group_intelligence_json(report));
  return value ? std::move(value).value() : fallback_analytics();
}

boost::asio::awaitable<Response> royalty_groups_handler(AppState state) {
  auto work = [](db::Connection& connection) {
    nlohmann::json settings = read_royalty_settings(connection);
    nlohmann::json history = read_royalty_history(connection);
    std::vector<core::FactInput> facts = read_royalty_facts(connection);
    nlohmann::json analytics =
        royalty_group_analytics(facts, settings, std::chrono::system_clock::now());
    facts = {};
    nlohmann::json answer = {
        {"adsPerformance60d", compute_overall_ads_performance(connection, kAdsPerformanceDays)},
        {"analytics", std::move(analytics)},
        {"history", std::move(history)},
        {"settings", std::move(settings)},
    };
    return to_json_text(answer);
  };
  Result<std::string> answer = co_await db::run(state.db, std::move(work));
  if (!answer) co_return database_error_response();
  co_return json_response(200, std::move(answer).value());
}

}  // namespace quorvex::server::routes
