#include "server/routes/catalog_momentum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <execution>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/blocking.h"
#include "common/json_reader.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "core/normalize.h"
#include "server/http/request_readers.h"
#include "server/routes/catalog.h"
#include "server/routes/route.h"
#include "server/store/db_rows.h"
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

// A copy of `text` among the list's texts.
std::string_view keep_text(std::pmr::memory_resource& texts, std::string_view text) {
  if (text.empty()) return {};
  auto* copy = static_cast<char*>(texts.allocate(text.size(), 1));
  std::copy(text.begin(), text.end(), copy);
  return {copy, text.size()};
}

// The products being gathered, in the order they were first met, found by key.
struct ProductTable {
  MomentumProducts list;
  std::unordered_map<std::string, std::size_t> index;
  // The titles kept so far: a design's title repeats in every marketplace.
  std::unordered_set<std::string_view> titles;

  // A title among the list's texts, each distinct title kept once.
  std::string_view keep_title(std::string_view title) {
    if (title.empty()) return {};
    const auto found = titles.find(title);
    if (found != titles.end()) return *found;
    return *titles.insert(keep_text(*list.texts, title)).first;
  }

  // Adds a product under its key when the key is new; otherwise only fills a
  // stored empty title. `title` is kept only when the product takes it; it
  // may be one of `product`'s own texts, copied before `product` moves.
  void add(ProductForMomentum&& product, std::string_view title) {
    std::string key = product_key(product.marketplace, product.asin);
    auto [found, inserted] = index.try_emplace(std::move(key), list.products.size());
    if (inserted) {
      product.title = keep_title(title);
      list.products.push_back(std::move(product));
    } else if (ProductForMomentum& stored = list.products[found->second]; stored.title.empty()) {
      stored.title = keep_title(title);
    }
  }

