#pragma once
// The rank snapshots that count (BsrSnapshot rows whose fact names no
// ImportFact row or a fact that is not undone), read one product at a time.
//
// A long watched history holds tens of millions of snapshots; the momentum
// list needs them product by product, each product's in date order. Read in
// that order from the copy BsrSnapshotByProduct (server/store/snapshot_order.h),
// the rows never visit the table and never need sorting, and a reader holds
// one product's rows at a time, whatever the size of the history.
//
// Products are told apart by marketplace and ASIN trimmed of spaces and
// upper-cased, as SQLite's TRIM and UPPER do, which is the order the copy
// keeps. For texts of printable ASCII that is also what a full Unicode trim
// and upper-casing gives. Rows whose marketplace or ASIN holds any other
// character (a tab, a non-ASCII letter) may belong with a product whose rows
// lie elsewhere in that order: the reader hands those few rows over whole,
// at the start and again after each step out of its read transaction, with
// their texts as stored, through the copy's partial index
// BsrSnapshotByProduct_unusualKey, and leaves them out of the products it
// reads.
//
// The copy is filled after the server starts
// (server/store/background_indexes.h). Until it is whole, the reader reads
// the same rows in the same order from BsrSnapshot while SQLite sorts them,
// in temp files rather than in memory: the first product comes only once the
// whole table is sorted, but the memory stays that of a page cache. On a
// database that keeps an interim version's indexes by product in the copy's
// place, the reader reads the same rows in the same order through them, and
// no copy is made. Which of the three it reads is what the schema says in
// its read transaction (snapshot_order::source).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "server/store/db_rows.h"
#include "server/store/snapshot_order.h"

