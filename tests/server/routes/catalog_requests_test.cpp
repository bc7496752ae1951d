// The catalog routes' request records read through the typed body reader.

#include "server/routes/catalog_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "server/http/request_readers.h"

namespace quorvex::server::routes {
namespace {

// Builds a POST carrying `body` under the given Content-Type header; the method and path are
// fixed, so each test changes only the body and its declared type.
Request json_request(std::string body, std::string content_type = "application/json") {
  Request request;
  request.method = "POST";
  request.path = "/api/dashboard/plenk/products/bulk-price";
  request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

// The refusal of `body` read as T: status and plain text.
template <class T>
std::pair<unsigned, std::string> refusal(std::string body, std::string content_type = "application/json") {
  // A body that is wrongly accepted yields {0, "read"}, which matches no expected case, so the
  // mistake shows up in the comparison instead of being skipped.
  Result<T, Response> read = read_json_body<T>(json_request(std::move(body), std::move(content_type)));
  if (read.ok()) return {0, "read"};
  // The refusal body must hold the text alternative; if it does not, std::get throws
  // std::bad_variant_access and the test fails.
  return {read.error().status, std::get<std::string>(read.error().body)};
}

// Every 422 text starts with this prefix, followed by the field path and the reader's message with
// its one-based line and column.
constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";

TEST(CatalogRequestsTest, BulkPriceRequestReadsObjectAndArrayForms) {
  // An empty updates array is accepted and reads as an empty list.
  Result<BulkPriceRequest, Response> empty = read_json_body<BulkPriceRequest>(json_request(R"({"updates":[]})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->updates.empty());

  // Only the required keys, an integer price, an unknown key, then every key.
  Result<BulkPriceRequest, Response> read = read_json_body<BulkPriceRequest>(json_request(
      R"({"extra":{"x":[1]},"updates":[{"asin":" b0example1 ","newPrice":19},
          {"asin":"B0EXAMPLE2","designId":"d-1","marketplace":"uk","productType":"Hoodie",
           "title":"Cat","oldPrice":null,"newPrice":2.5e1,"Asin":"ignored"},
          ["B0EXAMPLE3",null,null,null,"T",18.5,17]]})"));
  // The unknown top-level key and the differently cased "Asin" do not make the reader refuse the
  // body.
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->updates.size(), 3u);
  const PriceUpdateItem& bare = read->updates[0];
  // At this stage the asin is kept exactly as sent, spaces and lower case included, and the
  // integer 19 reads as the double 19.0.
  EXPECT_EQ(bare.asin, " b0example1 ");
  EXPECT_EQ(bare.newPrice, 19.0);
  EXPECT_FALSE(bare.designId || bare.marketplace || bare.productType || bare.title || bare.oldPrice);
  const PriceUpdateItem& full = read->updates[1];
  EXPECT_EQ(full.designId, "d-1");
  EXPECT_EQ(full.marketplace, "uk");
  EXPECT_EQ(full.productType, "Hoodie");
  EXPECT_EQ(full.title, "Cat");
  // An explicit null oldPrice reads as an empty optional, the same as leaving the key out; 2.5e1
  // below reads as 25.
  EXPECT_FALSE(full.oldPrice);
  EXPECT_EQ(full.newPrice, 25.0);
  // The array form is positional (asin, designId, marketplace, productType, title, oldPrice,
  // newPrice), so "T" at index 4 is the title and 18.5 is the oldPrice.
  const PriceUpdateItem& array = read->updates[2];
  EXPECT_EQ(array.asin, "B0EXAMPLE3");
  EXPECT_EQ(array.title, "T");
  EXPECT_EQ(array.oldPrice, 18.5);
  EXPECT_EQ(array.newPrice, 17.0);
}

TEST(CatalogRequestsTest, CompletionAndWatchlistRead) {
  Result<CompleteActionPayload, Response> report =
      read_json_body<CompleteActionPayload>(json_request(R"({"id":"B0EXAMPLE1_1","success":null})"));
  // A null success reads as absent, and an absent success counts as success, which gives the
  // status "completed".
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->id, "B0EXAMPLE1_1");
  EXPECT_FALSE(report->success);
  EXPECT_FALSE(report->error);
  EXPECT_TRUE(reports_success(*report));
  EXPECT_EQ(completion_status(*report), "completed");

  // Array form; what follows the first value is not examined.
  report = read_json_body<CompleteActionPayload>(json_request(R"(["del-42",false,"Listing not found"] trailing)"));
  // The array form fills id, success and error in that order; success false turns the status into
  // "failed".
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->error, "Listing not found");
  EXPECT_FALSE(reports_success(*report));
  EXPECT_EQ(completion_status(*report), "failed");

