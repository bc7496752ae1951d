#pragma once
// The rank snapshots in product order: BsrSnapshotByProduct, a copy of the
// BsrSnapshot columns the momentum list reads, keyed by product (marketplace
// and ASIN trimmed of spaces and upper-cased, as SQLite's TRIM and UPPER make
// them), then date, then the snapshot's own key. Triggers on BsrSnapshot keep
// it equal to the table, whoever writes (the script worker too). Its partial
// index BsrSnapshotByProduct_unusualKey finds the few rows whose marketplace
// or ASIN holds a character outside printable ASCII
// (server/store/bsr_snapshots.h says why they matter).
//
// A copy rather than an index, because of how it comes into being on a long
// history. One CREATE INDEX over tens of millions of snapshots holds the
// database's write lock for minutes, and every writer that waits longer than
// its busy timeout (the script worker's included) fails meanwhile. The copy
// is filled after the server listens, in steps that each hold the write lock
// for some tens of milliseconds:
//  1. begin: one short transaction makes the table under its filling name
//     (BsrSnapshotByProductFill), its partial index, the triggers and the
//     table of their notes (BsrSnapshotByProductDisplaced, which holds at
//     most the notes of the last write). From then on every write to
//     BsrSnapshot reaches the copy.
//  2. fill: the snapshots of one committed state are sorted into a private
//     temporary database (temp files, small buffers), under a read
//     transaction only; then they go into the copy in order, some thousands
//     per transaction with a pause after each that lets other writers in.
//     A row goes in only if the copy lacks its key: a row the triggers put
//     there is newer, and a snapshot deleted meanwhile has left its key
//     behind with no row (so no deleted row comes back).
//     Once every sorted row is in, the keys left by deletes go, in steps
//     of their own.
//  3. finish: one short transaction takes the few keys left since, makes
//     the triggers those of a whole copy (a delete deletes), and gives the
//     table its name, the mark that it is whole; readers use it from then
//     on.
// An interim version kept indexes by product in the copy's place
// (kInterimIndex and its partial index of unusual keys). Where both are there as it made
// them, they hold what the copy would hold, in its order, and SQLite keeps
// them true to the table with no trigger to lose: they stay, the momentum
// list reads through them (Source::interim_index), no copy is made, and a
// copy found beside them (an earlier start's) is discarded. Dropping them
// would hold the write lock for seconds on a long history, since SQLite
// visits every page of an index to free it. Indexes of those names with
// other definitions are dropped before the fill (drop_replaced_indexes),
// whose rows then take their pages instead of growing the file by as much.
// A fill cut short (the server stopped, killed) keeps its rows and its
// triggers, so the copy stays true to the table; the next start sorts again
// and fills what is missing.
//
// The copy is true to the table only while all of its triggers are there:
// a tool that bulk-loads BsrSnapshot may drop them, and writes made
// meanwhile never reach the copy. Whoever trusts the copy checks them
// (kWholeSql); a copy without all of them is discarded, in steps, and made
// again.

#include <chrono>
#include <functional>
#include <string_view>

#include "common/result.h"

struct sqlite3;

namespace quorvex::server::db::snapshot_order {

inline constexpr std::string_view kTable = "BsrSnapshotByProduct";
inline constexpr std::string_view kFillingTable = "BsrSnapshotByProductFill";

// One row, one column: 1 when the copy is whole and all of its triggers are
// there (it is then equal to the table), else 0.
extern const std::string_view kWholeSql;

// The interim version's indexes by product. Trusted only with exactly the
// definitions it gave them, as SQLite keeps them in sqlite_schema:
//   CREATE INDEX BsrSnapshot_product ON BsrSnapshot(UPPER(TRIM(marketplace)),
//     UPPER(TRIM(asin)),observedAt,rank,factId,marketplace,asin)
//   CREATE INDEX BsrSnapshot_unusualKey ON BsrSnapshot(marketplace,asin)
//     WHERE marketplace GLOB '*[^ -~]*' OR asin GLOB '*[^ -~]*'
inline constexpr std::string_view kInterimIndex = "BsrSnapshot_product";

// Where the snapshots are read in product order from.
enum class Source {
  table,          // BsrSnapshot itself, sorted by the statement
  copy,           // the copy, whole with all of its triggers
  interim_index,  // BsrSnapshot through both trusted interim indexes
};

// The source the connection's schema offers, the interim indexes first:
// read inside the read transaction that then reads the snapshots.
Result<Source> source(sqlite3 *handle);

enum class State {
  absent,     // neither table: a database of an earlier version
  filling,    // begun, not whole
  whole,
  untrusted,  // a copy, whole or not, without all of its triggers
};

// The state the connection's schema shows.
Result<State> state(sqlite3 *handle);

// Waits the given time between two steps of work that holds the write lock
// (so that other writers get in), and answers false to stop the work.
using Pause = std::function<bool(std::chrono::milliseconds)>;

// Takes an untrusted copy away: its triggers in one transaction, then its
// rows some thousands at a time (a pause after each), then the table. The
// error when the database fails, or when it was stopped ("stopped"; the
// state is then untrusted still, or absent).
Status discard(sqlite3 *handle, const Pause &pause);

// Drops the indexes an interim version kept in the copy's place, without
// overwriting their pages; a no-op when they are gone. Called only where
// they are not trusted (source() is not Source::interim_index).
Status drop_replaced_indexes(sqlite3 *handle);

// Step 1, in one transaction (a no-op unless absent).
Status begin(sqlite3 *handle);

// Step 2. Between two batches it calls `pause`. The error when the
// database fails, or when the fill was stopped ("stopped"; its rows are
// kept).
Status fill(sqlite3 *handle, const Pause &pause);

// Step 3.
Status finish(sqlite3 *handle);

}  // namespace quorvex::server::db::snapshot_order