namespace quorvex::server::db {

// The snapshots that count, by product and date, from the copy once it is
// whole; its ORDER BY is the copy's key, which SQLite then reads in order.
inline constexpr std::string_view kProductSnapshotsSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.snapshotRow FROM BsrSnapshotByProduct s"
    " WHERE s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId)"
    " ORDER BY s.productMarketplace, s.productAsin, s.observedAt";

// Going on from the copy after the product (?1, ?2), in another read
// transaction: the rest of the product's marketplace, then the marketplaces
// after it. Each seeks in the copy's key; two statements rather than one
// row value because a source that reads through an index on expressions
// seeks only on a range of its first column with a row value.
inline constexpr std::string_view kProductSnapshotsLaterInMarketplaceSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.snapshotRow FROM BsrSnapshotByProduct s"
    " WHERE s.productMarketplace = ?1 AND s.productAsin > ?2 AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))"
    " ORDER BY s.productAsin, s.observedAt";
inline constexpr std::string_view kProductSnapshotsInLaterMarketplacesSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.snapshotRow FROM BsrSnapshotByProduct s"
    " WHERE s.productMarketplace > ?1 AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))"
    " ORDER BY s.productMarketplace, s.productAsin, s.observedAt";

// The same from the table, sorted, until then.
inline constexpr std::string_view kProductSnapshotsFromTableSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.rowid FROM BsrSnapshot s"
    " WHERE s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId)"
    " ORDER BY UPPER(TRIM(s.marketplace)), UPPER(TRIM(s.asin)), s.observedAt";

// The snapshots that count whose marketplace or ASIN holds a character
// outside printable ASCII; the condition is the partial index's own.
inline constexpr std::string_view kUnusualKeySnapshotsSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.snapshotRow FROM BsrSnapshotByProduct s"
    " WHERE (s.marketplace GLOB '*[^ -~]*' OR s.asin GLOB '*[^ -~]*') AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))";

// The same from the table, until the copy is whole.
inline constexpr std::string_view kUnusualKeySnapshotsFromTableSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.rowid FROM BsrSnapshot s"
    " WHERE (s.marketplace GLOB '*[^ -~]*' OR s.asin GLOB '*[^ -~]*') AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))";

// The same through the interim version's index by product, which holds
// every column read (the rowid too) in the order asked for: no sort, no
// visit to the table.
inline constexpr std::string_view kProductSnapshotsFromInterimIndexSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.rowid FROM BsrSnapshot s INDEXED BY BsrSnapshot_product"
    " WHERE s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId)"
    " ORDER BY UPPER(TRIM(s.marketplace)), UPPER(TRIM(s.asin)), s.observedAt";

// The unusual rows through the interim version's partial index, whose
// condition this is.
inline constexpr std::string_view kUnusualKeySnapshotsFromInterimIndexSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.rowid FROM BsrSnapshot s"
    " INDEXED BY BsrSnapshot_unusualKey"
    " WHERE (s.marketplace GLOB '*[^ -~]*' OR s.asin GLOB '*[^ -~]*') AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))";

// Going on through the interim version's index by product after the
// product (?1, ?2), as from the copy. A row value over the index's
// expressions would seek only on its first column (every earlier product
// of the marketplace read again): these two seek on both.
inline constexpr std::string_view kProductSnapshotsLaterInMarketplaceFromInterimIndexSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.rowid FROM BsrSnapshot s INDEXED BY BsrSnapshot_product"
    " WHERE UPPER(TRIM(s.marketplace)) = ?1 AND UPPER(TRIM(s.asin)) > ?2 AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))"
    " ORDER BY UPPER(TRIM(s.asin)), s.observedAt";
inline constexpr std::string_view kProductSnapshotsInLaterMarketplacesFromInterimIndexSql =
    "SELECT s.marketplace, s.asin, s.observedAt, s.rank, s.rowid FROM BsrSnapshot s INDEXED BY BsrSnapshot_product"
    " WHERE UPPER(TRIM(s.marketplace)) > ?1 AND (s.factId IS NULL OR s.factId NOT IN"
    " (SELECT u.factId FROM ImportUndo u JOIN ImportFact f ON f.id = u.factId))"
    " ORDER BY UPPER(TRIM(s.marketplace)), UPPER(TRIM(s.asin)), s.observedAt";

// The statements the reader runs on each source. A source read in key
// order from a stored structure can go on after a product in another read
// transaction (its two `after_*` statements); the table, which SQLite
// sorts, cannot (it would sort again) and has none.
struct SnapshotSourceSql {
  std::string_view products;      // every product's rows, in product order
  std::string_view unusual_keys;  // the rows of unusual keys
  std::string_view after_in_marketplace;         // ?1 marketplace, ?2 ASIN (keys)
  std::string_view after_in_later_marketplaces;  // ?1 marketplace (key)
};

constexpr SnapshotSourceSql source_sql(snapshot_order::Source source) {
  switch (source) {
    case snapshot_order::Source::copy:
      return {kProductSnapshotsSql, kUnusualKeySnapshotsSql, kProductSnapshotsLaterInMarketplaceSql,
              kProductSnapshotsInLaterMarketplacesSql};
    case snapshot_order::Source::interim_index:
      return {kProductSnapshotsFromInterimIndexSql, kUnusualKeySnapshotsFromInterimIndexSql,
              kProductSnapshotsLaterInMarketplaceFromInterimIndexSql,
              kProductSnapshotsInLaterMarketplacesFromInterimIndexSql};
    case snapshot_order::Source::table: break;
  }
  return {kProductSnapshotsFromTableSql, kUnusualKeySnapshotsFromTableSql, {}, {}};
}

// One snapshot as read. `date` points into texts its holder keeps.
struct SnapshotRow {
  std::string_view date;  // observedAt as stored
  double rank = 0;
  std::int64_t row = 0;   // BsrSnapshot's rowid: storage order
};

// True when `a` comes first in a product's order: by date (byte by byte, as
// SQLite orders text), then in storage order.
bool before_in_product(const SnapshotRow& a, const SnapshotRow& b);

// One product's snapshots, in date order, those of the same date in storage
// order. The rows' dates point into `texts`, which moves with the record.
struct ProductSnapshots {
  std::string marketplace;  // trimmed of spaces, upper-cased (ASCII)
  std::string asin;         // likewise
  std::vector<SnapshotRow> rows;
  std::vector<char> texts;
};

// A snapshot of a marketplace or ASIN outside printable ASCII, its texts as
// stored.
struct UnusualSnapshot {
  std::string marketplace;
  std::string asin;
  std::string date;
  double rank = 0;
  std::int64_t row = 0;
};

// Reads the snapshots that count from one connection, product after
// product, in the order of the product key. By the rules of for_each_row
// (server/store/db_rows.h): rows whose columns cannot be read (texts that
// are not UTF-8 text, a rank that is not a number) are skipped; a statement
// that cannot be prepared for a reason of its own reads no rows; a failure
// of the database, in preparing or in any step, is an error, never fewer
// rows taken for all of them.
//
// The connection must outlive the reader and be used by no one else while
// the reader lives; read inside one read transaction (db::Transaction), all
// the rows come from one committed state. Used by one thread at a time
// (not necessarily the same one).
//
// A reader of a stored order may step out of the read transaction between
// two products (pause, the transaction ended, a new one begun, resume):
// each product's rows still come from one committed state, and every
// product after the last one next() returned comes once, those of the new
// state, as do the rows of unusual keys take_unusual() gives from then on.
class ProductSnapshotReader {
 public:
  // Prepares the statements and reads the unusual rows; the error when the
  // database fails.
  static Result<ProductSnapshotReader> open(const Connection& connection);

