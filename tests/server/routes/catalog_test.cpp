// The catalog routes through the real quorvex-server binary with every
// native route enabled, on a small SQLite fixture written the way the script
// worker writes it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/time_util.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/native_server.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/timestamps.h"

namespace quorvex::server {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::HttpAnswer;
using testing::json_of;

// Test server with every native route enabled; db reads and writes its SQLite file directly, so
// tests can seed rows and check what the routes stored.
struct CatalogServer : testing::NativeRoutesServer {
  // The rows of `select` as a JSON array of objects; `columns` is the
  // json_object(...) argument list naming them.
  nlohmann::json rows(const std::string& columns, const std::string& from) {
    // The query is wrapped in json_group_array so the whole result comes back as one JSON text;
    // `from` is a complete FROM clause, ORDER BY included. With no text, the result is an empty
    // array.
    std::optional<std::string> text =
        db.text("SELECT json_group_array(json_object(" + columns + ")) FROM (SELECT * " + from + ")");
    return nlohmann::json::parse(text.value_or("[]"));
  }

  // The count comes back as text, the way db.text returns it, or as an empty string when no value
  // comes back.
  std::string count(const std::string& table) { return db.text("SELECT COUNT(*) FROM " + table).value_or(""); }

  std::optional<std::string> preference(const std::string& name) {
    // The name is pasted into the SQL, so only the plain preference names used by these tests
    // belong here.
    return db.text("SELECT value FROM WorkspacePreference WHERE name = '" + name + "'");
  }

};

using quorvex::testing::kRfc3339Utc;

// Body of every 500 answer in the write-failure cases.
constexpr const char* kDatabaseError = R"({"error":"Database error"})";

// ---- Ingest ----

TEST(CatalogIngestTest, StoresNewProductsAndFactsWithOneTimeStamp) {
  CatalogServer catalog;
  // Of the seven items, the ones whose asin has eight or eleven characters, the numeric asin and
  // the item without an asin are not imported, so imported is 3. A numeric marketplace does not
  // stop an item.
  HttpAnswer answer = catalog.post("/api/catalog/ingest", R"([
      {"asin":" b0example1 ","marketplace":"uk","title":"  Cat Hoodie  ","productType":"  ",
       "imageUrl":"http://img/1.png","colors":["Black","White"],"price":19.99,"extra":{"z":1,"a":2}},
      {"asin":"B0EXAMPLE2","title":"Dog Tee","productType":"Raglan","price":"12.5","colors":null},
      {"asin":"B0EXAMPL"}, {"asin":"B0EXAMPLE12"}, {"asin":1234567890}, {"title":"no asin"},
      {"asin":"B0-ABC-123","marketplace":7}])");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"imported":3,"ok":true})");

  nlohmann::json products = catalog.rows(
      "'marketplace', marketplace, 'asin', asin, 'title', title, 'productType', productType, 'imageUrl', imageUrl, "
      "'colors', colors, 'price', price, 'lastSeenAt', lastSeenAt",
      "FROM PlenkProductMetadata ORDER BY asin");
  ASSERT_EQ(products.size(), 3u) << products;
  // Every stored row and every fact must carry this one stamp, so it is taken once per request.
  const std::string stamp = products[0]["lastSeenAt"];
  EXPECT_TRUE(RE2::FullMatch(stamp, kRfc3339Utc)) << stamp;
  // Sorted by asin, B0-ABC-123 comes first. A missing or non-text marketplace becomes "US", a
  // missing title becomes "", a missing type becomes "Standard t-shirt", missing colours become
  // the text "[]", and a missing price stays null.
  EXPECT_EQ(products[0], nlohmann::json::parse(R"({"marketplace":"US","asin":"B0-ABC-123","title":"",
      "productType":"Standard t-shirt","imageUrl":null,"colors":"[]","price":null,"lastSeenAt":")" + stamp + "\"}"));
  // The asin is trimmed and upper-cased, the marketplace upper-cased and the title trimmed. The
  // blank productType comes back as "Pullover hoodie", and the colours are stored as JSON text.
  EXPECT_EQ(products[1], nlohmann::json::parse(R"({"marketplace":"UK","asin":"B0EXAMPLE1","title":"Cat Hoodie",
      "productType":"Pullover hoodie","imageUrl":"http://img/1.png","colors":"[\"Black\",\"White\"]",
      "price":19.99,"lastSeenAt":")" + stamp + "\"}"));
  // A price sent as text counts as missing; null colours are stored as "null".
  EXPECT_EQ(products[2], nlohmann::json::parse(R"({"marketplace":"US","asin":"B0EXAMPLE2","title":"Dog Tee",
      "productType":"Raglan","imageUrl":null,"colors":"null","price":null,"lastSeenAt":")" + stamp + "\"}"));

  nlohmann::json facts = catalog.rows(
      "'id', id, 'importType', importType, 'payload', payload, 'provenance', provenance, 'recordedAt', recordedAt, "
      "'uploadedAt', uploadedAt",
      "FROM ImportFact ORDER BY payload");
  // One fact per imported item and none for the skipped ones.
  ASSERT_EQ(facts.size(), 3u) << facts;
  // A fact id joins "fact_", the normalised asin and a version-4 UUID.
  const RE2 fact_id(R"(fact_B0EXAMPLE1_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  for (const nlohmann::json& fact : facts) {
    EXPECT_EQ(fact["importType"], "products");
    EXPECT_EQ(fact["provenance"], "catalog-ingest");
    EXPECT_EQ(fact["recordedAt"], stamp);
    EXPECT_EQ(fact["uploadedAt"], stamp);
  }
  // The payload is the whole item, compact, keys in byte-wise order.
  EXPECT_EQ(facts[0]["payload"],
            R"({"asin":" b0example1 ","colors":["Black","White"],"extra":{"a":2,"z":1},)"
            R"("imageUrl":"http://img/1.png","marketplace":"uk","price":19.99,"productType":"  ",)"
            R"("title":"  Cat Hoodie  "})");
  EXPECT_TRUE(RE2::FullMatch(facts[0]["id"].get<std::string>(), fact_id)) << facts[0]["id"];
  EXPECT_THAT(facts[1]["id"].get<std::string>(), StartsWith("fact_B0-ABC-123_"));
  EXPECT_THAT(facts[2]["id"].get<std::string>(), StartsWith("fact_B0EXAMPLE2_"));
}

