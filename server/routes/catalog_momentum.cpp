#include "server/routes/catalog_momentum.h"

#include <algorithm>
#include <cmath>
#include <execution>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/logging.h"
#include "common/time_util.h"
#include "core/normalize.h"
#include "server/http/request_readers.h"
#include "server/routes/catalog.h"
#include "server/routes/sold_products.h"
#include "server/store/db_rows.h"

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

// The products being gathered, in the order they were first met, found by key.
struct ProductTable {
  std::vector<ProductForMomentum> products;
  std::unordered_map<std::string, std::size_t> index;

  // Adds a product under its key when the key is new; otherwise only fills a
  // stored empty title.
  void add(ProductForMomentum product) {
    std::string key = product_key(product.marketplace, product.asin);
    auto [found, inserted] = index.try_emplace(std::move(key), products.size());
    if (inserted) {
      products.push_back(std::move(product));
    } else if (ProductForMomentum& stored = products[found->second]; stored.title.empty()) {
      stored.title = std::move(product.title);
    }
  }

  ProductForMomentum* find(const std::string& key) {
    auto found = index.find(key);
    return found == index.end() ? nullptr : &products[found->second];
  }
};

// A text member of a fact payload: `key` when the payload has it, else
// `fallback`; only a text value counts (a non-text `key` does not fall back).
const nlohmann::json* text_member_or(const nlohmann::json& payload, std::string_view key,
                                     std::string_view fallback) {
  const nlohmann::json* value = find_json_member(payload, key);
  if (!value) value = find_json_member(payload, fallback);
  return value && value->is_string() ? value : nullptr;
}

// The product a catalog fact names, or nullopt when it names none.
std::optional<ProductForMomentum> product_of_fact(std::string_view payload_text) {
  JsonResult<nlohmann::json> payload = read_json_value(payload_text);
  if (!payload) return std::nullopt;
  const nlohmann::json* asin = find_json_member(*payload, "asin");
  if (!asin || !asin->is_string()) return std::nullopt;

  ProductForMomentum product;
  product.asin = trimmed_upper(asin->get_ref<const std::string&>());
  if (product.asin.size() != 10) return std::nullopt;
  const nlohmann::json* marketplace = find_json_member(*payload, "marketplace");
  product.marketplace =
      marketplace && marketplace->is_string() ? trimmed_upper(marketplace->get_ref<const std::string&>()) : "US";
  if (const nlohmann::json* title = text_member_or(*payload, "title", "productTitle")) {
    product.title = title->get<std::string>();
  }
  if (const nlohmann::json* design_id = text_member_or(*payload, "designId", "_designId")) {
    product.designId = design_id->get<std::string>();
  }
  return product;
}

void add_catalog_products(const db::Connection& connection, ProductTable& table) {
  for (auto& [payload] : db::query_rows<std::string>(connection, kMomentumFactsSql)) {
    if (std::optional<ProductForMomentum> product = product_of_fact(payload)) table.add(std::move(*product));
  }
}

void add_sold_products(const db::Connection& connection, ProductTable& table) {
  for (auto& [asin_text, marketplace, title] : read_sold_products(connection)) {
    ProductForMomentum product;
    product.asin = trimmed_upper(asin_text);
    if (product.asin.size() != 10) continue;
    product.marketplace = marketplace ? trimmed_upper(*marketplace) : std::string();
    if (product.marketplace.empty()) product.marketplace = "US";
    product.title = title ? std::move(*title) : product.asin;
    table.add(std::move(product));
  }
}

void attach_snapshots(const db::Connection& connection, ProductTable& table) {
  // A product's snapshots mostly come one after another with the same
  // texts: the product found for the previous row serves again.
  std::string last_marketplace, last_asin;
  ProductForMomentum* last_product = nullptr;
  bool have_last = false;
  const auto attach = [&](std::tuple<std::string, std::string, std::string, double>&& row) {
    auto& [marketplace, asin, observed_at, rank] = row;
    if (!have_last || marketplace != last_marketplace || asin != last_asin) {
      last_product = table.find(product_key(trimmed_upper(marketplace), trimmed_upper(asin)));
      last_marketplace = std::move(marketplace);
      last_asin = std::move(asin);
      have_last = true;
    }
    if (last_product) last_product->snapshots.push_back({std::move(observed_at), rank});
  };
  db::for_each_row<std::string, std::string, std::string, double>(connection, kMomentumSnapshotsSql, attach);
}

// Observation order: the date texts ascending, byte by byte (as SQLite
// orders text), rows with the same text in the order they were read.
void order_snapshots(ProductForMomentum& product) {
  std::stable_sort(product.snapshots.begin(), product.snapshots.end(),
                   [](const core::BsrSnapshot& a, const core::BsrSnapshot& b) { return a.date < b.date; });
}

}  // namespace

std::string product_key(std::string_view marketplace, std::string_view asin) {
  std::string key;
  key.reserve(marketplace.size() + 1 + asin.size());
  key.append(marketplace).append(":").append(asin);
  return key;
}

