#include "server/http_types.h"

#include <algorithm>

#include "common/json_writer.h"

namespace quorvex::server {

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void remove_header(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& field) { return header_name_equals(field.first, name); });
}

void set_header(HeaderList& headers, std::string_view name, std::string_view value) {
  remove_header(headers, name);
  headers.emplace_back(std::string(name), std::string(value));
}

Response make_response(unsigned status, std::string body, std::string_view content_type) {
  Response response;
  response.status = status;
  if (!content_type.empty()) response.headers.emplace_back("content-type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

Response json_response(unsigned status, std::string json_text) {
  return make_response(status, std::move(json_text), "application/json");
}

Response json_error(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  append_json_string(body, message);
  body += "}";
  return json_response(status, std::move(body));
}

Response database_error_response() { return json_error(500, "Database error"); }

Response plain_response(unsigned status, std::string text) {
  return make_response(status, std::move(text));
}

}  // namespace quorvex::server
