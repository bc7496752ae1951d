#pragma once
// The sales-rank momentum list and the watchlist of the catalog routes.
//
// The list holds every product the seller is known to have: those named by
// catalog facts (ImportFact rows of type "products" or "listings" that no
// ImportUndo row names) and those with sold units in PlenkSalesDaily. Each
// product carries its rank snapshots (BsrSnapshot rows, except those tied to
// an undone fact), the analytics core's momentum analysis of them and whether
// the seller watches it (BsrWatchlist). Products are identified by the key
// "{MARKETPLACE}:{ASIN}", both trimmed and upper-cased.

#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_writer.h"
#include "core/bsr_momentum.h"
#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/routes/catalog_requests.h"
#include "server/store/db.h"

namespace quorvex::server::routes {

// The statements reading the rows the list is made of, besides the sold
// products (the list's benchmark reads the same rows in the sqlite3 shell).

// Catalog facts that still count, oldest first: the oldest fixes a product's
// design id. The index ImportFact_catalog (server/store/db_schema.cpp) gives
// them in this order, facts recorded at the same time in storage order; its
// condition is this statement's, or SQLite would not use it.
inline constexpr std::string_view kMomentumFactsSql =
    "SELECT f.payload FROM ImportFact f"
    " WHERE f.importType IN ('products', 'listings')"
    " AND NOT EXISTS (SELECT 1 FROM ImportUndo u WHERE u.factId = f.id)"
    " ORDER BY f.recordedAt ASC";

// Snapshots whose fact names no ImportFact row or a fact that is not undone.
// The undone facts are a small set SQLite builds once; the rows are read in
// storage order and each product's snapshots are put in observation order
// afterwards, which spares a sort of the whole table.
inline constexpr std::string_view kMomentumSnapshotsSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank FROM BsrSnapshot s"
    " WHERE s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId)";

// The same rows with rowids from ?1 to ?2, and the rowid: the list reads the
// snapshots a range at a time, on several connections at once.
inline constexpr std::string_view kMomentumSnapshotRangeSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.rowid FROM BsrSnapshot s"
    " WHERE s.rowid BETWEEN ?1 AND ?2 AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))";

// The watched products.
inline constexpr std::string_view kWatchedProductsSql =
    "SELECT marketplace, asin FROM BsrWatchlist WHERE isWatched = 1";

// One product of the list while it is built.
// Its title and its snapshots' dates point into the texts of the list it
// belongs to (MomentumProducts).
struct ProductForMomentum {
  std::string asin;         // trimmed, upper-cased
  std::string marketplace;  // trimmed, upper-cased
  std::string_view title;   // may be empty
  std::optional<std::string> designId;  // from the first catalog fact naming the product
  std::optional<std::string> niche;     // not known yet: always absent
  std::vector<core::BsrSnapshotView> snapshots;  // in observation order
};

// The products of the list and the texts they point into: a large seller's
// hundreds of thousands of snapshot dates and product titles are held in a
// few large buffers rather than one allocation each, each repeated title
// once.
struct MomentumProducts {
  std::vector<ProductForMomentum> products;
  std::unique_ptr<std::pmr::monotonic_buffer_resource> texts =
      std::make_unique<std::pmr::monotonic_buffer_resource>();  // the titles
  std::vector<std::unique_ptr<std::pmr::monotonic_buffer_resource>> dates;  // the snapshots' dates
};

// The keys "{marketplace}:{asin}" of the watched products.
using WatchSet = std::unordered_set<std::string>;

// "{marketplace}:{asin}" of the texts as given (callers normalise first).
std::string product_key(std::string_view marketplace, std::string_view asin);

// Writes `snapshots` as a JSON array of {"date", "rank"} objects in their
// order; a rank that is not finite is written as null.
void snapshot_entry(JsonWriter& out, std::span<const core::BsrSnapshotView> snapshots);

// Writes the list entry of `product` as one JSON object, keys byte-wise
// sorted: the 18 members of the core's analysis of its snapshots as of `now`
// (milliseconds since the Unix epoch), then `asin`, `designId`, `isWatched`
// (whether `watched` holds the product's key), `marketplace`, `niche`,
// `snapshots` and `title`. Thread-safe; throws only when memory runs out.
void momentum_entry(JsonWriter& out, const ProductForMomentum& product, const WatchSet& watched,
                    double now);

// The products of the list with their snapshots, read from `connection` in
// the order the facts and sales give them; the snapshots, at the same time,
// through other connections of `pool` that are idle (pool may be null).
// A statement that cannot be prepared contributes nothing; rows and
// payloads that cannot be read are skipped; a read that fails part-way for a
// reason of the database (server/store/db_rows.h) is an error.
Result<MomentumProducts> read_momentum_products(const db::Connection& connection,
                                                const std::shared_ptr<db::Pool>& pool);

// The watched product keys of BsrWatchlist (nothing when the statement
// cannot be prepared; an error when its rows fail part-way).
Result<WatchSet> read_watch_set(const db::Connection& connection);

// GET /api/bsr/momentum: 200 {"products": [...]}, analysed as of the current
// time in the order of read_momentum_products, sent chunked as the entries
// are written (on the database pool's threads, the analysis on the
// process-wide parallel pool), so that the whole text is never held; 500
// {"error":"Database error"} when no pooled connection can be had or the
// list cannot be read whole (the reason logged).
boost::asio::awaitable<Response> bsr_momentum_handler(AppState state);

// PATCH /api/bsr/watchlist/:marketplace/:asin with the path parameters as
// decoded: trimmed and upper-cased, the product is watched (`watched`
// absent, null or true; the note replaced, so a watch without a note clears
// it) or unwatched (`watched` false; the note kept; nothing written for a
// product never watched), then the list is answered as GET does. 400
// {"error":"ASIN must contain exactly 10 letters or digits."} for an ASIN
// that is not 10 ASCII letters or digits (nothing written); 500
// {"error":"Database error"} when no pooled connection can be had; 500
// {"error":"Failed to update the watchlist"} when the write fails (logged).
boost::asio::awaitable<Response> bsr_watchlist_patch_handler(AppState state, std::string marketplace,
                                                            std::string asin, WatchlistPatchPayload payload);

}  // namespace quorvex::server::routes
