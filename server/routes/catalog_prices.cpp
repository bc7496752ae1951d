// Bulk price changes and the price-update queue the browser extension works
// through.

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/time_util.h"
#include "server/routes/catalog.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

constexpr std::string_view kUpsertOverrideSql =
    "INSERT INTO ProductPriceOverride(asin, price, updatedAt) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(asin) DO UPDATE SET price = excluded.price, updatedAt = excluded.updatedAt";

// SQLite's UPPER and TRIM: stored ASINs in lower case or with blanks around
// them match too, in every marketplace.
constexpr std::string_view kSetCatalogPriceSql =
    "UPDATE PlenkProductMetadata SET price = ?1 WHERE UPPER(TRIM(asin)) = ?2";

// A queued change never replaces another: when its id is taken the insert
// does nothing and the change is queued again under the next id.
constexpr std::string_view kQueuePriceUpdateSql =
    "INSERT INTO PendingAmazonPriceUpdates(\n"
    "id, asin, designId, marketplace, productType, title, oldPrice, newPrice, status, createdAt\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9)\n"
    "ON CONFLICT(id) DO NOTHING";

constexpr std::string_view kPendingPriceUpdatesSql =
    "SELECT id, asin, designId, marketplace, productType, title, oldPrice, newPrice, status, createdAt\n"
    "FROM PendingAmazonPriceUpdates\n"
    "WHERE status = 'pending'\n"
    "ORDER BY createdAt ASC";

// The row named by the report's id whatever its status, and the rows of the
// design of that id that are still pending: a design's rows that were
// already settled keep their outcome.
constexpr std::string_view kCompletePriceUpdateSql =
    "UPDATE PendingAmazonPriceUpdates\n"
    "SET status = ?1, updatedAt = ?2, error = ?3\n"
    "WHERE id = ?4 OR (designId = ?4 AND designId IS NOT NULL AND status = 'pending')";

constexpr std::string_view kDefaultMarketplace = "US";
constexpr std::string_view kDefaultProductType = "Standard T-Shirt";

// Ids tried for one queued change before the request gives up; reached only
// if thousands of changes to one ASIN land in one millisecond.
constexpr int kQueueIdAttempts = 1000;

// Queues `item` (ASIN and price already normalised) under the first free id
// of "<ASIN>_<ms>", "<ASIN>_<ms>-2", ...; false when a write fails.
bool queue_price_update(const db::Connection& connection, db::Statement& queue, const PriceUpdateItem& item,
                        const std::string& asin, double price, const std::string& stamp) {
  const std::string base = asin + "_" + std::to_string(now_epoch_millis());
  for (int attempt = 1; attempt <= kQueueIdAttempts; ++attempt) {
    const std::string id = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    Result<std::int64_t> queued = db::execute_prepared(
        connection, queue, id, asin, item.designId,
        item.marketplace.value_or(std::string(kDefaultMarketplace)),
        item.productType.value_or(std::string(kDefaultProductType)), item.title.value_or(std::string()),
        item.oldPrice, price, stamp);
    if (!queued) return false;
    if (*queued > 0) return true;
  }
  return false;
}

// The statements of one price change.
struct PriceStatements {
  db::Statement upsert_override;
  db::Statement set_catalog_price;
  db::Statement queue;
};

Result<PriceStatements> prepare_price_statements(const db::Connection& connection) {
  Result<db::Statement> upsert_override = db::Statement::prepare(connection, kUpsertOverrideSql);
  if (!upsert_override) return std::move(upsert_override).take_error();
  Result<db::Statement> set_catalog_price = db::Statement::prepare(connection, kSetCatalogPriceSql);
  if (!set_catalog_price) return std::move(set_catalog_price).take_error();
  Result<db::Statement> queue = db::Statement::prepare(connection, kQueuePriceUpdateSql);
  if (!queue) return std::move(queue).take_error();
  return PriceStatements{std::move(upsert_override).value(), std::move(set_catalog_price).value(),
                         std::move(queue).value()};
}

