#pragma once
// Reading a request's typed JSON body and its query string before a handler
// runs, with the framework's plain-text refusals:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded" (over 2 MiB)
//   400 "Failed to buffer the request body: {reason}"
//   400 "Failed to parse the request body as JSON: {path: }{text}"
//   422 "Failed to deserialize the JSON body into the target type: {path: }{text}"
//   400 "Failed to deserialize query string: {text}"
//   400 "Invalid URL: Cannot parse `{value}` to a `i64`"
// Only the body's first JSON value is read; what follows it is not examined.
// Records are declared for common/json_reader.h (describe_json).
//
//   Result<BulkPriceRequest, Response> body = read_json_body<BulkPriceRequest>(request);
//   if (!body) co_return std::move(body).take_error();

#include <cstdint>
#include <string_view>

#include "common/json_reader.h"
#include "common/query_string.h"
#include "common/result.h"
#include "server/http/http_types.h"

namespace quorvex::server {

// True when a Content-Type value names JSON: application/json or any
// application/*+json, parameters allowed, letter case ignored.
bool is_json_content_type(std::string_view content_type);

// The refusal for `request`'s body before it is parsed (content type, body
// read failure), or nullopt when the body may be parsed.
std::optional<Response> json_body_refusal(const Request& request);

// The refusal for a body the JSON reader rejected.
Response json_error_refusal(const JsonError& error);

// The refusal for a query string the reader rejected.
Response query_error_refusal(const JsonError& error);

// Path parameter `name` of the matched route read as a signed 64-bit integer
// (an optional sign and ASCII digits, in range), or the 400 refusal above.
Result<std::int64_t, Response> read_path_i64(const Request& request, std::string_view name);

template <class T>
Result<T, Response> read_json_body(const Request& request) {
  if (std::optional<Response> refusal = json_body_refusal(request)) return std::move(*refusal);
  JsonResult<T> value = read_json<T>(request.body, JsonTrailing::ignore);
  if (!value) return json_error_refusal(value.error());
  return std::move(value).value();
}

template <class T>
Result<T, Response> read_query_params(const Request& request) {
  JsonResult<T> value = read_query<T>(request.query.value_or(""));
  if (!value) return query_error_refusal(value.error());
  return std::move(value).value();
}

}  // namespace quorvex::server
