/*
 * Splits form-encoded query strings into decoded key/value pairs and turns each value's text into
 * a scalar, reporting failures as messages. decode_query yields the pairs, the parse_query_value
 * overloads read one value each (the integer ones share parse_query_integer), and query_error
 * wraps a message as a data-kind JsonError.
 */
#include "common/query_string.h"

#include <charconv>
#include <system_error>
#include <type_traits>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/unicode.h"

namespace quorvex {

// Scans left to right, and a valid escape consumes three bytes: "a%41b" becomes "aAb", while a
// trailing "%4" is copied unchanged.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_space) {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return bytes;
}

namespace json_internal {
namespace {

// Percent decoding runs before the UTF-8 repair, so escaped bytes that form no valid sequence are
// also replaced by U+FFFD.
std::string form_decode(std::string_view text) { return to_valid_utf8(percent_decode(text, true)); }

template <class Int>
bool parse_query_integer(const std::string& text, Int& out, std::string& message) {
  std::string_view view = text;
  if (view.empty()) {
    message = "cannot parse integer from empty string";
    return false;
  }
  bool negative = false;
  // A '+' is stripped for every type but a '-' only for signed ones, so "-5" read as unsigned
  // fails the digit check.
  if (view.front() == '+' || (std::is_signed_v<Int> && view.front() == '-')) {
    negative = view.front() == '-';
    view.remove_prefix(1);
  }
  if (view.empty() || view.find_first_not_of("0123456789") != std::string_view::npos) {
    message = "invalid digit found in string";
    return false;
  }
  // std::from_chars accepts a leading '-' but not '+', so only a minus sign is put back: "+42" is
  // parsed as "42", "-7" as "-7".
  std::string digits = negative ? "-" + std::string(view) : std::string(view);
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The text is now non-empty digits, so range is the only failure left, and the sign picks the
  // message.
  if (result.ec == std::errc::result_out_of_range) {
    message = negative ? "number too small to fit in target type" : "number too large to fit in target type";
    return false;
  }
  return true;
}

}  // namespace

// Splitting comes before decoding, so "%26" or "%3D" stays inside its key or value. Empty pieces,
// as in "a=1&&b=2", are skipped.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A piece without '=' gives an empty value: "flag" decodes to ("flag", "").
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

bool parse_query_value(const std::string& text, std::string& out, std::string&) {
  out = text;
  return true;
}

bool parse_query_value(const std::string& text, bool& out, std::string& message) {
  // Only the exact lowercase words parse; "True" or "1" fail.
  if (text == "true" || text == "false") {
    out = text == "true";
    return true;
  }
  message = "provided string was not `true` or `false`";
  return false;
}

bool parse_query_value(const std::string& text, double& out, std::string& message) {
  if (text.empty()) {
    message = "cannot parse float from empty string";
    return false;
  }
  const std::optional<double> value = parse_f64(text);
  if (!value) {
    message = "invalid float literal";
    return false;
  }
  out = *value;
  return true;
}

bool parse_query_value(const std::string& text, std::int64_t& out, std::string& message) {
  return parse_query_integer(text, out, message);
}
bool parse_query_value(const std::string& text, std::int32_t& out, std::string& message) {
  return parse_query_integer(text, out, message);
}
bool parse_query_value(const std::string& text, std::uint64_t& out, std::string& message) {
  return parse_query_integer(text, out, message);
}
bool parse_query_value(const std::string& text, std::uint32_t& out, std::string& message) {
  return parse_query_integer(text, out, message);
}

JsonError query_error(std::string message) {
  JsonError error;
  error.kind = JsonErrorKind::data;
  error.message = std::move(message);
  return error;
}

}  // namespace json_internal
}  // namespace quorvex
