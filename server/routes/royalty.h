#pragma once
// The royalty route module: the royalty-groups report and the seller's ad
// spend outside Amazon (server/routes/royalty_external_ads.h).
//
// GET /api/royalty-groups reads the settings, the history of earlier reports
// and the imported facts that the script worker stores, hands them to the
// core's royalty-group report (core/royalty_engine.h) and answers it beside
// the advertising of the last 60 days (server/routes/royalty_ads_performance.h).

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/time_util.h"
#include "core/royalty_engine.h"
#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/store/db.h"

namespace quorvex::server::routes {

// The settings used when none are stored or the stored text is not JSON:
// {currency "USD", profitMarginFloor 0.2, rules [], targetAcos 0.15}. The
// core refuses them (they lack qualifyingPeriodDays), so the report is then
// the fallback object.
nlohmann::json default_royalty_settings();

// The stored settings (row id 1) as a JSON value of any kind, or the
// default settings when the row is missing, NULL or not JSON; an error when
// the database failed (a single-row read, server/store/db_rows.h).
Result<nlohmann::json> read_royalty_settings(const db::Connection& connection);

// The 365 newest history entries {recordedAt, source, summary}, newest
// first; a summary that is not JSON is {}, a row with a NULL is skipped. An
// error when the rows fail part-way for a reason of the database
// (server/store/db_rows.h).
Result<nlohmann::json> read_royalty_history(const db::Connection& connection);

// Adds the facts the report reads (sales, royalties, returns, adsCampaigns,
// adsSearchTerms, products, listings) to `report` as they are stepped, in
// the database's order, each marked undone when it has an ImportUndo row
// (added once per such row). A payload that is not JSON counts as {}; a row
// with a NULL (or non-text) import type, payload or recorded-at is skipped.
// An error when the facts fail part-way for a reason of the database: the
// report then holds only some of them and must not be answered.
Status read_royalty_facts(const db::Connection& connection, core::RoyaltyGroupReportBuilder& report);

// The core's report on the stored facts as of the UTC date of `now`, with
// object keys sorted, or the fallback {assumptions [], current {grossSales
// 0.0, royalties 0.0, units 0}, nextThreshold null} when the core refuses
// the settings (the facts are then not read). After many facts the freed
// heap is handed back to the system. An error when the facts cannot be read
// whole (read_royalty_facts).
Result<nlohmann::json> royalty_group_analytics(const db::Connection& connection, const nlohmann::json& settings,
                                               Instant now);

// 200 {adsPerformance60d, analytics, history, settings}; 500
// {"error":"Database error"} when no pooled connection can be had or a read
// of the answer fails for a reason of the database (the reason logged once
// a run). Reads
// only, one statement after another outside any transaction. Requests on one
// database at the same time share one computation that starts after each of
// them arrived; a request waiting for it keeps its pooled connection.
boost::asio::awaitable<Response> royalty_groups_handler(AppState state);

}  // namespace quorvex::server::routes