struct BulkOutcome {
  std::vector<std::string> updated_asins;
};

Result<BulkOutcome, Response> change_prices(const db::Connection& connection, const BulkPriceRequest& request) {
  Result<db::Transaction> transaction = db::Transaction::begin(connection);
  if (!transaction) return json_error(500, "Transaction start failed");
  const std::string stamp = now_rfc3339_utc();
  // Prepared at the first accepted item and reused for the others: the write
  // lock is held from the first write to the commit.
  std::optional<PriceStatements> statements;

  BulkOutcome outcome;
  for (const PriceUpdateItem& item : request.updates) {
    std::string asin = trimmed_upper(item.asin);
    if (asin.empty()) continue;
    const double price = round_cents(item.newPrice);
    if (!std::isfinite(price) || !(price > 0)) continue;

    // A failing write ends the request and nothing of it is kept (the
    // transaction is rolled back, or SQLite has already ended it).
    if (!statements) {
      Result<PriceStatements> prepared = prepare_price_statements(connection);
      if (!prepared) return database_error_response();
      statements = std::move(prepared).value();
    }
    if (!db::execute_prepared(connection, statements->upsert_override, asin, price, stamp)) {
      return database_error_response();
    }
    if (!db::execute_prepared(connection, statements->set_catalog_price, price, asin)) {
      return database_error_response();
    }
    if (!queue_price_update(connection, statements->queue, item, asin, price, stamp)) {
      return database_error_response();
    }
    outcome.updated_asins.push_back(std::move(asin));
  }

  statements.reset();  // finalized before the commit
  if (!transaction->commit()) return json_error(500, "Transaction commit failed");
  return outcome;
}

}  // namespace

boost::asio::awaitable<Response> bulk_price_handler(AppState state, BulkPriceRequest request) {
  auto work = [request = std::move(request)](db::Connection& connection) -> Response {
    Result<BulkOutcome, Response> outcome = change_prices(connection, request);
    if (!outcome) return std::move(outcome).take_error();
    nlohmann::json body = {{"queuedCount", outcome->updated_asins.size()},
                           {"success", true},
                           {"updatedAsins", std::move(outcome->updated_asins)}};
    return json_response(200, to_json_text(body));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> price_updates_pending_handler(AppState state) {
  auto work = [](db::Connection& connection) -> Response {
    using Text = std::optional<std::string>;
    auto rows = db::query_rows<std::string, std::string, Text, Text, Text, Text, std::optional<double>, double,
                               std::string, std::string>(connection, kPendingPriceUpdatesSql);
    if (!rows) return failed_read_response("the pending price updates", rows.error());
    nlohmann::json pending = nlohmann::json::array();
    for (auto& row : *rows) {
      auto& [id, asin, design_id, marketplace, product_type, title, old_price, new_price, status, created_at] = row;
      pending.push_back({{"asin", std::move(asin)},
                         {"createdAt", std::move(created_at)},
                         {"designId", json_or_null(design_id)},
                         {"id", std::move(id)},
                         {"marketplace", marketplace.value_or(std::string(kDefaultMarketplace))},
                         {"newPrice", new_price},
                         {"oldPrice", json_or_null(old_price)},
                         {"productType", product_type.value_or(std::string(kDefaultProductType))},
                         {"status", std::move(status)},
                         {"title", title.value_or(std::string())}});
    }
    return json_response(200, to_json_text(nlohmann::json{{"pending", std::move(pending)}}));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> price_updates_complete_handler(AppState state, CompleteActionPayload payload) {
  auto work = [payload](db::Connection& connection) {
    if (!db::execute(connection, kCompletePriceUpdateSql, completion_status(payload), now_rfc3339_utc(),
                     payload.error, payload.id)) {
      return database_error_response();
    }
    nlohmann::json body = {{"id", payload.id}, {"ok", true}, {"success", reports_success(payload)}};
    return json_response(200, to_json_text(body));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