  // The rows of unusual marketplaces or ASINs (see above), in no order of
  // note, of the state the products next() reads come from: read by open()
  // and again by each resume(). They are not among the products next()
  // reads.
  std::vector<UnusualSnapshot> take_unusual() { return std::move(unusual_); }

  // The next product into `product` (its former content replaced): true,
  // or false once every product has been read; the error when a step fails.
  Result<bool> next(ProductSnapshots& product);

  // Whether the reader can step out of its read transaction: it reads a
  // stored order (not the table while SQLite sorts it).
  bool can_pause() const;

  // Lets go of its statements, so that the read transaction can end; only
  // when can_pause(). next() must not be called until resume().
  void pause();

  // Inside a new read transaction on the same connection: goes on with the
  // products after the last one next() returned (the first row read ahead
  // of the next product is read again), and reads the rows of unusual keys
  // again, for take_unusual(). The error when the database fails,
  // or when the new state offers another source while products are left
  // to read (snapshot_order::source: the rows read after the pause would
  // not be all of them).
  Status resume();

 private:
  ProductSnapshotReader(const Connection& connection, snapshot_order::Source source, Statement statement)
      : connection_(&connection), source_(source), statement_(std::move(statement)) {}

  // Puts back the connection's in-memory sorting when the reader ends.
  struct SortInMemoryAgain {
    void operator()(sqlite3* handle) const;
  };

  const Connection* connection_;
  snapshot_order::Source source_;
  Statement statement_;
  // Stepped once `statement_` has no more rows (after a resume: the
  // marketplaces after the last product's).
  Statement then_;
  // The key of the last product next() returned, once one was.
  std::optional<std::pair<std::string, std::string>> last_;
  // The connection, while its sorts go to temp files for this reader.
  std::unique_ptr<sqlite3, SortInMemoryAgain> sorting_in_files_;
  std::vector<UnusualSnapshot> unusual_;
  // The first row of the next product, stepped already; its key is the
  // one below.
  struct Carried {
    std::string date;
    double rank = 0;
    std::int64_t row = 0;
  };
  std::optional<Carried> carried_;
  // The stored texts of the latest row read and their key.
  std::string marketplace_text_, asin_text_, marketplace_key_, asin_key_;
  // Where each row's date starts in the product's texts.
  std::vector<std::size_t> dates_;
  bool ended_ = false;
};

}  // namespace quorvex::server::db