TEST(CatalogIngestTest, ReingestKeepsWhatTheItemLeavesOutAndAcceptsEveryBodyShape) {
  CatalogServer catalog;
  // An object with a products array, sent on the extension path, imports the same way as a bare
  // array.
  ASSERT_EQ(catalog.post("/api/browser/extension/products",
                         R"({"products":[{"asin":"B0EXAMPLE1","marketplace":"UK","title":"Cat",
                             "productType":"Tote","imageUrl":"http://img/1.png","colors":["Red"],"price":20}]})")
                .body,
            R"({"imported":1,"ok":true})");
  const std::string first_seen = catalog.db.text("SELECT lastSeenAt FROM PlenkProductMetadata").value_or("");

  // A bare product object: an empty title, no type, image, colours or price.
  ASSERT_EQ(catalog.post("/api/browser/extension/catalog/products",
                         R"({"asin":"b0example1","marketplace":" uk ","title":"   ","colors":[]})")
                .body,
            R"({"imported":1,"ok":true})");
  nlohmann::json row = catalog.rows(
      "'title', title, 'productType', productType, 'imageUrl', imageUrl, 'colors', colors, 'price', price, "
      "'lastSeenAt', lastSeenAt",
      "FROM PlenkProductMetadata")[0];
  // The blank title, the empty colours array and the missing image and price keep the stored
  // values. The absent type, though, is replaced by the default "Standard t-shirt", and lastSeenAt
  // moves on.
  EXPECT_EQ(row["title"], "Cat");
  EXPECT_EQ(row["productType"], "Standard t-shirt");
  EXPECT_EQ(row["imageUrl"], "http://img/1.png");
  EXPECT_EQ(row["colors"], "[\"Red\"]");
  EXPECT_EQ(row["price"], 20.0);
  EXPECT_NE(row["lastSeenAt"], first_seen);

  // Duplicates in one request: the later item updates the row, each gets a fact.
  ASSERT_EQ(catalog.post("/api/catalog/ingest", R"([{"asin":"B0EXAMPLE1","marketplace":"UK","title":"Cat 2"},
                                                    {"asin":"B0EXAMPLE1","marketplace":"UK","price":21.5}])")
                .body,
            R"({"imported":2,"ok":true})");
  // Items are applied in order, so the title from the first item and the price from the second
  // both stay on the single row.
  EXPECT_EQ(catalog.db.text("SELECT title || ' ' || price FROM PlenkProductMetadata"), "Cat 2 21.5");
  // Two facts from the earlier requests plus one for each duplicate here.
  EXPECT_EQ(catalog.count("ImportFact"), "4");

  struct Case {
    const char* body;
    const char* answer;
  };
  // Other body shapes: an array, products given as an object, a bare object that also has a
  // products member, and a plain number. The third imports one item, and the final list shows it
  // is the outer B0EXAMPLE3, not the nested one. The number and the object-valued products import
  // nothing but still answer 200.
  const Case cases[] = {
      {"[]", R"({"imported":0,"ok":true})"},
      {R"({"products":{}})", R"({"imported":0,"ok":true})"},
      {R"({"asin":"B0EXAMPLE3","products":{"asin":"B0EXAMPLE4"}})", R"({"imported":1,"ok":true})"},
      {"7", R"({"imported":0,"ok":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(catalog.post("/api/catalog/ingest", c.body).body, c.answer) << c.body;
  EXPECT_EQ(catalog.db.text("SELECT group_concat(asin, ',') FROM (SELECT asin FROM PlenkProductMetadata ORDER BY 1)"),
            "B0EXAMPLE1,B0EXAMPLE3");
}

TEST(CatalogIngestTest, RefusedBodiesTouchNothing) {
  CatalogServer catalog;
  // A text/plain body is refused with 415 and an unterminated array with 400; neither leaves a
  // fact behind.
  HttpAnswer plain = catalog.post("/api/catalog/ingest", R"({"asin":"B0EXAMPLE1"})", "text/plain");
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  HttpAnswer broken = catalog.post("/api/catalog/ingest", R"([{"asin":"B0EXAMPLE1"})");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.body, "Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 22");
  EXPECT_EQ(catalog.count("ImportFact"), "0");
}

// ---- Price updates ----

const char* const kPendingPath = "/api/browser/extension/price-updates/pending";
const char* const kPriceCompletePath = "/api/browser/extension/price-updates/complete";

