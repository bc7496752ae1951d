/*
 * Checks how read_json_body and read_query_params turn a Request into a typed record or a refusal
 * Response, for records described through describe_json overloads that take a JsonTag. Each
 * failing case pins the status, the exact plain-text message and the content type. The messages
 * name the field path, such as updates[1], and the line and column where reading stopped. A
 * missing or non-JSON content type gets 415 even when the body itself would have been read.
 */
#include "server/http/request_readers.h"

#include <gtest/gtest.h>

namespace quorvex::server {
namespace {

struct Item {
  std::string asin;
  std::optional<std::string> title;
  double new_price = 0;
};
// Wire names may differ from member names, as newPrice does from new_price. title is optional, so
// an absent key leaves it nullopt, while a missing asin or newPrice is refused.
constexpr auto describe_json(JsonTag<Item>) {
  return json_record("Item", json_field("asin", &Item::asin), json_field("title", &Item::title),
                     json_field("newPrice", &Item::new_price));
}

struct Bulk {
  std::vector<Item> updates;
};
constexpr auto describe_json(JsonTag<Bulk>) { return json_record("Bulk", json_field("updates", &Bulk::updates)); }

struct DashboardQuery {
  std::optional<std::string> date;
  std::optional<std::string> timezone;
};
// Both fields are optional, so a query naming neither, or no query at all, still reads
// successfully.
constexpr auto describe_json(JsonTag<DashboardQuery>) {
  return json_record("DashboardQuery", json_field("date", &DashboardQuery::date),
                     json_field("timezone", &DashboardQuery::timezone));
}

// Passing std::nullopt leaves the Content-Type header out entirely, which is the first 415 case
// below.
Request json_request(std::string body, std::optional<std::string> content_type = "application/json") {
  Request request;
  request.method = "POST";
  request.path = "/x";
  if (content_type) request.headers.emplace_back("Content-Type", *content_type);
  request.body = std::move(body);
  return request;
}

TEST(JsonBodyTest, StatusesAndTexts) {
  struct Case {
    const char* what;
    Request request;
    unsigned status;
    std::string text;
  };
  // With body_error set, the reader reports the buffering failure instead of parsing, so the body
  // of broken is never read. Here the length-limit text gives 413 and connection reset gives 400.
  Request too_long = json_request(std::string(10, ' '));
  too_long.body_error = "length limit exceeded";
  Request broken = json_request("{");
  broken.body_error = "connection reset";
  // Columns count from 1. In the missing-field case {"asin":"B"} closes at column 50, and the
  // string "x" ends at column 38. A fourth element for the three-field Item starts at column 25
  // and is a parse error (400), not a type error (422). The [] case shows that a record is also
  // read positionally from an array.
  const Case cases[] = {
      {"no content type", json_request("{}", std::nullopt), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", json_request(R"({"updates":[]})", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"json suffix is fine but wrong type", json_request("[]", "application/problem+json; charset=utf-8"), 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct Bulk with 1 "
       "element at line 1 column 2"},
      {"over the limit", too_long, 413, "Failed to buffer the request body: length limit exceeded"},
      {"read failure", broken, 400, "Failed to buffer the request body: connection reset"},
      {"not JSON", json_request("{\"updates\":"), 400,
       "Failed to parse the request body as JSON: updates: EOF while parsing a value at line 1 column 11"},
      {"missing field at the top", json_request("{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `updates` at line 1 column 2"},
      {"missing field inside an array", json_request(R"({"updates":[{"asin":"A","newPrice":1},{"asin":"B"}]})"),
       422,
       "Failed to deserialize the JSON body into the target type: updates[1]: missing field `newPrice` at line 1 "
       "column 50"},
      {"wrong type inside an array", json_request(R"({"updates":[{"asin":"A","newPrice":"x"}]})"), 422,
       "Failed to deserialize the JSON body into the target type: updates[0].newPrice: invalid type: string "
       "\"x\", expected f64 at line 1 column 38"},
      {"array form too long", json_request(R"({"updates":[["A",null,1,2]]})"), 400,
       "Failed to parse the request body as JSON: updates[0]: trailing characters at line 1 column 25"},
  };
  for (const Case& c : cases) {
    Result<Bulk, Response> read = read_json_body<Bulk>(c.request);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.error().status, c.status) << c.what;
    EXPECT_EQ(std::get<std::string>(read.error().body), c.text) << c.what;
    EXPECT_EQ(find_header(read.error().headers, "content-type"), "text/plain; charset=utf-8") << c.what;
  }
}

TEST(JsonBodyTest, ReadsTheFirstValueOnly) {
  // Text after the first complete value is ignored, unlike extra elements inside it, and the media
  // type matches regardless of case and parameters.
  Result<Bulk, Response> read =
      read_json_body<Bulk>(json_request(R"({"updates":[{"asin":"A","newPrice":19}]} trailing text)",
                                        "Application/JSON; charset=utf-8"));
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->updates.size(), 1u);
  EXPECT_EQ(read->updates[0].asin, "A");
  EXPECT_EQ(read->updates[0].title, std::nullopt);
  EXPECT_EQ(read->updates[0].new_price, 19.0);
}

TEST(JsonBodyTest, ContentTypes) {
  // Accepted forms include any parameters, any letter case, surrounding spaces, and any
  // application subtype ending in +json with something before the plus.
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                          "application/vnd.api+json", " application/json "}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  // Refused forms include another type, a longer subtype, an empty subtype or prefix, a bare word,
  // empty input, and the type appearing only inside a parameter.
  for (const char* no : {"text/json", "application/jsonx", "application/", "json", "", "application/+json",
                         "text/plain; type=application/json"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

TEST(QueryTest, ReadsAndRefuses) {
  Request request;
  // Values are percent-decoded (%2F becomes /), and keys the record does not describe are ignored.
  request.query = "date=2025-01-02&timezone=Europe%2FBerlin&other=1";
  Result<DashboardQuery, Response> read = read_query_params<DashboardQuery>(request);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->date, "2025-01-02");
  EXPECT_EQ(read->timezone, "Europe/Berlin");

  // A repeated key is refused with 400 rather than letting one value win.
  request.query = "date=1&date=2";
  read = read_query_params<DashboardQuery>(request);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().status, 400u);
  EXPECT_EQ(std::get<std::string>(read.error().body), "Failed to deserialize query string: duplicate field `date`");

  request.query.reset();
  read = read_query_params<DashboardQuery>(request);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->date, std::nullopt);
}

}  // namespace
}  // namespace quorvex::server
