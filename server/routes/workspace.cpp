#include "server/routes/workspace.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/unicode.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/db_store.h"

namespace quorvex::server::routes {

namespace {

constexpr std::string_view kOnboardingPreference = "onboardingComplete";
constexpr std::string_view kCompanionTokenPreference = "browserCompanionTokenHash";
constexpr std::string_view kProductSyncPreference = "plenkCatalogSync:products";
constexpr std::string_view kDesignSyncPreference = "plenkCatalogSync:designs";
constexpr std::string_view kOnboardingAuditAction = "Completed initial onboarding setup";

constexpr std::string_view kCountImportFactsSql = "SELECT COUNT(*) FROM ImportFact";
constexpr std::string_view kCountAuditSql = "SELECT COUNT(*) FROM Audit";

}  // namespace

std::int64_t processed_count(const nlohmann::json& state) {
  if (!state.is_object()) return 0;
  auto member = state.find("processed");
  if (member == state.end()) return 0;
  const nlohmann::json& value = *member;
  if (value.is_number_unsigned()) {
    auto count = value.get<std::uint64_t>();
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return count > largest ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(count);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return saturating_to_i64(value.get<double>());
  if (value.is_string()) {
    std::optional<double> number = parse_f64(trim_white_space(value.get_ref<const std::string&>()));
    return number ? saturating_to_i64(*number) : 0;
  }
  return 0;
}

nlohmann::json catalog_sync_state(const std::optional<std::string>& text) {
  if (text) {
    JsonResult<nlohmann::json> state = read_json_value(*text);
    if (state) return std::move(state).value();
  }
  return nlohmann::json{{"processed", 0}, {"status", "idle"}, {"total", 0}};
}

double size_in_megabytes(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

boost::asio::awaitable<Response> workspace_setup_handler(AppState state) {
  auto work = [mode = state.config->mode](db::Connection& connection) {
    Result<std::optional<std::string>> onboarding = db::get_preference(connection, kOnboardingPreference);
    if (!onboarding) return failed_read_response("the onboarding state", onboarding.error());
    const bool complete = *onboarding == "true";
    nlohmann::json answer = {{"complete", complete}, {"mode", mode}, {"onboardingComplete", complete}};
    return json_response(200, to_json_text(answer));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> workspace_setup_complete_handler(AppState state) {
  auto work = [](db::Connection& connection) {
    // A completion that was not stored must not be reported as done: the
    // dashboard would stop asking, and the next start would ask again.
    auto log = logging::logger("quorvex_server");
    Result<std::int64_t> stored = db::set_preference(connection, kOnboardingPreference, "true");
    if (!stored) log->error("Failed to store onboarding completion: {}", stored.error().message);
    Result<std::int64_t> audited = db::audit(connection, kOnboardingAuditAction);
    if (!audited) log->error("Failed to audit onboarding completion: {}", audited.error().message);
    if (!stored || !audited) return database_error_response();
    nlohmann::json answer = {
        {"complete", true}, {"ok", true}, {"onboardingComplete", true}, {"success", true}};
    return json_response(200, to_json_text(answer));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

namespace {

// The settings summary's answer for a database file of `size` bytes; an
// error when a read failed for a reason of the database.
Result<nlohmann::json> settings_summary(const db::Connection& connection, std::uintmax_t size) {
  Result<std::optional<std::int64_t>> facts = db::query_value<std::int64_t>(connection, kCountImportFactsSql);
  if (!facts) return std::move(facts).take_error();
  Result<std::optional<std::int64_t>> audits = db::query_value<std::int64_t>(connection, kCountAuditSql);
  if (!audits) return std::move(audits).take_error();
  std::optional<std::string> preferences[3];
  const std::string_view names[3] = {kCompanionTokenPreference, kProductSyncPreference, kDesignSyncPreference};
  for (int i = 0; i < 3; ++i) {
    Result<std::optional<std::string>> value = db::get_preference(connection, names[i]);
    if (!value) return std::move(value).take_error();
    preferences[i] = std::move(*value);
  }
  const auto& [token, product_sync, design_sync] = preferences;
  return nlohmann::json{{"auditEvents", audits->value_or(0)},
                        {"databaseSizeBytes", static_cast<std::uint64_t>(size)},
                        {"databaseSizeMb", size_in_megabytes(size)},
                        {"designsSynced", processed_count(catalog_sync_state(design_sync))},
                        {"paired", token && !trim_white_space(*token).empty()},
                        {"productsSynced", processed_count(catalog_sync_state(product_sync))},
                        {"totalFacts", facts->value_or(0)}};
}

}  // namespace

boost::asio::awaitable<Response> settings_summary_handler(AppState state) {
  auto work = [db_path = state.config->db_path](db::Connection& connection) {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(db_path, error);
    if (error) size = 0;
    Result<nlohmann::json> answer = settings_summary(connection, size);
    if (!answer) return failed_read_response("the settings summary", answer.error());
    return json_response(200, to_json_text(*answer));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