TEST(CatalogPriceTest, BulkChangesQueueEveryChangeAndCompletionsSettleThem) {
  CatalogServer catalog;
  // Seed rows for the matching: a padded lower-case US asin, a UK row with no price, and an
  // unrelated asin that must keep its price of 9.
  catalog.db.exec(
      "INSERT INTO PlenkProductMetadata(marketplace, asin, lastSeenAt, price) VALUES"
      "('US', ' b0example1', 't', 5), ('UK', 'B0EXAMPLE1', 't', NULL), ('US', 'B0EXAMPLE9', 't', 9)");

  // Prices are rounded to cents: 19.999 to 20, 19.994 to 19.99 and 0.005 to 0.01. The blank asin,
  // 0.004 (which rounds to 0) and -5 are not queued, which leaves four changes.
  HttpAnswer bulk = catalog.post("/api/dashboard/plenk/products/bulk-price", R"({"updates":[
      {"asin":" b0example1 ","newPrice":19.999,"oldPrice":18,"designId":"D1","marketplace":"UK",
       "productType":"Hoodie","title":"Cat"},
      {"asin":"B0EXAMPLE1","newPrice":19.994,"designId":"D1"},
      {"asin":"   ","newPrice":5},
      {"asin":"B0EXAMPLE2","newPrice":0.004},
      {"asin":"B0EXAMPLE2","newPrice":-5},
      {"asin":"B0EXAMPLE3","newPrice":0.005},
      {"asin":"B0EXAMPLE1","newPrice":21,"designId":"D1"}]})");
  ASSERT_EQ(bulk.status, 200u) << bulk.body;
  // updatedAsins lists the normalised asin of each queued change, in request order.
  EXPECT_EQ(bulk.body,
            R"({"queuedCount":4,"success":true,"updatedAsins":["B0EXAMPLE1","B0EXAMPLE1","B0EXAMPLE3","B0EXAMPLE1"]})");

  // The override holds the last price; every catalog row of the ASIN has it.
  EXPECT_EQ(catalog.db.text("SELECT group_concat(asin || '=' || price, ',') FROM "
                            "(SELECT * FROM ProductPriceOverride ORDER BY asin)"),
            "B0EXAMPLE1=21.0,B0EXAMPLE3=0.01");
  // Ordered by marketplace, then asin: the UK row and the padded US row both take 21.0, and
  // B0EXAMPLE9 keeps 9.0.
  EXPECT_EQ(catalog.db.text("SELECT group_concat(price, ',') FROM "
                            "(SELECT price FROM PlenkProductMetadata ORDER BY marketplace, asin)"),
            "21.0,21.0,9.0");

  // Every change keeps its own queue row, also when several share a millisecond.
  nlohmann::json pending = json_of(catalog.get(kPendingPath))["pending"];
  ASSERT_EQ(pending.size(), 4u) << pending;
  std::vector<std::string> ids;
  for (const nlohmann::json& row : pending) ids.push_back(row["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // An id is the asin, an underscore and a 13-digit millisecond stamp, with a -n suffix when an id
  // in the same millisecond is already taken.
  const RE2 queue_id(R"(B0EXAMPLE[13]_\d{13}(-\d+)?)");
  for (const std::string& id : ids) EXPECT_TRUE(RE2::FullMatch(id, queue_id)) << id;

  // Returns a null json when no pending row has that price.
  auto by_price = [&](double price) {
    for (const nlohmann::json& row : pending) {
      if (row["newPrice"] == price) return row;
    }
    return nlohmann::json();
  };
  nlohmann::json full = by_price(20.0);
  const std::string stamp = full["createdAt"];
  EXPECT_TRUE(RE2::FullMatch(stamp, kRfc3339Utc)) << stamp;
  full.erase("id");
  // Sent fields are stored normalised: the marketplace upper-cased and oldPrice as a double. The
  // stamp matches the other change's, one per request.
  EXPECT_EQ(full, nlohmann::json::parse(R"({"asin":"B0EXAMPLE1","createdAt":")" + stamp + R"(","designId":"D1",
      "marketplace":"UK","newPrice":20.0,"oldPrice":18.0,"productType":"Hoodie","status":"pending","title":"Cat"})"));
  nlohmann::json bare = by_price(19.99);
  bare.erase("id");
  // Missing fields get defaults: marketplace "US", productType "Standard T-Shirt" (capitalised
  // differently from the ingest default), title "" and oldPrice null.
  EXPECT_EQ(bare, nlohmann::json::parse(R"({"asin":"B0EXAMPLE1","createdAt":")" + stamp + R"(","designId":"D1",
      "marketplace":"US","newPrice":19.99,"oldPrice":null,"productType":"Standard T-Shirt","status":"pending",
      "title":""})"));
  EXPECT_EQ(by_price(0.01)["designId"], nullptr);

  // By row id: that row fails with its error.
  const std::string failed_id = by_price(20.0)["id"];
  // Completing by row id with success false marks only that row as failed, with its error stored.
  HttpAnswer failed = catalog.post(kPriceCompletePath,
                                   R"({"id":")" + failed_id + R"(","success":false,"error":"Price too low"})");
  EXPECT_EQ(failed.body, R"({"id":")" + failed_id + R"(","ok":true,"success":false})");
  EXPECT_EQ(json_of(catalog.get(kPendingPath))["pending"].size(), 3u);

  // By design id: the design's pending rows complete; the failed one keeps
  // its outcome.
  EXPECT_EQ(catalog.post(kPriceCompletePath, R"({"id":"D1","success":null})").body,
            R"({"id":"D1","ok":true,"success":true})");
  // The id "D1" completes that design's pending rows, and a null success counts as true. Ordered
  // by newPrice, the rows are 19.99, 20 (the row that failed earlier, left as it was) and 21.
  nlohmann::json settled = catalog.rows("'id', id, 'status', status, 'error', error, 'updatedAt', updatedAt",
                                        "FROM PendingAmazonPriceUpdates WHERE designId = 'D1' ORDER BY newPrice");
  ASSERT_EQ(settled.size(), 3u);
  EXPECT_EQ(settled[0]["status"], "completed");
  EXPECT_EQ(settled[0]["error"], nullptr);
  EXPECT_EQ(settled[1]["id"], failed_id);
  EXPECT_EQ(settled[1]["status"], "failed");
  EXPECT_EQ(settled[1]["error"], "Price too low");
  EXPECT_EQ(settled[2]["status"], "completed");
  for (const nlohmann::json& row : settled) {
    EXPECT_TRUE(RE2::FullMatch(row["updatedAt"].get<std::string>(), kRfc3339Utc)) << row;
  }

  // An id that matches nothing is still acknowledged.
  EXPECT_EQ(catalog.post(kPriceCompletePath, R"({"id":"nothing"})").body,
            R"({"id":"nothing","ok":true,"success":true})");
  // An unknown id still answers ok. The only pending row left is B0EXAMPLE3, which had no design
  // id.
  pending = json_of(catalog.get(kPendingPath))["pending"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["asin"], "B0EXAMPLE3");
}

// The catalog's rows are found through an index on the matched expression;
// which rows match is SQLite's UPPER (ASCII letters only) and TRIM (spaces
// only) of the stored ASIN, in every marketplace.
TEST(CatalogPriceTest, BulkChangeSetsThePriceOfEveryListingSqliteMatches) {
  CatalogServer catalog;
  struct Listing {
    const char* marketplace;
    const char* asin;  // an SQL expression
    bool priced;
  };
  // Each listing has its own marketplace, so the check below can find it by marketplace alone.
  const Listing listings[] = {
      {"US", "'B0EXAMPLE1'", true},
      {"UK", "'b0example1'", true},
      {"DE", "'  B0example1  '", true},
      {"FR", "char(9) || 'B0EXAMPLE1'", false},     // a tab is not trimmed
      {"JP", "'B0EXAMPLE1' || char(160)", false},   // nor a no-break space
      {"IT", "'B0EXAMPLE12'", false},
      {"ES", "'B0EXÄMPLE1'", true},
      {"MX", "'b0exämple1'", false},                // ä stays lower case
  };
  for (const Listing& listing : listings) {
    catalog.db.exec(std::string("INSERT INTO PlenkProductMetadata(marketplace, asin, lastSeenAt) VALUES ('") +
                    listing.marketplace + "', " + listing.asin + ", 't')");
  }
  // The server trims the tab from the first asin and upper-cases both, including the ä in the
  // second, before matching. Only ES then equals the second key, because SQLite's UPPER leaves the
  // MX row's ä as it is.
  HttpAnswer bulk = catalog.post("/api/dashboard/plenk/products/bulk-price",
                                 R"({"updates":[{"asin":" b0example1\t","newPrice":12.5},
                                                {"asin":"b0exämple1","newPrice":7}]})");
  ASSERT_EQ(bulk.status, 200u) << bulk.body;
  for (const Listing& listing : listings) {
    EXPECT_EQ(catalog.db.text(std::string("SELECT price IS NOT NULL FROM PlenkProductMetadata WHERE marketplace = '") +
                              listing.marketplace + "'"),
              listing.priced ? "1" : "0")
        << listing.marketplace << " " << listing.asin;
  }
  // ES holds 7.0 from the second update and US holds 12.5 from the first.
  EXPECT_EQ(catalog.db.text("SELECT group_concat(price) FROM (SELECT price FROM PlenkProductMetadata"
                            " WHERE marketplace IN ('US', 'ES') ORDER BY marketplace)"),
            "7.0,12.5");
}