void snapshot_entry(JsonWriter& out, std::span<const core::BsrSnapshot> snapshots) {
  out.begin_array();
  for (const core::BsrSnapshot& snapshot : snapshots) {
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
  nlohmann::json entry = core::bsr_momentum_to_json_value(result);
  if (!entry.is_object()) entry = nlohmann::json::object();
  entry["asin"] = product.asin;
  entry["designId"] = product.designId ? nlohmann::json(*product.designId) : nlohmann::json(nullptr);
  entry["isWatched"] = watched.contains(product_key(product.marketplace, product.asin));
  entry["marketplace"] = product.marketplace;
  entry["niche"] = product.niche ? nlohmann::json(*product.niche) : nlohmann::json(nullptr);
  entry["title"] = product.title;
  entry.erase("snapshots");

  // The members come out of the value in key order; the snapshots, written
  // straight to the text, go where their key belongs among them.
  constexpr std::string_view kSnapshotsKey = "snapshots";
  bool snapshots_written = false;
  const auto write_snapshots = [&] {
    out.key(kSnapshotsKey);
    snapshot_entry(out, product.snapshots);
    snapshots_written = true;
  };
  out.begin_object();
  for (const auto& [key, value] : entry.items()) {
    if (!snapshots_written && std::string_view(key) > kSnapshotsKey) write_snapshots();
    out.key(key);
    out.json(value);
  }
  if (!snapshots_written) write_snapshots();
  out.end_object();
}

std::vector<ProductForMomentum> read_momentum_products(const db::Connection& connection) {
  ProductTable table;
  add_catalog_products(connection, table);
  add_sold_products(connection, table);
  attach_snapshots(connection, table);
  return std::move(table.products);
}

WatchSet read_watch_set(const db::Connection& connection) {
  WatchSet watched;
  for (auto& [marketplace, asin] : db::query_rows<std::string, std::string>(connection, kWatchedProductsSql)) {
    watched.insert(product_key(trimmed_upper(marketplace), trimmed_upper(asin)));
  }
  return watched;
}

std::vector<std::string> compute_bsr_momentum_list(const db::Connection& connection) {
  std::vector<ProductForMomentum> products = read_momentum_products(connection);
  const WatchSet watched = read_watch_set(connection);
  const double now = static_cast<double>(now_epoch_millis());

  // Each product is ordered, analysed and written on the parallel pool. An
  // exception must not leave a pool thread (it would end the process): a
  // product whose work failed is done again here, where it may throw.
  std::vector<std::string> entries(products.size());
  std::vector<char> failed(products.size(), 0);
  const auto make_entry = [&](std::size_t i) {
    order_snapshots(products[i]);
    JsonWriter entry;
    entry.reserve(kEntryBytes + kSnapshotBytes * products[i].snapshots.size());
    momentum_entry(entry, products[i], watched, now);
    entries[i] = entry.take();
  };
  std::vector<std::size_t> indexes(products.size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  std::for_each(std::execution::par, indexes.begin(), indexes.end(), [&](std::size_t i) {
    try {
      make_entry(i);
    } catch (...) {
      failed[i] = 1;
    }
  });
  for (std::size_t i = 0; i < products.size(); ++i) {
    if (failed[i]) make_entry(i);
  }
  return entries;
}

namespace {

constexpr std::string_view kPrefix = "{\"products\":[";
constexpr std::string_view kSuffix = "]}";
constexpr std::size_t kPieceBytes = 64 * 1024;

// The answer {"products":[...]} sent from the finished entries a few at a
// time, with its exact Content-Length: the list runs to tens of megabytes,
// and writing it into one text first would cost a whole extra copy.
Response products_answer(std::vector<std::string> entries, std::shared_ptr<db::Pool> pool) {
  std::size_t length = kPrefix.size() + kSuffix.size() + (entries.empty() ? 0 : entries.size() - 1);
  for (const std::string& entry : entries) length += entry.size();

  struct Pieces {
    std::vector<std::string> entries;
    std::shared_ptr<db::Pool> pool;
    std::size_t next = 0;
    bool ended = false;
  };
  auto pieces = std::make_shared<Pieces>();
  pieces->entries = std::move(entries);
  pieces->pool = std::move(pool);
  Response response;
  response.status = 200;
  set_header(response.headers, "content-type", "application/json");
  set_header(response.headers, "content-length", std::to_string(length));
  response.body = StreamingBody{[pieces]() -> boost::asio::awaitable<BodyPiece> {
    if (pieces->ended) co_return BodyPiece{BodyPiece::Kind::end, {}};
    std::string piece;
    piece.reserve(kPieceBytes * 2);
    if (pieces->next == 0) piece += kPrefix;
    while (pieces->next < pieces->entries.size() && piece.size() < kPieceBytes) {
      if (pieces->next > 0) piece += ',';
      std::string done = std::move(pieces->entries[pieces->next++]);
      piece += done;
    }
    if (pieces->next == pieces->entries.size()) {
      piece += kSuffix;
      pieces->ended = true;
    }
    co_return BodyPiece{BodyPiece::Kind::data, std::move(piece)};
  }};
  return response;
}

}  // namespace

boost::asio::awaitable<Response> bsr_momentum_handler(AppState state) {
  auto work = [pool = state.db](db::Connection& connection) {
    return products_answer(compute_bsr_momentum_list(connection), pool);
  };
  Result<Response> answer = co_await db::run(state.db, std::move(work));
  if (!answer) co_return database_error_response();
  co_return std::move(answer).value();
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
    return products_answer(compute_bsr_momentum_list(connection), pool);
  };
  Result<Response> answer = co_await db::run(state.db, std::move(work));
  if (!answer) co_return database_error_response();
  co_return std::move(answer).value();
}

}  // namespace quorvex::server::routes

