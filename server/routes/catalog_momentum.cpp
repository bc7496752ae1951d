#include "server/routes/catalog_momentum.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <execution>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>
#include <tbb/task_group.h>

#include "common/blocking.h"
#include "common/json_reader.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "core/normalize.h"
#include "server/http/answer_spool.h"
#include "server/http/request_readers.h"
#include "server/routes/catalog.h"
#include "server/routes/route.h"
#include "server/store/bsr_snapshots.h"
#include "server/store/db_files.h"
#include "server/store/db_rows.h"
#include "server/store/reader_holds.h"
#include "server/store/sold_products.h"

namespace quorvex::server::routes {

namespace {

// Room reserved for one entry's text: its members and, per snapshot, an
// object such as {"date":"2024-03-05T10:30:00Z","rank":123456.789}.
constexpr std::size_t kEntryBytes = 1024;
constexpr std::size_t kSnapshotBytes = 48;

// Watching replaces the note (a watch without one clears it); unwatching
// keeps it and writes nothing for a product never watched.
constexpr std::string_view kWatchSql =
    "INSERT INTO BsrWatchlist(asin, marketplace, isWatched, note, updatedAt) VALUES (?1, ?2, 1, ?3, ?4)"
    " ON CONFLICT(asin, marketplace) DO UPDATE SET isWatched = 1, note = excluded.note,"
    " updatedAt = excluded.updatedAt";
constexpr std::string_view kUnwatchSql =
    "UPDATE BsrWatchlist SET isWatched = 0, updatedAt = ?3 WHERE asin = ?1 AND marketplace = ?2";

constexpr std::string_view kWatchWriteError = "Failed to update the watchlist";
// The answer to a watchlist change that was stored when the list after it
// could not be read.
constexpr std::string_view kSavedWithoutList =
    R"({"error":"The watchlist change was saved; the list after it could not be read","saved":true})";

// Where the list is spooled while its client takes it: beside the database
// (the file a link leads to, as its write-ahead log), in the folder the
// server has checked takes writes at start, so that the spools' budget is
// measured on the database's own disk (a folder in memory, as /tmp often
// is, would hold every spooled list in memory).
std::filesystem::path spool_folder(const AppState& state) {
  return db::database_files(state.config->db_path).folder;
}

// A copy of `text` among the list's texts.
std::string_view keep_text(std::pmr::memory_resource& texts, std::string_view text) {
  if (text.empty()) return {};
  auto* copy = static_cast<char*>(texts.allocate(text.size(), 1));
  std::copy(text.begin(), text.end(), copy);
  return {copy, text.size()};
}

// The products of the list, in the order they were first met, found by key.
// Their titles are held in one buffer, each distinct title once: a
// design's title repeats in every marketplace.
struct ProductTable {
  std::vector<ProductForMomentum> products;
  std::unordered_map<std::string, std::size_t> index;
  std::pmr::monotonic_buffer_resource texts;
  std::unordered_set<std::string_view> titles;

  // A title among the list's texts, each distinct title kept once.
  std::string_view keep_title(std::string_view title) {
    if (title.empty()) return {};
    const auto found = titles.find(title);
    if (found != titles.end()) return *found;
    return *titles.insert(keep_text(texts, title)).first;
  }

  // Adds a product under its key when the key is new; otherwise only fills a
  // stored empty title. `title` is kept only when the product takes it; it
  // may be one of `product`'s own texts, copied before `product` moves.
  void add(ProductForMomentum&& product, std::string_view title) {
    std::string key = product_key(product.marketplace, product.asin);
    auto [found, inserted] = index.try_emplace(std::move(key), products.size());
    if (inserted) {
      product.title = keep_title(title);
      products.push_back(std::move(product));
    } else if (ProductForMomentum& stored = products[found->second]; stored.title.empty()) {
      stored.title = keep_title(title);
    }
  }

