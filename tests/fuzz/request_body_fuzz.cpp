// The typed request-body reader on arbitrary requests: the input's first
// line is the Content-Type header (absent when the line is empty), the rest
// the body, read as the bulk price change (a record with a nested list) and
// as the watchlist change. Properties: nothing crashes; every refusal is one
// of the reader's plain-text answers with its status, as valid UTF-8 text;
// a body that is well-formed JSON is refused as unparseable only when a
// record in array form has too many values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "server/http/request_readers.h"
#include "server/routes/catalog_requests.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

template <class Body>
void check(const quorvex::server::Request& request) {
  using quorvex::server::Response;
  quorvex::Result<Body, Response> body = quorvex::server::read_json_body<Body>(request);
  if (body) return;
  const Response& refusal = body.error();
  const std::string* text = std::get_if<std::string>(&refusal.body);
  FUZZ_CHECK(text != nullptr);
  FUZZ_CHECK(quorvex::is_valid_utf8(*text));
  switch (refusal.status) {
    case 415:
      FUZZ_CHECK(*text == "Expected request with `Content-Type: application/json`");
      break;
    case 413:
      FUZZ_CHECK(starts_with(*text, "Failed to buffer the request body: "));
      break;
    case 400:
      FUZZ_CHECK(starts_with(*text, "Failed to parse the request body as JSON: ") ||
                 starts_with(*text, "Failed to buffer the request body: "));
      // Well-formed JSON is refused as unparseable only as a record's array
      // form with more values than the record has members, which the reader
      // reports as trailing characters, as clients of the system expect.
      FUZZ_CHECK(!quorvex::read_json_value(request.body, quorvex::JsonTrailing::ignore).ok() ||
                 text->find("trailing characters") != std::string::npos);
      break;
    case 422:
      FUZZ_CHECK(starts_with(*text, "Failed to deserialize the JSON body into the target type: "));
      break;
    default:
      FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  quorvex::server::Request request;
  request.method = "POST";
  request.target = request.path = "/api/dashboard/plenk/products/bulk-price";
  if (line_end != std::string_view::npos && line_end > 0) {
    request.headers.emplace_back("Content-Type", std::string(input.substr(0, line_end)));
  }
  request.body = std::string(line_end == std::string_view::npos ? input : input.substr(line_end + 1));
  check<quorvex::server::routes::BulkPriceRequest>(request);
  check<quorvex::server::routes::WatchlistPatchPayload>(request);
  return 0;
}