TEST(CatalogPriceTest, PendingListSkipsUnreadableRowsAndFillsDefaults) {
  CatalogServer catalog;
  // Row b holds a text oldPrice, c a blob designId and d bytes cast to text; the list leaves them
  // out instead of failing. Row f is not pending.
  catalog.db.exec(
      "INSERT INTO PendingAmazonPriceUpdates(id, asin, designId, marketplace, productType, title, oldPrice, "
      "newPrice, status, createdAt) VALUES"
      "('a', 'B0EXAMPLE1', NULL, NULL, NULL, NULL, NULL, 7, 'pending', '2026-01-02'),"
      "('b', 'B0EXAMPLE2', NULL, 'DE', 'Tote', 'T', 'x', 8, 'pending', '2026-01-01'),"
      "('c', 'B0EXAMPLE3', X'44', 'DE', NULL, NULL, NULL, 9, 'pending', '2026-01-01'),"
      "('d', CAST(X'C3' AS TEXT), NULL, NULL, NULL, NULL, NULL, 9, 'pending', '2026-01-01'),"
      "('e', 'B0EXAMPLE5', NULL, NULL, NULL, NULL, 1.5, 2.25, 'pending', '2026-01-00'),"
      "('f', 'B0EXAMPLE6', NULL, NULL, NULL, NULL, NULL, 3, 'completed', '2025-01-01')");
  HttpAnswer answer = catalog.get(kPendingPath);
  ASSERT_EQ(answer.status, 200u);
  // Only e and a remain, ordered by createdAt text ascending. Missing fields get the same defaults
  // as queued changes, and integer prices are written as doubles.
  EXPECT_EQ(answer.body,
            R"({"pending":[{"asin":"B0EXAMPLE5","createdAt":"2026-01-00","designId":null,"id":"e",)"
            R"("marketplace":"US","newPrice":2.25,"oldPrice":1.5,"productType":"Standard T-Shirt",)"
            R"("status":"pending","title":""},)"
            R"({"asin":"B0EXAMPLE1","createdAt":"2026-01-02","designId":null,"id":"a","marketplace":"US",)"
            R"("newPrice":7.0,"oldPrice":null,"productType":"Standard T-Shirt","status":"pending","title":""}]})");
}