  // The place of the product of `key`, if listed.
  std::optional<std::size_t> find(const std::string& key) const {
    auto found = index.find(key);
    if (found == index.end()) return std::nullopt;
    return found->second;
  }
};

// The members of a catalog fact's payload that name its product.
enum FactMember : std::size_t { kAsin, kMarketplace, kTitle, kProductTitle, kDesignId, kUnderscoreDesignId, kFactMembers };

// The text of `member` when the payload has it, else that of `fallback`;
// only a text value counts (a non-text `member` does not fall back).
const std::string* text_member_or(std::span<const JsonSelectedMember> members, FactMember member,
                                  FactMember fallback) {
  const JsonSelectedMember& chosen = members[member].found ? members[member] : members[fallback];
  return chosen.found && chosen.value.kind == JsonScalar::Kind::string ? &chosen.value.text : nullptr;
}

// Adds the product a catalog fact's payload names, if any.
void add_fact_product(std::string_view payload, std::array<JsonSelectedMember, kFactMembers>& members,
                      ProductTable& table) {
  if (!read_json_selected_members(payload, members).ok()) return;
  const JsonSelectedMember& asin_member = members[kAsin];
  if (!asin_member.found || asin_member.value.kind != JsonScalar::Kind::string) return;
  ProductForMomentum product;
  product.asin = trimmed_upper(asin_member.value.text);
  if (product.asin.size() != 10) return;
  const JsonSelectedMember& market = members[kMarketplace];
  product.marketplace =
      market.found && market.value.kind == JsonScalar::Kind::string ? trimmed_upper(market.value.text) : "US";
  if (const std::string* design = text_member_or(members, kDesignId, kUnderscoreDesignId)) {
    product.designId = *design;
  }
  const std::string* title_text = text_member_or(members, kTitle, kProductTitle);
  table.add(std::move(product), title_text ? std::string_view(*title_text) : std::string_view());
}

// Reads the catalog facts into `table`. The facts of a large catalog take
// seconds to read: when `asked()` turns true (the log's keeper wants the
// read transaction ended), the statement ends after the fact just read,
// `step_out` ends the transaction and begins another, and a new statement
// goes on after that fact. A fact read twice changes nothing (a product
// already listed only takes a title it lacks), so a fact whose place
// cannot be read is simply never one to step out after.
Status add_catalog_products(const db::Connection& connection, ProductTable& table,
                            const std::function<bool()>& asked, const std::function<Status()>& step_out) {
  // Each payload is read in place as its row is stepped, keeping only the
  // members that name the product (no tree of the payload is built): the
  // facts are never held all at once.
  std::array<JsonSelectedMember, kFactMembers> members;
  members[kAsin].key = "asin";
  members[kMarketplace].key = "marketplace";
  members[kTitle].key = "title";
  members[kProductTitle].key = "productTitle";
  members[kDesignId].key = "designId";
  members[kUnderscoreDesignId].key = "_designId";
  std::optional<std::pair<std::string, std::int64_t>> after;  // the fact read last before stepping out
  for (;;) {
    Result<db::Statement> statement = db::Statement::prepare(connection, after ? kMomentumFactsAfterSql : kMomentumFactsSql);
    if (!statement) {
      if (db::last_error_was_the_database(connection)) return std::move(statement).take_error();
      return ok_status();
    }
    if (after && !db::bind_all(statement->handle(), after->first, after->second)) return ok_status();
    bool stepping_out = false;
    while (!stepping_out) {
      Result<bool> has_row = db::step(connection, statement->handle());
      if (!has_row) {
        if (db::last_error_was_the_database(connection)) return std::move(has_row).take_error();
        return ok_status();
      }
      if (!*has_row) return ok_status();
      sqlite3_stmt* row = statement->handle();
      std::string_view payload;
      if (db::read_column(row, 2, payload)) add_fact_product(payload, members, table);
      std::int64_t rowid = 0;
      std::string_view recorded_at;
      if (asked() && db::read_column(row, 0, rowid) && db::read_column(row, 1, recorded_at)) {
        after.emplace(std::string(recorded_at), rowid);
        stepping_out = true;
      }
    }
    *statement = db::Statement();  // ended before its transaction
    if (Status stepped = step_out(); !stepped) return stepped;
  }
}

Status add_sold_products(const db::Connection& connection, ProductTable& table) {
  Result<std::vector<db::SoldProductRow>> sold = read_sold_products(connection);
  if (!sold) return std::move(sold).take_error();
  for (auto& [asin_text, marketplace, title] : *sold) {
    ProductForMomentum product;
    product.asin = trimmed_upper(asin_text);
    if (product.asin.size() != 10) continue;
    product.marketplace = marketplace ? trimmed_upper(*marketplace) : std::string();
    if (product.marketplace.empty()) product.marketplace = "US";
    const std::string_view title_text = title ? std::string_view(*title) : std::string_view(product.asin);
    table.add(std::move(product), title_text);
  }
  return ok_status();
}

}  // namespace

std::string product_key(std::string_view marketplace, std::string_view asin) {
  std::string key;
  key.reserve(marketplace.size() + 1 + asin.size());
  key.append(marketplace).append(":").append(asin);
  return key;
}

void snapshot_entry(JsonWriter& out, std::span<const core::BsrSnapshotView> snapshots) {
  out.begin_array();
  for (const core::BsrSnapshotView& snapshot : snapshots) {
    out.begin_object();
    out.key("date");
    out.string(snapshot.date);
    out.key("rank");
    out.number(snapshot.rank);
    out.end_object();
  }
  out.end_array();
}

void momentum_entry(JsonWriter& out, const ProductForMomentum& product, const WatchSet& watched,
                    double now) {
  const core::BsrMomentumResult result = core::analyze_bsr_momentum_internal(product.snapshots, now);
  const bool is_watched = watched.contains(product_key(product.marketplace, product.asin));
  // The list's own members, in byte order of their names.
  const core::AddedMember added[] = {
      {"asin", [&](JsonWriter& w) { w.string(product.asin); }},
      {"designId", [&](JsonWriter& w) { w.string_or_null(product.designId); }},
      {"isWatched", [&](JsonWriter& w) { w.boolean(is_watched); }},
      {"marketplace", [&](JsonWriter& w) { w.string(product.marketplace); }},
      {"niche", [&](JsonWriter& w) { w.string_or_null(product.niche); }},
      {"snapshots", [&](JsonWriter& w) { snapshot_entry(w, product.snapshots); }},
      {"title", [&](JsonWriter& w) { w.string(product.title); }},
  };
  core::write_bsr_momentum_result(out, result, core::MemberOrder::by_name, added);
}

Result<WatchSet> read_watch_set(const db::Connection& connection) {
  auto rows = db::query_rows<std::string, std::string>(connection, kWatchedProductsSql);
  if (!rows) return std::move(rows).take_error();
  WatchSet watched;
  for (auto& [marketplace, asin] : *rows) {
    watched.insert(product_key(trimmed_upper(marketplace), trimmed_upper(asin)));
  }
  return watched;
}

namespace {

constexpr std::string_view kPrefix = "{\"products\":[";
constexpr std::string_view kSuffix = "]}";
// Products analysed and written together: enough for the parallel pool to
// share out, and at most about this many snapshots (a few megabytes of
// text), however long each product's history.
constexpr std::size_t kProductsPerPiece = 1024;
constexpr std::size_t kSnapshotsPerPiece = 64 * 1024;

// The products of one piece and the snapshots they point into.
struct Piece {
  std::vector<std::size_t> products;
  std::vector<db::ProductSnapshots> read;
  std::size_t snapshots = 0;
};

// One answer of the list while it is made. Its connection reads in a read
// transaction from the first read to the last snapshot, so that every read
// sees one committed state whatever other writers commit meanwhile; it ends
// with the last row read, not with the client's download. The exceptions
// are the log's upkeep (server/store/reader_holds.h, PausableRead) and the
// waits for something other than the database: when the log's keeper asks,
// the list steps out of its transaction between two of its first reads or
// between two products' snapshots, and goes on in a new one, in a later
// committed state, with the products after the last one it read; and it
// steps out the same way while it waits for its client between two pieces
// (a list made as its client takes it) or for room in its spool, going on
// when it reads again. What was read before is kept (the products and the
// watchlist read at the start among it), but for the snapshots of unusual
// keys, which are read again in the new state: each product's snapshots
// still come from one state, and every product listed at the start comes
// once, none missing. A list read while SQLite sorts the table (before the
// copy in product order is whole) cannot go on elsewhere and never steps
// out. The snapshots are read a product at a time: memory holds the
// products' names, the rare snapshots of unusual keys and two pieces (the
// one being written and the next, read ahead), never the history.
//
// The members are destroyed from the last: the reader, then the
// transaction, then the registration as a pausable read, then the
// connection.
struct MomentumStream {
  std::shared_ptr<db::Pool> pool;
  db::Connection connection;
  db::PausableRead pausable;
  std::optional<db::Transaction> reading;
  std::optional<db::ProductSnapshotReader> snapshots;  // until every product's are read
  ProductTable table;
  std::vector<char> written;  // per product: its entry is written
  // Snapshots of marketplaces or ASINs outside printable ASCII, by the key
  // of the product they belong to, of the state the snapshots are read in
  // now (read again after each step out).
  std::unordered_map<std::string, std::vector<db::UnusualSnapshot>> unusual;
  WatchSet watched;
  double now = 0.0;
  std::size_t unlisted = 0;  // where to look for products without snapshots
  std::optional<Piece> ahead;  // the products of the next piece, read already
  bool gathered_all = false;   // every product has gone into a piece
  std::size_t entries = 0;     // entries written so far
  bool ended = false;          // the whole answer has been written
  bool paused = false;         // out of its read transaction until it reads again
};

// Takes the snapshot reader's rows of unusual keys, those of the state it
// reads in now, in place of any read before.
void take_unusual(MomentumStream& stream) {
  stream.unusual.clear();
  for (db::UnusualSnapshot& snapshot : stream.snapshots->take_unusual()) {
    std::string key = product_key(trimmed_upper(snapshot.marketplace), trimmed_upper(snapshot.asin));
    stream.unusual[std::move(key)].push_back(std::move(snapshot));
  }
}

// Gives the product at `index` its snapshots, `rows` and those of unusual
// keys, in the product's order, and takes it into `piece`.
void take_product(MomentumStream& stream, Piece& piece, std::size_t index, std::span<const db::SnapshotRow> rows) {
  ProductForMomentum& product = stream.table.products[index];
  stream.written[index] = 1;
  std::vector<db::SnapshotRow> merged;
  const auto unusual = stream.unusual.find(product_key(product.marketplace, product.asin));
  if (unusual != stream.unusual.end()) {
    merged.assign(rows.begin(), rows.end());
    for (const db::UnusualSnapshot& snapshot : unusual->second) {
      merged.push_back({snapshot.date, snapshot.rank, snapshot.row});
    }
    std::sort(merged.begin(), merged.end(), db::before_in_product);
    rows = merged;
  }
  product.snapshots.reserve(rows.size());
  for (const db::SnapshotRow& row : rows) product.snapshots.push_back({row.date, row.rank});
  piece.snapshots += rows.size();
  piece.products.push_back(index);
}

// Ends the list's read transaction where it can go on later in another
// (resume_reading): the snapshot reader, if open, lets go of its
// statements, the transaction ends, and the read no longer counts as
// inside one for the log's keeper (server/store/reader_holds.h). Nothing
// when the list is not inside its read transaction or cannot go on
// elsewhere (its reader reads the table while SQLite sorts it). Called
// between two statements of the list (never while one is open but the
// reader's), before any wait that is not for the database.
void pause_reading(MomentumStream& stream) {
  if (!stream.reading || (stream.snapshots && !stream.snapshots->can_pause())) return;
  if (stream.snapshots) stream.snapshots->pause();
  stream.reading.reset();
  stream.pausable.reading_ended();
  stream.paused = true;
}

// After pause_reading, before the list reads again: registers the read
// again (waiting while the log's keeper asks the readers to step out, as a
// read about to begin does), begins a new read transaction, and the reader
// goes on in it after the last product it read. The error when the
// transaction cannot begin or the reader cannot go on in it.
Status resume_reading(MomentumStream& stream) {
  if (!stream.paused) return ok_status();
  stream.paused = false;
  // Left first: a read waiting to begin counts already (PausableRead::enter).
  stream.pausable.leave();
  stream.pausable = db::PausableRead::enter(stream.pool);
  Result<db::Transaction> reading = db::Transaction::begin(stream.connection);
  if (!reading) return reading.error();
  stream.reading.emplace(std::move(reading).value());
  if (!stream.snapshots) return ok_status();
  if (Status resumed = stream.snapshots->resume(); !resumed) return resumed;
  take_unusual(stream);
  return ok_status();
}

// When the log's keeper asks the readers to step out and the list is
// inside its read transaction: steps out and in again, in a new read
// transaction once the keeper is done.
Status step_out_if_asked(MomentumStream& stream) {
  if (!stream.reading || !stream.pausable.asked()) return ok_status();
  pause_reading(stream);
  return resume_reading(stream);
}

// Gathers the next products: those with snapshots as the reader gives them,
// then those without. An error when reading the snapshots failed.
Result<Piece> gather_piece(MomentumStream& stream) {
  Piece piece;
  while (piece.products.size() < kProductsPerPiece && piece.snapshots < kSnapshotsPerPiece) {
    if (stream.snapshots) {
      // Each product's rows are copied out as read: the list may step out
      // between any two products.
      if (Status stepped = step_out_if_asked(stream); !stepped) return stepped.error();
      db::ProductSnapshots read;
      Result<bool> more = stream.snapshots->next(read);
      if (!more) return std::move(more).take_error();
      if (!*more) {
        // Nothing more is read: the read transaction ends here.
        stream.snapshots.reset();
        stream.reading.reset();
        stream.pausable.reading_ended();
        continue;
      }
      // A product's rows all come together, so it is never met twice.
      const std::optional<std::size_t> index = stream.table.find(product_key(read.marketplace, read.asin));
      if (!index || stream.written[*index]) continue;
      take_product(stream, piece, *index, read.rows);
      piece.read.push_back(std::move(read));
    } else {
      while (stream.unlisted < stream.written.size() && stream.written[stream.unlisted]) ++stream.unlisted;
      if (stream.unlisted == stream.written.size()) {
        stream.gathered_all = true;
        break;
      }
      take_product(stream, piece, stream.unlisted, {});
    }
  }
  return piece;
}

// Lets go of the snapshot reader, the read transaction, the registration
// as a pausable read and the connection, in that order.
void end_reading(MomentumStream& stream) {
  stream.snapshots.reset();
  stream.reading.reset();
  stream.pausable.leave();
  stream.connection = db::Connection();
}

// The next piece of the answer {"products":[...]}: the entries of the next
// products, the opening before the first and the closing after the last.
// While the products of this piece are analysed (on the process-wide
// parallel pool), this thread reads those of the next one: reading the
// snapshots is the longer part, and only the thread holding the connection
// can do it. A product is let go of once its entry is written; once the
// last is, the connection goes back to the pool. Blocks; the error when
// reading the snapshots failed; throws only when memory runs out.
Result<std::string> next_piece(MomentumStream& stream) {
  if (Status resumed = resume_reading(stream); !resumed) return resumed.error();
  if (!stream.ahead) {
    Result<Piece> first = gather_piece(stream);
    if (!first) return std::move(first).take_error();
    stream.ahead.emplace(std::move(first).value());
  }
  const Piece current = std::move(*stream.ahead);
  stream.ahead.reset();
  const std::vector<std::size_t>& products = current.products;
  std::vector<std::string> entries(products.size());
  std::vector<char> failed(products.size(), 0);
  const auto make_entry = [&](std::size_t i) {
    const ProductForMomentum& product = stream.table.products[products[i]];
    JsonWriter entry;
    entry.reserve(kEntryBytes + kSnapshotBytes * product.snapshots.size());
    momentum_entry(entry, product, stream.watched, stream.now);
    entries[i] = entry.take();
  };
  // An exception must not leave a pool thread (it would end the process): a
  // product whose work failed is done again here, where it may throw.
  std::vector<std::size_t> indexes(entries.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  std::atomic<bool> analysed = false;
  const std::function<void()> wake = stream.pausable.waker();
  tbb::task_group analysis;
  analysis.run([&] {
    try {
      std::for_each(std::execution::par, indexes.begin(), indexes.end(), [&](std::size_t i) {
        try {
          make_entry(i);
        } catch (...) {
          failed[i] = 1;
        }
      });
    } catch (...) {
      std::fill(failed.begin(), failed.end(), 1);
    }
    analysed = true;
    wake();
  });
  std::optional<Result<Piece>> next;
  Status stepped = ok_status();
  try {
    // The products of the next piece are others than this one's.
    next.emplace(stream.gathered_all ? Result<Piece>(Piece{}) : gather_piece(stream));
    // While it waits for the analysis (long on a busy machine), the list
    // steps out of its read transaction as soon as the log's keeper asks.
    const auto done = [&analysed] { return analysed.load(); };
    while (*next && stepped && stream.pausable.wait_unless_asked(done)) stepped = step_out_if_asked(stream);
  } catch (...) {
    analysis.wait();
    throw;
  }
  analysis.wait();
  if (!*next) return std::move(*next).take_error();
  if (!stepped) return stepped.error();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (failed[i]) make_entry(i);
  }
  for (std::size_t index : products) stream.table.products[index] = ProductForMomentum();
  // Only the end of the products leaves a piece empty.
  const bool last = (*next)->products.empty();
  if (!last) stream.ahead.emplace(std::move(*next).value());

  std::size_t length = entries.size() + kPrefix.size() + kSuffix.size();
  for (const std::string& entry : entries) length += entry.size();
  std::string piece;
  piece.reserve(length);
  if (stream.entries == 0) piece += kPrefix;
  for (std::string& entry : entries) {
    if (stream.entries++ > 0) piece += ',';
    piece += entry;
    entry = std::string();
  }
  if (last) {
    piece += kSuffix;
    stream.ended = true;
    end_reading(stream);
  }
  return piece;
}

// The rest of the answer made piece by piece as its client takes it, on a
// thread of the database pool, beginning with `pending` when it is there:
// the way of an answer for which the disk has no room. Whoever sends it
// holds the turn and the connection until it ends; the list steps out of
// its read transaction after each piece, while its client takes it (the
// caller has stepped out before `pending`), so a stalled client never keeps
// the write-ahead log from being cut.
std::function<boost::asio::awaitable<BodyPiece>()> pieces_as_taken(std::shared_ptr<MomentumStream> stream,
                                                                  std::optional<std::string> pending) {
  auto first = std::make_shared<std::optional<std::string>>(std::move(pending));
  return [stream, first]() -> boost::asio::awaitable<BodyPiece> {
    if (*first) {
      std::string piece = std::move(**first);
      first->reset();
      co_return BodyPiece{BodyPiece::Kind::data, std::move(piece), stream->ended};
    }
    if (stream->ended) co_return BodyPiece{BodyPiece::Kind::end, {}};
    auto write = [stream] {
      Result<std::string> piece = next_piece(*stream);
      pause_reading(*stream);
      return piece;
    };
    Result<std::string> piece = co_await run_blocking(db::blocking_threads(*stream->pool), std::move(write));
    if (!piece) {
      log_failed_read("the momentum list's rank snapshots, its answer started,", piece.error());
      co_return BodyPiece{BodyPiece::Kind::failed, {}};
    }
    co_return BodyPiece{BodyPiece::Kind::data, std::move(piece).value(), stream->ended};
  };
}

// Makes the rest of the answer into `spool`, on a thread of the database
// pool, piece after piece at the database's speed, and then gives back the
// connection (its read transaction ended) before the spool lets go of the
// turn. Stops early when the answer's client is gone. While the spool
// waits for room, the list is out of its read transaction. When the spool
// has no room for a piece, the rest is made as the client takes it instead
// (pieces_as_taken), that piece first.
void make_rest(const std::shared_ptr<MomentumStream>& stream, AnswerSpool& spool) {
  std::string failure;
  const auto pause = [&stream = *stream] { pause_reading(stream); };
  try {
    while (!stream->ended && !spool.abandoned()) {
      Result<std::string> piece = next_piece(*stream);
      if (!piece) {
        failure = "reading the momentum list's rank snapshots failed: " + piece.error().message;
        break;
      }
      if (Status written = spool.append(*piece, pause); !written) {
        if (spool.abandoned()) break;
        logging::logger("quorvex_server::routes")
            ->warn("The momentum list goes on as its client takes it: {}", written.error().message);
        pause_reading(*stream);
        spool.stream_rest(pieces_as_taken(stream, std::move(piece).value()));
        return;
      }
    }
  } catch (const std::exception& error) {
    failure = std::string("making the momentum list failed: ") + error.what();
  }
  end_reading(*stream);
  if (stream->ended) {
    spool.finish();
  } else {
    spool.fail(failure.empty() ? "the momentum list's client is gone" : failure);
  }
}

// The answer 200 {"products":[...]} of the list read on `connection`, which
// the answer's making keeps until its last row is read, sent chunked: a
// large seller's list runs to hundreds of megabytes. The list is made at the
// database's speed into a temporary file in `spool_folder` (on the pool's
// threads) while the client is sent what is written so far, so a slow
// client holds no connection, no read transaction and no turn. Where the
// spools' budget or the disk has no room (server/http/answer_spool.h), the
// list is made as its client takes it instead, holding the turn and the
// connection until its end (the listener's write limit bounds a stalled
// client) but its read transaction only while it reads. 500
// {"error":"Database error"} when the database fails before the answer
// starts; a failure after that ends the connection without the closing
// chunk, so that no client takes a cut list for a whole one.
Response products_answer(db::Connection&& connection, std::shared_ptr<db::Pool> pool,
                         const std::filesystem::path& spool_folder) {
  auto stream = std::make_shared<MomentumStream>();
  stream->pool = pool;
  stream->connection = std::move(connection);
  stream->pausable = db::PausableRead::enter(pool);
  Result<db::Transaction> reading = db::Transaction::begin(stream->connection);
  if (!reading) {
    return failed_read_response("the momentum list", reading.error());
  }
  stream->reading.emplace(std::move(reading).value());
  const auto asked = [&stream = *stream] { return stream.pausable.asked(); };
  const auto step_out = [&stream = *stream] { return step_out_if_asked(stream); };
  if (Status read = add_catalog_products(stream->connection, stream->table, asked, step_out); !read) {
    return failed_read_response("the momentum list's catalog facts", read.error());
  }
  if (Status stepped = step_out_if_asked(*stream); !stepped) return failed_read_response("the momentum list", stepped.error());
  if (Status read = add_sold_products(stream->connection, stream->table); !read) {
    return failed_read_response("the momentum list's sold products", read.error());
  }
  if (Status stepped = step_out_if_asked(*stream); !stepped) return failed_read_response("the momentum list", stepped.error());
  Result<WatchSet> watched = read_watch_set(stream->connection);
  if (!watched) return failed_read_response("the momentum list's watchlist", watched.error());
  stream->watched = std::move(watched).value();
  if (Status stepped = step_out_if_asked(*stream); !stepped) return failed_read_response("the momentum list", stepped.error());
  Result<db::ProductSnapshotReader> snapshots = db::ProductSnapshotReader::open(stream->connection);
  if (!snapshots) return failed_read_response("the momentum list's rank snapshots", snapshots.error());
  if (!snapshots->can_pause()) stream->pausable.leave();
  stream->snapshots.emplace(std::move(snapshots).value());
  take_unusual(*stream);
  stream->written.assign(stream->table.products.size(), 0);
  stream->now = static_cast<double>(now_epoch_millis());

  // The first piece is written before the answer starts, so that a
  // database that fails at once is answered as such.
  Result<std::string> first = next_piece(*stream);
  if (!first) return failed_read_response("the momentum list's rank snapshots", first.error());

  Response response;
  response.status = 200;
  set_header(response.headers, "content-type", "application/json");
  Result<std::shared_ptr<AnswerSpool>> made = AnswerSpool::create(spool_folder);
  const auto pause = [&stream = *stream] { pause_reading(stream); };
  Status written = made ? made.value()->append(*first, pause) : Status(made.error());
  if (!written) {
    logging::logger("quorvex_server::routes")
        ->warn("The momentum list is made as its client takes it: {}", written.error().message);
    pause_reading(*stream);
    response.body = StreamingBody{pieces_as_taken(stream, std::move(first).value())};
    return response;
  }
  std::shared_ptr<AnswerSpool> spool = std::move(made).value();
  if (stream->ended) {
    spool->finish();
  } else {
    auto rest = [stream, spool] { make_rest(stream, *spool); };
    boost::asio::post(db::blocking_threads(*pool).executor(), std::move(rest));
  }
  response.body = AnswerSpool::body(std::move(spool));
  return response;
}

}  // namespace

boost::asio::awaitable<Response> bsr_momentum_handler(AppState state) {
  // The answer takes the connection over until its end.
  auto work = [pool = state.db, folder = spool_folder(state)](db::Connection& connection) {
    return products_answer(std::move(connection), pool, folder);
  };
  co_return co_await answer_in_heavy_turn(std::move(state), HeavyWork::read, std::move(work));
}

boost::asio::awaitable<Response> bsr_watchlist_patch_handler(AppState state, std::string marketplace,
                                                            std::string asin, WatchlistPatchPayload payload) {
  auto work = [marketplace = std::move(marketplace), asin = std::move(asin),
               payload = std::move(payload), pool = state.db,
               folder = spool_folder(state)](db::Connection& connection) -> Response {
    core::CoreResult<std::string> valid_asin = core::normalize_asin(asin);
    if (!valid_asin.ok()) return json_error(400, valid_asin.error().reason);
    const std::string market = trimmed_upper(marketplace);
    const std::string updated_at = now_rfc3339_utc();
    Result<std::int64_t> written =
        requests_watch(payload)
            ? db::execute(connection, kWatchSql, valid_asin.value(), market, payload.note, updated_at)
            : db::execute(connection, kUnwatchSql, valid_asin.value(), market, updated_at);
    if (!written) {
      logging::logger("quorvex_server::routes::catalog")
          ->error("Failed to update the watchlist for {}:{}: {}", market, valid_asin.value(),
                  written.error().message);
      return json_error(500, kWatchWriteError);
    }
    // The change is stored: a list that cannot be read after it must not
    // make it look failed.
    Response list = products_answer(std::move(connection), pool, folder);
    if (list.status == 200) return list;
    return json_response(200, std::string(kSavedWithoutList));
  };
  co_return co_await answer_in_heavy_turn(std::move(state), HeavyWork::write, std::move(work));
}

}  // namespace quorvex::server::routes