  Result<WatchlistPatchPayload, Response> patch = read_json_body<WatchlistPatchPayload>(json_request("{}"));
  // An empty object is accepted; with watched absent, requests_watch answers true.
  ASSERT_TRUE(patch.ok());
  EXPECT_TRUE(requests_watch(*patch));
  EXPECT_FALSE(patch->note);
  // In the array form, watched comes first and note second.
  patch = read_json_body<WatchlistPatchPayload>(json_request(R"([false,"later"])"));
  ASSERT_TRUE(patch.ok());
  EXPECT_FALSE(requests_watch(*patch));
  EXPECT_EQ(patch->note, "later");
  // A null watched is treated like a missing key, so it again requests a watch.
  patch = read_json_body<WatchlistPatchPayload>(json_request(R"({"watched":null,"note":"n"})"));
  ASSERT_TRUE(patch.ok());
  EXPECT_TRUE(requests_watch(*patch));
}

TEST(CatalogRequestsTest, RefusalsCarryStatusPathAndReaderText) {
  struct Case {
    const char* what;
    std::pair<unsigned, std::string> got;
    unsigned status;
    std::string text;
  };
  // Columns are one-based positions where the reader stopped. In {"update":[]} that is 13, the
  // closing brace, where the missing field is noticed. In the duplicate case, 23 is the closing
  // quote of the second "updates" key. For {} the reader reports asin, not newPrice, and a
  // six-element item array is refused because the struct needs seven.
  const Case cases[] = {
      {"second update without newPrice",
       refusal<BulkPriceRequest>(R"({"updates":[{"asin":"A","newPrice":1},{"asin":"B"}]})"), 422,
       std::string(k422) + "updates[1]: missing field `newPrice` at line 1 column 50"},
      {"newPrice as a string", refusal<BulkPriceRequest>(R"({"updates":[{"asin":"A","newPrice":"19.99"}]})"), 422,
       std::string(k422) +
           "updates[0].newPrice: invalid type: string \"19.99\", expected f64 at line 1 column 42"},
      {"asin missing before newPrice", refusal<BulkPriceRequest>(R"({"updates":[{}]})"), 422,
       std::string(k422) + "updates[0]: missing field `asin` at line 1 column 14"},
      {"asin null", refusal<BulkPriceRequest>(R"({"updates":[{"asin":null,"newPrice":1}]})"), 422,
       std::string(k422) + "updates[0].asin: invalid type: null, expected a string at line 1 column 24"},
      {"updates missing", refusal<BulkPriceRequest>(R"({"update":[]})"), 422,
       std::string(k422) + "missing field `updates` at line 1 column 13"},
      {"updates twice", refusal<BulkPriceRequest>(R"({"updates":[],"updates":[]})"), 422,
       std::string(k422) + "duplicate field `updates` at line 1 column 23"},
      {"item array too short", refusal<BulkPriceRequest>(R"({"updates":[["A",null,null,null,null,null]]})"), 422,
       std::string(k422) +
           "updates[0]: invalid length 6, expected struct PriceUpdateItem with 7 elements at line 1 column 42"},
      {"completion without id", refusal<CompleteActionPayload>(R"({"success":true})"), 422,
       std::string(k422) + "missing field `id` at line 1 column 16"},
      {"completion id twice", refusal<CompleteActionPayload>(R"({"id":"a","id":"b"})"), 422,
       std::string(k422) + "duplicate field `id` at line 1 column 14"},
      {"completion success as text", refusal<CompleteActionPayload>(R"({"id":"a","success":"yes"})"), 422,
       std::string(k422) + "success: invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {"watchlist empty array", refusal<WatchlistPatchPayload>("[]"), 422,
       std::string(k422) + "invalid length 0, expected struct WatchlistPatchPayload with 2 elements at line 1 column 2"},
      {"watchlist note twice", refusal<WatchlistPatchPayload>(R"({"note":"a","note":null})"), 422,
       std::string(k422) + "duplicate field `note` at line 1 column 18"},
      {"watchlist as a number", refusal<WatchlistPatchPayload>("7"), 422,
       std::string(k422) + "invalid type: integer `7`, expected struct WatchlistPatchPayload at line 1 column 1"},
      {"completion as text/plain", refusal<CompleteActionPayload>(R"({"id":"a"})", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"unfinished JSON", refusal<CompleteActionPayload>(R"({"id":"a",)"), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 10"},
  };
  // Each mismatch carries the case label, so a failure names the body that caused it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.first, c.status) << c.what;
    EXPECT_EQ(c.got.second, c.text) << c.what;
  }
}

}  // namespace
}  // namespace quorvex::server::routes