TEST(CatalogPriceTest, BodiesAreRefusedBeforeTheHandler) {
  CatalogServer catalog;
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* path;
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string text;
  };
  // The 422 path names the third item. A 3 MiB body is over the body limit and gets 413. A media
  // type ending in +json counts as JSON, and a request with no Content-Type is refused like
  // text/plain.
  const Case cases[] = {
      {"/api/dashboard/plenk/products/bulk-price",
       R"({"updates":[{"asin":"A","newPrice":1},{"asin":"B","newPrice":2},{"asin":"C","newPrice":"3"}]})",
       "application/json", 422,
       k422 + "updates[2].newPrice: invalid type: string \"3\", expected f64 at line 1 column 90"},
      {"/api/dashboard/plenk/products/bulk-price", R"({"updates":[]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/dashboard/plenk/products/bulk-price", std::string(3 * 1024 * 1024, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {kPriceCompletePath, R"({"success":true})", "application/json", 422,
       k422 + "missing field `id` at line 1 column 16"},
      {"/api/browser/extension/deletions/complete", R"({"id":"a","id":"b"})", "application/vnd.x+json", 422,
       k422 + "duplicate field `id` at line 1 column 14"},
      {"/api/browser/extension/deletions/complete", "", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = catalog.post(c.path, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.text) << c.path;
  }
  // Refused bodies queue nothing and write no audit line.
  EXPECT_EQ(catalog.count("PendingAmazonPriceUpdates"), "0");
  EXPECT_EQ(catalog.count("Audit"), "0");
}

// ---- Deletions ----

TEST(CatalogDeletionTest, PendingListsAndCompletionsWithAuditLines) {
  CatalogServer catalog;
  // Only del-0 and del-1 can be listed: del-2 and del-3 hold blobs, del-4 holds bytes cast to
  // text, and del-5 is already completed.
  catalog.db.exec(
      "INSERT INTO PendingAmazonDeletions(id, designName, plenkDesignId, status, createdAt) VALUES"
      "('del-1', 'Cat', 'PLENK-1', 'pending', '2026-01-02'),"
      "('del-0', 'Dog', NULL, 'pending', '2026-01-01'),"
      "('del-2', X'44', NULL, 'pending', '2026-01-01'),"
      "('del-3', 'Owl', X'37', 'pending', '2026-01-01'),"
      "('del-4', CAST(X'FF' AS TEXT), NULL, 'pending', '2026-01-01'),"
      "('del-5', 'Fox', NULL, 'completed', '2025-01-01')");

  const std::string expected =
      R"({"pending":[{"createdAt":"2026-01-01","designName":"Dog","id":"del-0","plenkDesignId":null,)"
      R"("status":"pending"},{"createdAt":"2026-01-02","designName":"Cat","id":"del-1",)"
      R"("plenkDesignId":"PLENK-1","status":"pending"}]})";
  // Both paths give the same body: pending rows ordered by createdAt, so del-0 comes before del-1.
  EXPECT_EQ(catalog.get("/api/browser/extension/deletions/pending").body, expected);
  EXPECT_EQ(catalog.get("/api/dashboard/plenk/deletions/pending").body, expected);

  const char* path = "/api/browser/extension/deletions/complete";
  EXPECT_EQ(catalog.post(path, R"({"id":"del-1","success":false,"error":"Listing not found"})").body,
            R"({"id":"del-1","ok":true,"success":false})");
  // The array form is read as id, success, error.
  EXPECT_EQ(catalog.post(path, R"(["del-0",true,null])").body, R"({"id":"del-0","ok":true,"success":true})");
  // A missing success counts as success. The empty error is still appended to the audit line after
  // a colon.
  EXPECT_EQ(catalog.post(path, R"({"id":"nowhere","error":""})").body, R"({"id":"nowhere","ok":true,"success":true})");

  nlohmann::json rows = catalog.rows("'id', id, 'status', status, 'error', error, 'completedAt', completedAt",
                                     "FROM PendingAmazonDeletions WHERE id IN ('del-0', 'del-1') ORDER BY id");
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_EQ(rows[0]["error"], nullptr);
  EXPECT_EQ(rows[1]["status"], "failed");
  EXPECT_EQ(rows[1]["error"], "Listing not found");
  EXPECT_TRUE(RE2::FullMatch(rows[1]["completedAt"].get<std::string>(), kRfc3339Utc)) << rows;

  // Each completion writes one audit line, including the one for the unknown id; here they are
  // sorted by action text.
  nlohmann::json audits = catalog.rows("'action', action", "FROM Audit ORDER BY action");
  EXPECT_EQ(audits, nlohmann::json::parse(R"([{"action":"Amazon deletion completed for design \"del-0\""},
      {"action":"Amazon deletion completed for design \"nowhere\": "},
      {"action":"Amazon deletion failed for design \"del-1\": Listing not found"}])"));
  // With del-0 and del-1 settled, nothing can be listed; the unreadable rows stay hidden.
  EXPECT_EQ(catalog.get("/api/dashboard/plenk/deletions/pending").body, R"({"pending":[]})");
}

// ---- Writes that fail ----

// Each case makes one write fail with a trigger and checks that the route
// answers the failure and keeps nothing of the request.
TEST(CatalogWriteFailureTest, FailedWritesAreAnsweredAndLeaveNothingHalfWritten) {
  struct Case {
    const char* what;
    const char* setup;
    const char* method;
    const char* path;
    const char* body;
    std::string answer;
    const char* check;     // a query whose first column must equal `expected`
    const char* expected;
  };
  // In the first case only the second item's fact is refused, yet "0/0" shows that the first
  // item's product and fact were not kept either.
  const Case cases[] = {
      {"ingest, second fact refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON ImportFact WHEN NEW.payload LIKE '%B0EXAMPLE2%' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
       "POST", "/api/catalog/ingest", R"([{"asin":"B0EXAMPLE1"},{"asin":"B0EXAMPLE2"},{"asin":"B0EXAMPLE3"}])",
       kDatabaseError,
       "SELECT (SELECT COUNT(*) FROM PlenkProductMetadata) || '/' || (SELECT COUNT(*) FROM ImportFact)", "0/0"},
      // RAISE(ROLLBACK) ends the transaction inside SQLite: later items must
      // not be written one by one outside it.
      {"ingest, transaction rolled back by the database",
       "CREATE TRIGGER refuse BEFORE INSERT ON ImportFact WHEN NEW.payload LIKE '%B0EXAMPLE2%' "
       "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;",
       "POST", "/api/browser/extension/products",
       R"([{"asin":"B0EXAMPLE1"},{"asin":"B0EXAMPLE2"},{"asin":"B0EXAMPLE3"}])", kDatabaseError,
       "SELECT (SELECT COUNT(*) FROM PlenkProductMetadata) || '/' || (SELECT COUNT(*) FROM ImportFact)", "0/0"},
      {"bulk price, queue row rolled back by the database",
       "CREATE TRIGGER refuse BEFORE INSERT ON PendingAmazonPriceUpdates WHEN NEW.asin = 'B0EXAMPLE2' "
       "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;",
       "POST", "/api/dashboard/plenk/products/bulk-price",
       R"({"updates":[{"asin":"B0EXAMPLE1","newPrice":1},{"asin":"B0EXAMPLE2","newPrice":2},
                      {"asin":"B0EXAMPLE3","newPrice":3}]})",
       kDatabaseError,
       "SELECT (SELECT COUNT(*) FROM ProductPriceOverride) || '/' || (SELECT COUNT(*) FROM PendingAmazonPriceUpdates)",
       "0/0"},
      {"price completion refused",
       "INSERT INTO PendingAmazonPriceUpdates(id, asin, newPrice, createdAt) VALUES ('q1', 'B0EXAMPLE1', 5, 't');"
       "CREATE TRIGGER refuse BEFORE UPDATE ON PendingAmazonPriceUpdates BEGIN SELECT RAISE(ABORT, 'no'); END;",
       "POST", kPriceCompletePath, R"({"id":"q1"})", kDatabaseError,
       "SELECT status FROM PendingAmazonPriceUpdates", "pending"},
      {"deletion completion, audit line refused",
       "INSERT INTO PendingAmazonDeletions(id, designName, createdAt) VALUES ('del-1', 'Cat', 't');"
       "CREATE TRIGGER refuse BEFORE INSERT ON Audit BEGIN SELECT RAISE(ABORT, 'no'); END;",
       "POST", "/api/browser/extension/deletions/complete", R"({"id":"del-1"})", kDatabaseError,
       "SELECT status || '/' || (SELECT COUNT(*) FROM Audit) FROM PendingAmazonDeletions", "pending/0"},
      {"sync trigger, time stamp refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON WorkspacePreference WHEN NEW.name = 'plenkCatalogSyncRequestedAt' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END;",
       "POST", "/api/browser/catalog-sync/trigger", "", kDatabaseError,
       "SELECT COUNT(*) FROM WorkspacePreference WHERE name LIKE 'plenkCatalogSync%'", "0"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case, so one case's trigger and rows never reach the next.
    CatalogServer catalog;
    catalog.db.exec(c.setup);
    HttpAnswer answer = catalog.send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 500u) << c.what;
    EXPECT_EQ(answer.body, c.answer) << c.what;
    EXPECT_EQ(catalog.db.text(c.check), c.expected) << c.what;
  }
}