  ProductForMomentum* find(const std::string& key) {
    auto found = index.find(key);
    return found == index.end() ? nullptr : &list.products[found->second];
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

Status add_catalog_products(const db::Connection& connection, ProductTable& table) {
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
  return db::for_each_row<std::string_view>(connection, kMomentumFactsSql, [&](std::tuple<std::string_view>&& row) {
    if (!read_json_selected_members(std::get<0>(row), members).ok()) return;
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
  });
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

// The snapshot rows of one product as its texts are stored (a product may
// be stored under several spellings), in storage order.
struct SnapshotGroup {
  std::string marketplace;
  std::string asin;
  std::vector<core::BsrSnapshotView> snapshots;
  std::vector<std::int64_t> rows;  // each snapshot's rowid: storage order
};

// Snapshot rows, grouped by stored spelling in the order the spellings were
// first met; the dates are kept in `dates`.
struct SnapshotRows {
  std::vector<SnapshotGroup> groups;
  std::unique_ptr<std::pmr::monotonic_buffer_resource> dates =
      std::make_unique<std::pmr::monotonic_buffer_resource>();
};

constexpr std::string_view kSnapshotRowidsSql = "SELECT MIN(rowid), MAX(rowid) FROM BsrSnapshot";

// Connections besides the request's own that read the snapshots, each a
// range of rowids, when they are idle.
constexpr std::size_t kSnapshotReaders = 3;
constexpr std::int64_t kSnapshotReaderCacheKibibytes = 1024;

Result<SnapshotRows> read_snapshot_rows(const db::Connection& connection, std::int64_t first, std::int64_t last) {
  // The snapshots come in storage order, one product after another, so a
  // run of rows names one spelling: each run is looked up once.
  SnapshotRows read;
  std::unordered_map<std::string, std::size_t> by_stored_texts;
  std::string stored;
  std::string previous;
  std::size_t group = 0;  // the group of the previous row
  bool group_known = false;
  using Row = std::tuple<std::string_view, std::string_view, std::string_view, double, std::int64_t>;
  const auto add = [&](Row&& values) {
    auto& [marketplace, asin, observed_at, rank, rowid] = values;
    // The marketplace's length first: texts may hold any byte.
    stored.assign(std::to_string(marketplace.size())).append(1, ':').append(marketplace).append(asin);
    if (!group_known || stored != previous) {
      auto [found, inserted] = by_stored_texts.try_emplace(stored, read.groups.size());
      if (inserted) read.groups.push_back({std::string(marketplace), std::string(asin), {}, {}});
      group = found->second;
      previous = stored;
      group_known = true;
    }
    SnapshotGroup& into = read.groups[group];
    into.snapshots.push_back({keep_text(*read.dates, observed_at), rank});
    into.rows.push_back(rowid);
  };
  Status stepped = db::for_each_row<std::string_view, std::string_view, std::string_view, double, std::int64_t>(
      connection, kMomentumSnapshotRangeSql, add, first, last);
  if (!stepped) return std::move(stepped).take_error();
  return read;
}

// Gives each listed product the snapshots of its spellings, in storage
// order (a product's few spellings are normalised once each, not once a
// row; rows of a spelling that names no listed product are dropped).
void attach_snapshots(std::vector<SnapshotRows>& parts, ProductTable& table) {
  // For each product, the group it took its snapshots from; for the rare
  // product stored under several spellings (or whose rows more than one
  // range holds), the rows of what it holds.
  std::vector<SnapshotGroup*> first_group(table.list.products.size(), nullptr);
  std::unordered_map<std::size_t, std::vector<std::int64_t>> merged_rows;
  for (SnapshotRows& part : parts) {
    for (SnapshotGroup& group : part.groups) {
      ProductForMomentum* product =
          table.find(product_key(trimmed_upper(group.marketplace), trimmed_upper(group.asin)));
      if (!product) continue;
      const auto index = static_cast<std::size_t>(product - table.list.products.data());
      if (!first_group[index]) {
        first_group[index] = &group;
        product->snapshots = std::move(group.snapshots);
        continue;
      }
      // Interleaved by row, as if the rows had been taken one by one.
      auto held = merged_rows.try_emplace(index, first_group[index]->rows).first;
      const std::vector<std::int64_t>& held_rows = held->second;
      std::vector<core::BsrSnapshotView> snapshots;
      std::vector<std::int64_t> rows;
      snapshots.reserve(product->snapshots.size() + group.snapshots.size());
      rows.reserve(snapshots.capacity());
      std::size_t a = 0;
      std::size_t b = 0;
      while (a < held_rows.size() || b < group.rows.size()) {
        const bool take_held = b == group.rows.size() || (a < held_rows.size() && held_rows[a] < group.rows[b]);
        if (take_held) {
          snapshots.push_back(product->snapshots[a]);
          rows.push_back(held_rows[a++]);
        } else {
          snapshots.push_back(group.snapshots[b]);
          rows.push_back(group.rows[b++]);
        }
      }
      product->snapshots = std::move(snapshots);
      held->second = std::move(rows);
    }
  }
  for (SnapshotRows& part : parts) table.list.dates.push_back(std::move(part.dates));
}

// Observation order: the date texts ascending, byte by byte (as SQLite
// orders text), rows with the same text in the order they were read.
void order_snapshots(ProductForMomentum& product) {
  std::stable_sort(product.snapshots.begin(), product.snapshots.end(),
                   [](const core::BsrSnapshotView& a, const core::BsrSnapshotView& b) { return a.date < b.date; });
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

Result<MomentumProducts> read_momentum_products(const db::Connection& connection,
                                                const std::shared_ptr<db::Pool>& pool) {
  ProductTable table;
  std::vector<SnapshotRows> parts;
  const auto bounds_read = db::query_rows<std::optional<std::int64_t>, std::optional<std::int64_t>>(
      connection, kSnapshotRowidsSql);
  if (!bounds_read) return bounds_read.error();
  const auto& bounds = *bounds_read;
  const bool any_snapshots = !bounds.empty() && std::get<0>(bounds[0]) && std::get<1>(bounds[0]);
  const std::int64_t first = any_snapshots ? *std::get<0>(bounds[0]) : 0;
  const std::int64_t last = any_snapshots ? *std::get<1>(bounds[0]) : -1;
  // The snapshots are the longest read. Connections that are idle at once
  // read them, a range of rowids each, on threads of their own while the
  // catalog facts and sold products are read here; without one they are
  // read here afterwards.
  std::vector<db::Connection> readers;
  while (any_snapshots && pool && readers.size() < kSnapshotReaders) {
    Result<db::Connection> idle = db::acquire_by(pool, std::chrono::steady_clock::now());
    if (!idle) break;
    readers.push_back(std::move(idle).value());
  }
  if (readers.empty()) {
    if (Status read = add_catalog_products(connection, table); !read) return read.error();
    if (Status read = add_sold_products(connection, table); !read) return read.error();
    if (any_snapshots) {
      Result<SnapshotRows> part = read_snapshot_rows(connection, first, last);
      if (!part) return std::move(part).take_error();
      parts.push_back(std::move(part).value());
    }
  } else {
    // Ranges of equal width, ascending (rowids are dense in practice),
    // reckoned without sign so that no span of rowids can overflow.
    const auto low = static_cast<std::uint64_t>(first);
    const std::uint64_t width = (static_cast<std::uint64_t>(last) - low) / readers.size() + 1;
    std::vector<std::future<Result<SnapshotRows>>> reading;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      const auto from = static_cast<std::int64_t>(low + width * i);
      const auto to = i + 1 == readers.size() ? last : static_cast<std::int64_t>(low + width * (i + 1) - 1);
      const db::Connection& reader = readers[i];
      // Each future waits for its thread however this scope is left.
      reading.push_back(std::async(std::launch::async, [&reader, from, to] {
        // The rows are read once: they need no cache of their own.
        db::LimitedPageCache small_cache(reader, kSnapshotReaderCacheKibibytes);
        return read_snapshot_rows(reader, from, to);
      }));
    }
    Status catalog = add_catalog_products(connection, table);
    if (catalog) catalog = add_sold_products(connection, table);
    // Every part is waited for before a failure is answered.
    std::optional<Error> failure;
    if (!catalog) failure = catalog.error();
    for (std::future<Result<SnapshotRows>>& reading_part : reading) {
      Result<SnapshotRows> part = reading_part.get();
      if (!part && !failure) failure = part.error();
      if (part) parts.push_back(std::move(part).value());
    }
    if (failure) return std::move(*failure);
  }
  attach_snapshots(parts, table);
  return std::move(table.list);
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
// share out, a few hundred kilobytes of text.
constexpr std::size_t kProductsPerPiece = 1024;

// The list of one answer while it is sent: the products as read, analysed
// and written a piece at a time as the client takes the answer. Memory holds
// the products still to be written and one piece, never the whole text.
struct MomentumStream {
  MomentumProducts list;
  WatchSet watched;
  double now = 0.0;
  std::shared_ptr<db::Pool> pool;
  std::size_t next = 0;  // the first product not written yet
  bool ended = false;    // the whole answer has been written
};

// The next piece of the answer {"products":[...]}: the entries of the next
// products, the opening before the first and the closing after the last.
// A product is let go of once its entry is written. Blocks (the analysis
// runs on the process-wide parallel pool); throws only when memory runs out.
std::string next_piece(MomentumStream& stream) {
  const std::size_t begin = stream.next;
  const std::size_t end = std::min(stream.list.products.size(), begin + kProductsPerPiece);
  std::vector<std::string> entries(end - begin);
  std::vector<char> failed(end - begin, 0);
  const auto make_entry = [&](std::size_t i) {
    ProductForMomentum& product = stream.list.products[begin + i];
    order_snapshots(product);
    JsonWriter entry;
    entry.reserve(kEntryBytes + kSnapshotBytes * product.snapshots.size());
    momentum_entry(entry, product, stream.watched, stream.now);
    entries[i] = entry.take();
    product = ProductForMomentum();
  };
  // An exception must not leave a pool thread (it would end the process): a
  // product whose work failed is done again here, where it may throw.
  std::vector<std::size_t> indexes(entries.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  std::for_each(std::execution::par, indexes.begin(), indexes.end(), [&](std::size_t i) {
    try {
      make_entry(i);
    } catch (...) {
      failed[i] = 1;
    }
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (failed[i]) make_entry(i);
  }

  std::size_t length = entries.size() + kPrefix.size() + kSuffix.size();
  for (const std::string& entry : entries) length += entry.size();
  std::string piece;
  piece.reserve(length);
  if (begin == 0) piece += kPrefix;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (begin + i > 0) piece += ',';
    piece += entries[i];
  }
  stream.next = end;
  if (end == stream.list.products.size()) {
    piece += kSuffix;
    stream.ended = true;
  }
  return piece;
}

// The answer 200 {"products":[...]} of the list read from `connection`, sent
// chunked as it is written: a large seller's list runs to hundreds of
// megabytes, and its whole text would be held at once otherwise.
Response products_answer(const db::Connection& connection, std::shared_ptr<db::Pool> pool) {
  auto stream = std::make_shared<MomentumStream>();
  stream->pool = std::move(pool);
  Result<MomentumProducts> list = read_momentum_products(connection, stream->pool);
  if (!list) return failed_read_response("the momentum list", list.error());
  stream->list = std::move(list).value();
  Result<WatchSet> watched = read_watch_set(connection);
  if (!watched) return failed_read_response("the momentum list's watchlist", watched.error());
  stream->watched = std::move(watched).value();
  stream->now = static_cast<double>(now_epoch_millis());

  Response response;
  response.status = 200;
  set_header(response.headers, "content-type", "application/json");
  response.body = StreamingBody{[stream]() -> boost::asio::awaitable<BodyPiece> {
    if (stream->ended) co_return BodyPiece{BodyPiece::Kind::end, {}};
    auto write = [stream] { return next_piece(*stream); };
    std::string piece = co_await run_blocking(db::blocking_threads(*stream->pool), std::move(write));
    co_return BodyPiece{BodyPiece::Kind::data, std::move(piece), stream->ended};
  }};
  return response;
}

}  // namespace

boost::asio::awaitable<Response> bsr_momentum_handler(AppState state) {
  auto work = [pool = state.db](db::Connection& connection) {
    return products_answer(connection, pool);
  };
  co_return co_await answer_in_heavy_turn(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> bsr_watchlist_patch_handler(AppState state, std::string marketplace,
                                                            std::string asin, WatchlistPatchPayload payload) {
  auto work = [marketplace = std::move(marketplace), asin = std::move(asin),
               payload = std::move(payload), pool = state.db](db::Connection& connection) -> Response {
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
    return products_answer(connection, pool);
  };
  co_return co_await answer_in_heavy_turn(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes

