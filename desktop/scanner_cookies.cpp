#include "desktop/scanner_cookies.h"

#include <algorithm>

#include "common/ascii.h"

namespace quorvex::desktop {
namespace {

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 32 && byte <= 126);
  });
}

}  // namespace

void store_cookies(CookieStore& store, const HttpHeaders& headers) {
  std::lock_guard lock(store.mutex);
  for (const auto& [name, value] : headers) {
    if (!equals_ignoring_ascii_case(name, "set-cookie") || !visible_ascii(value)) continue;
    std::string_view pair(value);
    pair = pair.substr(0, pair.find(';'));
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view cookie_name = trim_blanks(pair.substr(0, equals));
    if (cookie_name.empty()) continue;
    store.cookies.insert_or_assign(std::string(cookie_name),
                                   std::string(trim_blanks(pair.substr(equals + 1))));
  }
}

std::string cookie_header(CookieStore& store) {
  std::unordered_map<std::string, std::string> cookies = cookie_table(store);
  for (const auto& [name, value] : kFixedLocaleCookies) {
    cookies.insert_or_assign(std::string(name), std::string(value));
  }
  std::string header;
  for (const auto& [name, value] : cookies) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  return header;
}

std::unordered_map<std::string, std::string> cookie_table(CookieStore& store) {
  std::lock_guard lock(store.mutex);
  return store.cookies;
}

}  // namespace quorvex::desktop
