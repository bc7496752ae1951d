// Catalog ingest: products posted by the browser extension become catalog
// rows and "products" import facts.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/time_util.h"
#include "common/unicode.h"
#include "core/sales_agg.h"
#include "server/routes/catalog.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/uuid.h"

namespace quorvex::server::routes {

namespace {

// A new title, type or colour list replaces the stored one only when it says
// something; an absent image or price keeps the stored one.
constexpr std::string_view kUpsertProductSql =
    "INSERT INTO PlenkProductMetadata(marketplace, asin, title, productType, imageUrl, colors, price, lastSeenAt)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT(marketplace, asin) DO UPDATE SET\n"
    "  title = CASE WHEN excluded.title <> '' THEN excluded.title ELSE PlenkProductMetadata.title END,\n"
    "  productType = CASE WHEN excluded.productType <> '' THEN excluded.productType\n"
    "                     ELSE PlenkProductMetadata.productType END,\n"
    "  imageUrl = COALESCE(excluded.imageUrl, PlenkProductMetadata.imageUrl),\n"
    "  colors = CASE WHEN excluded.colors <> '[]' THEN excluded.colors ELSE PlenkProductMetadata.colors END,\n"
    "  price = COALESCE(excluded.price, PlenkProductMetadata.price),\n"
    "  lastSeenAt = excluded.lastSeenAt";

constexpr std::string_view kInsertFactSql =
    "INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt, uploadedAt)\n"
    "VALUES (?1, 'products', ?2, 'catalog-ingest', ?3, ?3)";

// One product item as the catalog stores it.
struct CatalogProduct {
  std::string asin;
  std::string marketplace;
  std::string title;
  std::string product_type;
  std::optional<std::string> image_url;
  std::string colors;
  std::optional<double> price;
};

const std::string* text_member(const nlohmann::json& item, std::string_view key) {
  const nlohmann::json* value = find_json_member(item, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The item as a catalog row, or nullopt when its ASIN is unusable (missing,
// not a text, or not 10 bytes once trimmed and upper-cased).
std::optional<CatalogProduct> read_product(const nlohmann::json& item) {
  const std::string* asin = text_member(item, "asin");
  if (asin == nullptr) return std::nullopt;
  CatalogProduct product;
  product.asin = trimmed_upper(*asin);
  if (product.asin.size() != 10) return std::nullopt;

  const std::string* marketplace = text_member(item, "marketplace");
  product.marketplace = marketplace != nullptr ? trimmed_upper(*marketplace) : "US";
  const std::string* title = text_member(item, "title");
  product.title = title != nullptr ? std::string(trim_white_space(*title)) : std::string();
  const std::string* product_type = text_member(item, "productType");
  std::optional<std::string_view> stated_type;
  if (product_type != nullptr) stated_type = *product_type;
  product.product_type = core::clean_product_type(stated_type, product.title);
  if (const std::string* image_url = text_member(item, "imageUrl")) product.image_url = *image_url;
  const nlohmann::json* colors = find_json_member(item, "colors");
  product.colors = colors != nullptr ? to_json_text(*colors) : "[]";
  const nlohmann::json* price = find_json_member(item, "price");
  if (price != nullptr && price->is_number()) product.price = price->get<double>();
  return product;
}

// The items of a body: the body itself when it is an array, else its
// `products` when that is an array, else the body as the one item.
const nlohmann::json* item_list(const nlohmann::json& body) {
  if (body.is_array()) return &body;
  const nlohmann::json* products = find_json_member(body, "products");
  if (products != nullptr && products->is_array()) return products;
  return nullptr;
}

// Writes every usable item in one transaction: the number stored, or the
// answer to give instead.
Result<std::int64_t, Response> ingest(const db::Connection& connection, const nlohmann::json& body) {
  Result<db::Transaction> transaction = db::Transaction::begin(connection);
  if (!transaction) return json_error(500, "Transaction start failed");
  const std::string stamp = now_rfc3339_utc();

  const nlohmann::json* list = item_list(body);
  std::vector<const nlohmann::json*> items;
  if (list != nullptr) {
    for (const nlohmann::json& item : *list) items.push_back(&item);
  } else {
    items.push_back(&body);
  }

  std::int64_t imported = 0;
  for (const nlohmann::json* item : items) {
    std::optional<CatalogProduct> product = read_product(*item);
    if (!product) continue;
    // A failing write ends the request: the transaction is rolled back (or
    // SQLite has already ended it), so nothing is counted that was not kept.
    Result<std::int64_t> upserted =
        db::execute(connection, kUpsertProductSql, product->marketplace, product->asin, product->title,
                    product->product_type, product->image_url, product->colors, product->price, stamp);
    if (!upserted) return database_error_response();
    const std::string fact_id = "fact_" + product->asin + "_" + new_uuid_v4();
    Result<std::int64_t> recorded = db::execute(connection, kInsertFactSql, fact_id, to_json_text(*item), stamp);
    if (!recorded) return database_error_response();
    ++imported;
  }

  if (!transaction->commit()) return json_error(500, "Transaction commit failed");
  return imported;
}

}  // namespace

boost::asio::awaitable<Response> catalog_ingest_handler(AppState state, nlohmann::json body) {
  auto work = [body = std::move(body)](db::Connection& connection) -> Response {
    Result<std::int64_t, Response> imported = ingest(connection, body);
    if (!imported) return std::move(imported).take_error();
    return json_response(200, to_json_text(nlohmann::json{{"imported", *imported}, {"ok", true}}));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