// ---- Catalog sync request ----

TEST(CatalogSyncTest, RequestIsOpenForFortyFiveSeconds) {
  CatalogServer catalog;
  const char* poll = "/api/browser/catalog-sync";
  // Before any request the poll reports no sync requested, zero counts and the artwork sync as
  // complete.
  HttpAnswer fresh = catalog.get(poll);
  ASSERT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body,
            R"({"catalogRowsSaved":0,"paired":true,"syncRequested":false,"syncs":{"artwork":{"artworkCount":0,)"
            R"("cachedArtwork":0,"catalogArtworkCount":0,"message":"Catalog artwork ready: 0 products available )"
            R"(locally and via CDN.","processed":0,"soldProducts":0,"status":"complete","total":0},)"
            R"("designs":{"status":"idle"},"products":{"processed":0,"status":"idle","total":0}}})");

  const std::int64_t before = now_epoch_millis();
  // The trigger accepts any body and any content type.
  HttpAnswer trigger = catalog.post("/api/browser/catalog-sync/trigger", "ignored", "text/plain");
  EXPECT_EQ(trigger.body, R"({"message":"Catalog sync requested.","ok":true})");
  EXPECT_EQ(catalog.preference("plenkCatalogSyncRequested"), "true");
  // The stamp is epoch milliseconds taken during the request, so it lies between `before` and now.
  const std::int64_t stamp = std::stoll(catalog.preference("plenkCatalogSyncRequestedAt").value_or("0"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, now_epoch_millis());
  EXPECT_EQ(json_of(catalog.get(poll))["syncRequested"], true);

  // Well inside the lifetime, then past it: the poll clears the flag.
  auto stamp_ago = [&](std::int64_t millis) {
    // Moves the stored request time `millis` back from now.
    catalog.db.exec("UPDATE WorkspacePreference SET value = '" + std::to_string(now_epoch_millis() - millis) +
                    "' WHERE name = 'plenkCatalogSyncRequestedAt'");
  };
  stamp_ago(40'000);
  EXPECT_EQ(json_of(catalog.get(poll))["syncRequested"], true);
  // At 45 seconds the request is closed, and the poll writes "false" to the flag.
  stamp_ago(45'000);
  EXPECT_EQ(json_of(catalog.get(poll))["syncRequested"], false);
  EXPECT_EQ(catalog.preference("plenkCatalogSyncRequested"), "false");
  // Once the flag is false, even a fresh stamp does not reopen the request.
  stamp_ago(0);
  EXPECT_EQ(json_of(catalog.get(poll))["syncRequested"], false);

  // The counts follow the catalog.
  catalog.db.exec(
      "INSERT INTO PlenkProductMetadata(marketplace, asin, lastSeenAt) VALUES ('US', 'A', 't'), ('US', 'B', 't'), "
      "('UK', 'A', 't')");
  // catalogRowsSaved and the product total count rows across all marketplaces: 3 here, even though
  // asin A appears twice.
  nlohmann::json status = json_of(catalog.get(poll));
  EXPECT_EQ(status["catalogRowsSaved"], 3);
  EXPECT_EQ(status["syncs"]["artwork"]["message"], "Catalog artwork ready: 3 products available locally and via CDN.");
  EXPECT_EQ(status["syncs"]["products"]["total"], 3);
}

TEST(CatalogSyncTest, FlagAndTimeStampTexts) {
  CatalogServer catalog;
  const std::string long_ago = std::to_string(now_epoch_millis() - 60'000);
  const std::string future = std::to_string(now_epoch_millis() + 600'000);
  struct Case {
    std::string flag;
    std::optional<std::string> requested_at;
    bool open;
  };
  // Only the exact flag "true" opens a request. A stamp closes it only when it is a whole positive
  // number, a leading plus allowed, more than 45 seconds old. Spaces, a fraction, zero, a negative
  // value, text, an empty stamp or no stamp at all leave the request open, and a future stamp
  // keeps it open.
  const Case cases[] = {
      {"TRUE", future, false},        {" true", future, false},    {"true", "abc", true},
      {"true", "", true},             {"true", " " + long_ago, true}, {"true", "0", true},
      {"true", "-5", true},           {"true", std::nullopt, true}, {"true", future, true},
      {"true", "+" + long_ago, false}, {"true", long_ago + ".0", true},
  };
  for (const Case& c : cases) {
    catalog.db.exec("DELETE FROM WorkspacePreference");
    catalog.db.exec("INSERT INTO WorkspacePreference(name, value, updatedAt) VALUES ('plenkCatalogSyncRequested', '" +
                    c.flag + "', 't')");
    if (c.requested_at) {
      catalog.db.exec("INSERT INTO WorkspacePreference(name, value, updatedAt) VALUES "
                      "('plenkCatalogSyncRequestedAt', '" + *c.requested_at + "', 't')");
    }
    const std::string what = c.flag + " / " + c.requested_at.value_or("(none)");
    EXPECT_EQ(json_of(catalog.get("/api/browser/catalog-sync"))["syncRequested"], c.open) << what;
    // An open request without a usable time stamp stays open.
    if (c.open) {
      EXPECT_EQ(json_of(catalog.get("/api/browser/catalog-sync"))["syncRequested"], true) << what;
    }
  }
}

// ---- Reviews and status summary ----

TEST(CatalogReviewsTest, ListsCommentedReviewsNewestFirstWithTheirColumns) {
  CatalogServer catalog;
  // Reviews whose comment is empty or only spaces are left out, and so are reviews with a text
  // rating, a null verifiedPurchase or unreadable text. A comment of only a newline is kept.
  catalog.db.exec(
      "INSERT INTO ProductReview(id, asin, marketplace, designName, designId, productType, headline, comment, "
      "author, reviewDate, rating, verifiedPurchase, imageUrl, bsr, lastSold, reviewUrl, reviewImages, createdAt) "
      "VALUES"
      "('full', 'B0EXAMPLE1', 'US', 'Cat', 'D1', 'Hoodie', 'Great', 'Soft', 'Ann', '2026-03-01', 4.5, 5, "
      " 'http://img', 1200, '2026-02-01', 'http://r', '[\"u1\",\"u2\"]', '2026-03-02'),"
      "('bare', 'B0EXAMPLE2', 'UK', NULL, NULL, NULL, 'Ok', '\n', NULL, '2026-02-01', 3, 0, "
      " NULL, NULL, NULL, NULL, NULL, '2026-02-01'),"
      "('object', 'B0EXAMPLE3', 'US', NULL, NULL, NULL, 'H', 'c', NULL, '2026-01-01', 5, 1, "
      " NULL, NULL, NULL, NULL, '{\"a\":1}', '2026-01-02'),"
      "('number', 'B0EXAMPLE3', 'US', NULL, NULL, NULL, 'H', 'c', NULL, '2026-01-01', 5, 1, "
      " NULL, NULL, NULL, NULL, '3', '2026-01-03'),"
      "('garbled', 'B0EXAMPLE3', 'US', NULL, NULL, NULL, 'H', 'c', NULL, '2025-12-01', 5, 1, "
      " NULL, NULL, NULL, NULL, 'not json', '2025-12-01'),"
      "('blank', 'B0EXAMPLE4', 'US', NULL, NULL, NULL, 'H', '   ', NULL, '2027-01-01', 5, 1, "
      " NULL, NULL, NULL, NULL, NULL, '2027-01-01'),"
      "('empty', 'B0EXAMPLE4', 'US', NULL, NULL, NULL, 'H', '', NULL, '2027-01-01', 5, 1, "
      " NULL, NULL, NULL, NULL, NULL, '2027-01-01'),"
      "('text rating', 'B0EXAMPLE4', 'US', NULL, NULL, NULL, 'H', 'c', NULL, '2027-01-01', 'x', 1, "
      " NULL, NULL, NULL, NULL, NULL, '2027-01-01'),"
      "('null verified', 'B0EXAMPLE4', 'US', NULL, NULL, NULL, 'H', 'c', NULL, '2027-01-01', 5, NULL, "
      " NULL, NULL, NULL, NULL, NULL, '2027-01-01'),"
      "('bad text', 'B0EXAMPLE4', 'US', NULL, NULL, NULL, CAST(X'FF' AS TEXT), 'c', NULL, '2027-01-01', 5, 1, "
      " NULL, NULL, NULL, NULL, NULL, '2027-01-01')");
  HttpAnswer answer = catalog.get("/api/dashboard/plenk/reviews");
  ASSERT_EQ(answer.status, 200u);
  nlohmann::json reviews = json_of(answer)["reviews"];
  std::vector<std::string> ids;
  for (const nlohmann::json& review : reviews) ids.push_back(review["id"]);
  // Sorted by reviewDate, newest first. "number" and "object" share a reviewDate, so the newer
  // createdAt puts "number" first.
  EXPECT_THAT(ids, ElementsAre("full", "bare", "number", "object", "garbled"));
  // The first object is compared as exact text to check key order and number forms;
  // verifiedPurchase 5 becomes true.
  EXPECT_EQ(answer.body.substr(0, answer.body.find("},{") + 1),
            R"({"reviews":[{"asin":"B0EXAMPLE1","author":"Ann","bsr":1200,"comment":"Soft",)"
            R"("createdAt":"2026-03-02","designId":"D1","designName":"Cat","headline":"Great","id":"full",)"
            R"("imageUrl":"http://img","lastSold":"2026-02-01","marketplace":"US","productType":"Hoodie",)"
            R"("rating":4.5,"reviewDate":"2026-03-01","reviewImages":["u1","u2"],"reviewUrl":"http://r",)"
            R"("verifiedPurchase":true})");
  // A rating of 3 becomes 3.0, verifiedPurchase 0 becomes false, and null images become an empty
  // array.
  EXPECT_EQ(reviews[1], nlohmann::json::parse(R"({"asin":"B0EXAMPLE2","author":null,"bsr":null,"comment":"\n",
      "createdAt":"2026-02-01","designId":null,"designName":null,"headline":"Ok","id":"bare","imageUrl":null,
      "lastSold":null,"marketplace":"UK","productType":null,"rating":3.0,"reviewDate":"2026-02-01",
      "reviewImages":[],"reviewUrl":null,"verifiedPurchase":false})"));
  // reviewImages is parsed from its stored JSON text, so a number or an object comes back as it
  // is, and text that is not JSON becomes an empty array.
  EXPECT_EQ(reviews[2]["reviewImages"], 3);
  EXPECT_EQ(reviews[3]["reviewImages"], nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(reviews[4]["reviewImages"], nlohmann::json::array());
}

TEST(CatalogReviewsTest, ListsAtMostTheNewest250) {
  CatalogServer catalog;
  // Review i gets a day of i / 2 (integer division) and a createdAt of i, so pairs of reviews
  // share a day.
  catalog.db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 260) "
      "INSERT INTO ProductReview(id, asin, headline, comment, reviewDate, createdAt) "
      "SELECT 'r' || i, 'B0EXAMPLE1', 'H', 'c', printf('2026-%04d', i / 2), printf('%04d', i) FROM n");
  nlohmann::json reviews = json_of(catalog.get("/api/dashboard/plenk/reviews"))["reviews"];
  ASSERT_EQ(reviews.size(), 250u);
  // Newest day first; within a day the newer createdAt first.
  EXPECT_EQ(reviews[0]["id"], "r260");
  EXPECT_EQ(reviews[1]["id"], "r259");
  EXPECT_EQ(reviews[2]["id"], "r258");
  EXPECT_EQ(reviews[249]["id"], "r11");
}

TEST(CatalogReviewsTest, StatusSummaryIsAFixedPlaceholder) {
  CatalogServer catalog;
  // The body is the same fixed JSON whatever the database holds, and it is sent with an
  // application/json content type.
  HttpAnswer answer = catalog.get("/api/dashboard/plenk/status-summary");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"({"kpis":{"processingProducts":0,"rejectedProducts":0,"timedOutProducts":0,"underReviewProducts":0},)"
            R"("recentProductStatus":[]})");
  EXPECT_EQ(answer.header("content-type"), "application/json");
}

TEST(CatalogRoutesTest, EachPathHasOneMethod) {
  CatalogServer catalog;
  // A method the path does not serve gets 405, with an Allow header naming the methods it does
  // serve; a GET route also allows HEAD.
  HttpAnswer wrong = catalog.send("PUT", "/api/catalog/ingest", "[]");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "POST");
  wrong = catalog.send("POST", "/api/dashboard/plenk/reviews", "{}");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
}

}  // namespace
}  // namespace quorvex::server
