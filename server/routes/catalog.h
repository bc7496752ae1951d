#pragma once
// The catalog routes of the browser extension and the dashboard: catalog
// ingest, the catalog sync request, the queues of pending price updates and
// design deletions with their completion reports, bulk price changes,
// reviews, the status summary, and (in catalog_momentum.h) the sales-rank
// momentum list with its watchlist.
//
// None of these paths is a verified native route: the server answers them
// only when PLENK_NATIVE_ROUTES is "all", the script worker otherwise.
//
// Every handler takes one pooled connection for its run and answers
// 500 {"error":"Database error"} when none can be had. Writes are checked:
// a handler answers success only for writes that happened, and a request
// whose rows belong together (an ingest, a bulk price change, a completion
// with its audit line, a sync request) writes them in one transaction, so a
// failure leaves nothing of the request behind. Rows the script worker wrote
// that cannot be read as their columns' kinds are left out of lists.
//
// Handlers get their body already read: the route table's adapters
// (server/routes/route.h) read it first and answer its 415/413/400/422
// plain-text refusal, so a refused body never reaches a handler.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/routes/catalog_requests.h"

namespace quorvex::server::routes {

// `text` without Unicode white space at either end, fully upper-cased: the
// form in which the catalog compares ASINs and marketplace codes.
std::string trimmed_upper(std::string_view text);

// An optional column value as JSON: the value, or null when absent.
template <class T>
nlohmann::json json_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// ---- Catalog ingest (POST /api/catalog/ingest, /api/browser/extension/products,
// /api/browser/extension/catalog/products) ----

// Stores each product of `body` (a bare array, an object whose `products` is
// an array, or else the body as the one product) whose `asin`, trimmed and
// upper-cased, is exactly 10 bytes: an upsert of its PlenkProductMetadata
// row (a new title, image, colours or price replaces the stored one only
// when given; the product type is cleaned from the type and title) and an
// ImportFact "products" row with provenance "catalog-ingest" holding the
// item's compact JSON. One transaction and one time stamp per request.
// 200 {imported, ok}; 500 {"error": "Transaction start failed"}, "Database
// error" (a failing write; nothing kept) or "Transaction commit failed".
boost::asio::awaitable<Response> catalog_ingest_handler(AppState state, nlohmann::json body);

// ---- Catalog sync request ----

// POST /api/browser/catalog-sync/trigger: opens a catalog sync request for
// the extension (preference plenkCatalogSyncRequested "true", stamped in
// plenkCatalogSyncRequestedAt with epoch milliseconds). 200 {message, ok};
// 500 {"error":"Database error"} when the two preferences cannot be written.
boost::asio::awaitable<Response> catalog_sync_trigger_handler(AppState state);

// GET /api/browser/catalog-sync: whether a request is open (one older than
// 44,999 ms is cleared to "false" here; one without a readable positive time
// stamp never lapses), the number of catalog rows and a fixed-shape progress
// object built from that number.
boost::asio::awaitable<Response> catalog_sync_status_handler(AppState state);

// The sync status answer for `catalog_rows` and `sync_requested`.
nlohmann::json catalog_sync_status(std::int64_t catalog_rows, bool sync_requested);

// ---- Price-update queue and bulk price changes ----

// POST /api/dashboard/plenk/products/bulk-price: for each update whose ASIN
// (trimmed, upper-cased) is not empty and whose price, rounded to cents, is
// a positive finite number: the local override, the catalog rows' price, and
// one pending queue row with an id of its own ("<ASIN>_<epoch ms>", with
// "-2", "-3", ... added when that id is taken). One transaction.
// 200 {queuedCount, success, updatedAsins}; 500 "Transaction start failed",
// "Database error" (a failing write; nothing kept), "Transaction commit failed".
boost::asio::awaitable<Response> bulk_price_handler(AppState state, BulkPriceRequest request);

// GET /api/browser/extension/price-updates/pending: the pending queue rows,
// oldest first. 200 {pending}.
boost::asio::awaitable<Response> price_updates_pending_handler(AppState state);

// POST /api/browser/extension/price-updates/complete: settles the queue row
// whose id is the report's id, and the still-pending rows of the design of
// that id, as "completed" or "failed" with the report's error.
// 200 {id, ok, success}, also when nothing matched; 500 "Database error"
// when the update fails.
boost::asio::awaitable<Response> price_updates_complete_handler(AppState state,
                                                                CompleteActionPayload payload);

// ---- Deletion queue ----

// GET /api/browser/extension/deletions/pending and
// GET /api/dashboard/plenk/deletions/pending: the pending deletions, oldest
// first. 200 {pending}.
boost::asio::awaitable<Response> deletions_pending_handler(AppState state);

// POST /api/browser/extension/deletions/complete: settles the queue row with
// the report's id and writes the audit line (deletion_audit_action), both or
// neither. 200 {id, ok, success}, also when no row matched; 500 "Database
// error" when either write fails.
boost::asio::awaitable<Response> deletions_complete_handler(AppState state,
                                                            CompleteActionPayload payload);

// The audit action of a deletion report:
//   Amazon deletion failed for design "del-42": Listing not found
// (": " and the error only when the report carries an error text, even "").
std::string deletion_audit_action(const CompleteActionPayload& payload);

// ---- Reviews and status summary ----

// GET /api/dashboard/plenk/reviews: the 250 newest reviews with a written
// comment (by reviewDate, then createdAt). 200 {reviews}.
boost::asio::awaitable<Response> reviews_handler(AppState state);

// GET /api/dashboard/plenk/status-summary: the fixed all-zero placeholder.
// Touches no database; always 200.
boost::asio::awaitable<Response> status_summary_handler(AppState state);

}  // namespace quorvex::server::routes
