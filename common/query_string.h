#pragma once
// Form-encoded query strings ("a=1&b=x+y") read into the same described
// records as JSON bodies (see common/json_reader.h for describe_json), with
// the messages the HTTP layer answers for a query it cannot read.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_reader.h"

namespace quorvex {

// `text` with every "%XX" escape (two hex digits) replaced by its byte; a
// "%" not followed by two hex digits stays as it is. With `plus_as_space`
// a "+" becomes a blank (form encoding), otherwise it stays "+" (paths).
// The result is bytes: it need not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Reads a described record from a form-encoded query string ("a=1&b=x+y"):
// pairs split at "&", key and value split at the first "=", "+" read as a
// blank, percent escapes decoded, then the bytes taken as UTF-8 with invalid
// sequences replaced by U+FFFD. Keys match fields exactly; other keys are
// ignored. A field given twice fails with "duplicate field `k`", a missing
// required field with "missing field `k`". Members may be text, numbers or
// booleans (each read from the value's text), or optionals of those. Errors
// carry no position (line 0).
template <class T>
  requires JsonDescribed<T>
JsonResult<T> read_query(std::string_view query);

namespace json_internal {

// Query strings: decoded pairs in order.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);
// Parses one query value into a scalar member; false with `message` set when
// it does not parse.
bool parse_query_value(const std::string& text, std::string& out, std::string& message);
bool parse_query_value(const std::string& text, bool& out, std::string& message);
bool parse_query_value(const std::string& text, double& out, std::string& message);
bool parse_query_value(const std::string& text, std::int64_t& out, std::string& message);
bool parse_query_value(const std::string& text, std::int32_t& out, std::string& message);
bool parse_query_value(const std::string& text, std::uint64_t& out, std::string& message);
bool parse_query_value(const std::string& text, std::uint32_t& out, std::string& message);

template <class T>
bool parse_query_member(const std::string& text, T& out, std::string& message) {
  if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (!parse_query_value(text, inner, message)) return false;
    out = std::move(inner);
    return true;
  } else {
    return parse_query_value(text, out, message);
  }
}

JsonError query_error(std::string message);

}  // namespace json_internal

template <class T>
  requires JsonDescribed<T>
JsonResult<T> read_query(std::string_view query) {
  constexpr auto info = describe_json(JsonTag<T>{});
  constexpr std::size_t n = json_internal::field_count(info);
  T out{};
  bool seen[n > 0 ? n : 1] = {};
  std::string message;
  for (auto& [key, value] : json_internal::decode_query(query)) {
    json_internal::for_each_field(info, [&](const auto& field, std::size_t index) {
      if (!message.empty() || field.key != key) return;
      if (seen[index]) {
        message = "duplicate field `" + std::string(field.key) + "`";
        return;
      }
      seen[index] = true;
      json_internal::parse_query_member(value, out.*(field.member), message);
    });
    if (!message.empty()) return json_internal::query_error(std::move(message));
  }
  message = json_internal::settle_missing_fields(info, seen, out);
  if (!message.empty()) return json_internal::query_error(std::move(message));
  return out;
}

}  // namespace quorvex
