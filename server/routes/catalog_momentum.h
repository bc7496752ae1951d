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
#define QUORVEX_MOMENTUM_FACTS(after)                                              \
  "SELECT f.rowid, f.recordedAt, f.payload FROM ImportFact f"                      \
  " WHERE f.importType IN ('products', 'listings')" after                          \
  " AND NOT EXISTS (SELECT 1 FROM ImportUndo u WHERE u.factId = f.id)"             \
  " ORDER BY f.recordedAt ASC, f.rowid ASC"
inline constexpr std::string_view kMomentumFactsSql = QUORVEX_MOMENTUM_FACTS("");
// The same after the fact recorded at ?1 with rowid ?2: where a list that
// stepped out of its read transaction goes on (the index seeks to it).
inline constexpr std::string_view kMomentumFactsAfterSql =
    QUORVEX_MOMENTUM_FACTS(" AND (f.recordedAt, f.rowid) > (?1, ?2)");
#undef QUORVEX_MOMENTUM_FACTS

// The rank snapshots are read by server/store/bsr_snapshots.h.

// The watched products.
inline constexpr std::string_view kWatchedProductsSql =
    "SELECT marketplace, asin FROM BsrWatchlist WHERE isWatched = 1";

// One product of the list while it is built.
// Its title and its snapshots' dates point into texts the list keeps.
struct ProductForMomentum {
  std::string asin;         // trimmed, upper-cased
  std::string marketplace;  // trimmed, upper-cased
  std::string_view title;   // may be empty
  std::optional<std::string> designId;  // from the first catalog fact naming the product
  std::optional<std::string> niche;     // not known yet: always absent
  std::vector<core::BsrSnapshotView> snapshots;  // in observation order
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

// The watched product keys of BsrWatchlist (nothing when the statement
// cannot be prepared; an error when its rows fail part-way).
Result<WatchSet> read_watch_set(const db::Connection& connection);

// GET /api/bsr/momentum: 200 {"products": [...]}, analysed as of the current
// time, sent chunked as the entries are written (on the database pool's
// threads, the analysis on the process-wide parallel pool), so that neither
// the whole text nor the whole snapshot history is ever held in memory. The
// entries are written at the database's speed into a temporary file beside
// the database (server/http/answer_spool.h) while the client is sent what is
// written so far: the heavy turn, the pooled connection and its one read
// transaction (every read of one answer sees one committed state) are given
// back with the last row read, however slowly the client reads. The products with
// snapshots come in the order of their key, the others after them. 500
// {"error":"Database error"} when no pooled connection can be had or the
// database fails before the answer starts; a failure after that closes the
// connection without the closing chunk.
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
