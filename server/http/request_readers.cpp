/*
 * Turns request problems into the framework's plain-text refusals: content type and body-read
 * failures before parsing, JSON and query reader errors after it, and a bad integer path
 * parameter.
 */
#include "server/http/request_readers.h"

#include <string>

#include "common/ascii.h"
#include "common/numbers.h"

namespace quorvex::server {
namespace {

constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Only the part before ";" counts, so "Application/Problem+JSON; charset=utf-8" passes through
  // its "+json" ending; a bare "+json" subtype fails the size check.
  std::string_view essence = trim_blanks(content_type.substr(0, content_type.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!equals_ignoring_ascii_case(type, "application") || subtype.empty()) return false;
  if (equals_ignoring_ascii_case(subtype, "json")) return true;
  return subtype.size() > 5 && equals_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Response> json_body_refusal(const Request& request) {
  std::optional<std::string_view> content_type = find_header(request.headers, "content-type");
  // The content type is checked first, so a body that failed to buffer still gets 415 when the
  // type is wrong.
  if (!content_type || !is_json_content_type(*content_type)) {
    return text_response(415, "Expected request with `Content-Type: application/json`");
  }
  if (request.body_error) {
    // Only the exact reader text "length limit exceeded" becomes 413; any other read failure is
    // 400.
    unsigned status = *request.body_error == kLengthLimitExceeded ? 413 : 400;
    return text_response(status, "Failed to buffer the request body: " + *request.body_error);
  }
  return std::nullopt;
}

Response json_error_refusal(const JsonError& error) {
  if (error.kind == JsonErrorKind::syntax) {
    return text_response(400, "Failed to parse the request body as JSON: " + error.text_with_path());
  }
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.text_with_path());
}

Response query_error_refusal(const JsonError& error) {
  return text_response(400, "Failed to deserialize query string: " + error.text());
}

Result<std::int64_t, Response> read_path_i64(const Request& request, std::string_view name) {
  // A missing parameter reads as empty text, and the refusal echoes the text exactly as received.
  std::string_view text = path_param(request, name).value_or("");
  if (std::optional<std::int64_t> value = parse_i64(text)) return *value;
  return text_response(400, "Invalid URL: Cannot parse `" + std::string(text) + "` to a `i64`");
}

}  // namespace quorvex::server
