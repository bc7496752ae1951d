#include "server/http/http_types.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/json_writer.h"

namespace quorvex::server {

bool header_name_equals(std::string_view a, std::string_view b) { return equals_ignoring_ascii_case(a, b); }

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool is_visible_header_value(std::string_view value) {
  return is_header_value(value) &&
         std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool is_token(std::string_view text) {
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return is_ascii_digit(c) || (to_lower_ascii(c) >= 'a' && to_lower_ascii(c) <= 'z') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

void remove_header(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& field) { return header_name_equals(field.first, name); });
}

void set_header(HeaderList& headers, std::string_view name, std::string_view value) {
  remove_header(headers, name);
  headers.emplace_back(std::string(name), std::string(value));
}

std::vector<std::string_view> header_list_items(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> items;
  for (const auto& [key, value] : headers) {
    if (!header_name_equals(key, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = trim_blanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (!item.empty()) items.push_back(item);
    }
  }
  return items;
}

bool header_lists(const HeaderList& headers, std::string_view name, std::string_view token) {
  std::vector<std::string_view> items = header_list_items(headers, name);
  return std::any_of(items.begin(), items.end(), [&](std::string_view item) { return header_name_equals(item, token); });
}

bool status_has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::optional<std::string_view> path_param(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.path_params) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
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

BodyPiece failed_piece(std::string reason) {
  BodyPiece piece{BodyPiece::Kind::failed, {}};
  piece.failure = std::move(reason);
  return piece;
}

Response plain_response(unsigned status, std::string text) {
  return make_response(status, std::move(text));
}

Response text_response(unsigned status, std::string text) {
  return make_response(status, std::move(text), "text/plain; charset=utf-8");
}

}  // namespace quorvex::server
