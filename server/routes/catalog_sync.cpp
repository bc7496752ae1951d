// The catalog sync request: the dashboard raises a flag in the preference
// store, the browser extension's poll sees it, and it lapses by itself.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/time_util.h"
#include "server/routes/catalog.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/db_store.h"

namespace quorvex::server::routes {

namespace {

constexpr std::string_view kRequestedPreference = "plenkCatalogSyncRequested";
constexpr std::string_view kRequestedAtPreference = "plenkCatalogSyncRequestedAt";

// A request is open for 45 s: while at most 44,999 ms have passed.
constexpr std::int64_t kLongestOpenMillis = 44'999;

constexpr std::string_view kCountCatalogSql = "SELECT COUNT(1) FROM PlenkProductMetadata";

// Flag and time stamp are written together, so a poll never sees a new flag
// with an old time.
bool open_sync_request(const db::Connection& connection) {
  Result<db::Transaction> transaction = db::Transaction::begin(connection);
  if (!transaction) return false;
  if (!db::set_preference(connection, kRequestedPreference, "true")) return false;
  if (!db::set_preference(connection, kRequestedAtPreference, std::to_string(now_epoch_millis()))) return false;
  return transaction->commit().ok();
}

// Whether a request is open now, clearing one that has lapsed. A request
// without a readable positive time stamp never lapses. An error when the
// database failed.
Result<bool> sync_request_open(const db::Connection& connection) {
  Result<std::optional<std::string>> flag = db::get_preference(connection, kRequestedPreference);
  if (!flag) return std::move(flag).take_error();
  if (*flag != "true") return false;
  Result<std::optional<std::string>> stamp = db::get_preference(connection, kRequestedAtPreference);
  if (!stamp) return std::move(stamp).take_error();
  const std::int64_t requested_at = *stamp ? parse_i64(**stamp).value_or(0) : 0;
  if (requested_at < 1) return true;
  // requested_at is at least 1, so the difference cannot overflow; a time
  // stamp in the future keeps the request open.
  if (now_epoch_millis() - requested_at <= kLongestOpenMillis) return true;
  // The poll answers "not requested" whether or not the clearing is stored.
  (void)db::set_preference(connection, kRequestedPreference, "false");
  return false;
}

}  // namespace

nlohmann::json catalog_sync_status(std::int64_t catalog_rows, bool sync_requested) {
  const std::int64_t n = catalog_rows;
  nlohmann::json artwork = {
      {"artworkCount", n},
      {"cachedArtwork", n},
      {"catalogArtworkCount", n},
      {"message", "Catalog artwork ready: " + std::to_string(n) + " products available locally and via CDN."},
      {"processed", n},
      {"soldProducts", n},
      {"status", "complete"},
      {"total", n},
  };
  return {
      {"catalogRowsSaved", n},
      {"paired", true},
      {"syncRequested", sync_requested},
      {"syncs",
       {{"artwork", std::move(artwork)},
        {"designs", {{"status", "idle"}}},
        {"products", {{"processed", n}, {"status", "idle"}, {"total", n}}}}},
  };
}

boost::asio::awaitable<Response> catalog_sync_trigger_handler(AppState state) {
  auto work = [](db::Connection& connection) {
    if (!open_sync_request(connection)) return database_error_response();
    return json_response(200, to_json_text(nlohmann::json{{"message", "Catalog sync requested."}, {"ok", true}}));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> catalog_sync_status_handler(AppState state) {
  auto work = [](db::Connection& connection) {
    Result<bool> requested = sync_request_open(connection);
    if (!requested) return failed_read_response("the catalog sync request", requested.error());
    Result<std::optional<std::int64_t>> rows = db::query_value<std::int64_t>(connection, kCountCatalogSql);
    if (!rows) return failed_read_response("the catalog count", rows.error());
    return json_response(200, to_json_text(catalog_sync_status(rows->value_or(0), *requested)));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
