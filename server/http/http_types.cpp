#include "server/http/http_types.h"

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

bool is_visible_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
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
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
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

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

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

Response plain_response(unsigned status, std::string text) {
  return make_response(status, std::move(text));
}

Response text_response(unsigned status, std::string text) {
  return make_response(status, std::move(text), "text/plain; charset=utf-8");
}

}  // namespace quorvex::server
