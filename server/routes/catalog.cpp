#include "server/routes/catalog.h"

#include <utility>

#include "common/unicode.h"
#include "server/http/request_readers.h"
#include "server/routes/catalog_momentum.h"

namespace quorvex::server::routes {

namespace {

// A route whose handler takes only the state.
template <boost::asio::awaitable<Response> (*handler)(AppState)>
Handler plain_route() {
  return [](AppState state, Request) -> boost::asio::awaitable<Response> {
    co_return co_await handler(std::move(state));
  };
}

// A route whose handler takes the body read as `Body` first.
template <class Body, boost::asio::awaitable<Response> (*handler)(AppState, Body)>
Handler body_route() {
  return [](AppState state, Request request) -> boost::asio::awaitable<Response> {
    Result<Body, Response> body = read_json_body<Body>(request);
    if (!body) co_return std::move(body).take_error();
    co_return co_await handler(std::move(state), std::move(body).value());
  };
}

}  // namespace

std::string trimmed_upper(std::string_view text) { return to_upper(trim_white_space(text)); }

RouteSet catalog_routes() {
  Handler ingest = body_route<nlohmann::json, catalog_ingest_handler>();
  Handler deletions_pending = plain_route<deletions_pending_handler>();
  return {
      {"GET", "/api/browser/catalog-sync", plain_route<catalog_sync_status_handler>()},
      {"POST", "/api/browser/catalog-sync/trigger", plain_route<catalog_sync_trigger_handler>()},
      {"GET", "/api/browser/extension/price-updates/pending", plain_route<price_updates_pending_handler>()},
      {"POST", "/api/browser/extension/price-updates/complete",
       body_route<CompleteActionPayload, price_updates_complete_handler>()},
      {"POST", "/api/dashboard/plenk/products/bulk-price", body_route<BulkPriceRequest, bulk_price_handler>()},
      {"GET", "/api/browser/extension/deletions/pending", deletions_pending},
      {"GET", "/api/dashboard/plenk/deletions/pending", deletions_pending},
      {"POST", "/api/browser/extension/deletions/complete",
       body_route<CompleteActionPayload, deletions_complete_handler>()},
      {"GET", "/api/dashboard/plenk/reviews", plain_route<reviews_handler>()},
      {"GET", "/api/dashboard/plenk/status-summary", plain_route<status_summary_handler>()},
      {"GET", "/api/bsr/momentum", plain_route<bsr_momentum_handler>()},
      {"PATCH", "/api/bsr/watchlist/:marketplace/:asin", bsr_watchlist_patch_route()},
      {"POST", "/api/catalog/ingest", ingest},
      {"POST", "/api/browser/extension/products", ingest},
      {"POST", "/api/browser/extension/catalog/products", ingest},
  };
}

}  // namespace quorvex::server::routes
