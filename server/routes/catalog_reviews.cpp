// The dashboard's customer reviews with a written comment (the script worker
// writes them; the server only lists them) and its product-status summary.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "server/routes/catalog.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

// SQLite's trim removes spaces only: a comment of line breaks counts as
// written.
constexpr std::string_view kReviewsSql =
    "SELECT id, asin, marketplace, designName, designId, productType, headline, comment, author,\n"
    "       reviewDate, rating, verifiedPurchase, imageUrl, bsr, lastSold, reviewUrl, reviewImages, createdAt\n"
    "FROM ProductReview\n"
    "WHERE comment IS NOT NULL AND length(trim(comment)) > 0\n"
    "ORDER BY reviewDate DESC, createdAt DESC\n"
    "LIMIT 250";

// The stored images as the JSON they hold; an empty list when there are
// none or the text is not JSON.
nlohmann::json review_images(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::array();
  JsonResult<nlohmann::json> images = read_json_value(*text);
  if (!images) return nlohmann::json::array();
  return std::move(images).value();
}

}  // namespace

boost::asio::awaitable<Response> reviews_handler(AppState state) {
  auto work = [](db::Connection& connection) -> Response {
    using Text = std::optional<std::string>;
    auto rows =
        db::query_rows<std::string, std::string, std::string, Text, Text, Text, std::string, std::string, Text,
                       std::string, double, std::int64_t, Text, std::optional<std::int64_t>, Text, Text, Text,
                       std::string>(connection, kReviewsSql);
    if (!rows) return failed_read_response("the reviews", rows.error());
    nlohmann::json reviews = nlohmann::json::array();
    for (auto& row : *rows) {
      auto& [id, asin, marketplace, design_name, design_id, product_type, headline, comment, author, review_date,
             rating, verified_purchase, image_url, bsr, last_sold, review_url, images, created_at] = row;
      reviews.push_back({{"asin", std::move(asin)},
                         {"author", json_or_null(author)},
                         {"bsr", json_or_null(bsr)},
                         {"comment", std::move(comment)},
                         {"createdAt", std::move(created_at)},
                         {"designId", json_or_null(design_id)},
                         {"designName", json_or_null(design_name)},
                         {"headline", std::move(headline)},
                         {"id", std::move(id)},
                         {"imageUrl", json_or_null(image_url)},
                         {"lastSold", json_or_null(last_sold)},
                         {"marketplace", std::move(marketplace)},
                         {"productType", json_or_null(product_type)},
                         {"rating", rating},
                         {"reviewDate", std::move(review_date)},
                         {"reviewImages", review_images(images)},
                         {"reviewUrl", json_or_null(review_url)},
                         {"verifiedPurchase", verified_purchase != 0}});
    }
    return json_response(200, to_json_text(nlohmann::json{{"reviews", std::move(reviews)}}));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> status_summary_handler(AppState) {
  // A placeholder until product statuses are tracked.
  static const std::string text =
      R"({"kpis":{"processingProducts":0,"rejectedProducts":0,"timedOutProducts":0,"underReviewProducts":0},)"
      R"("recentProductStatus":[]})";
  co_return json_response(200, text);
}

}  // namespace quorvex::server::routes
