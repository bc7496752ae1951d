#pragma once
// ASCII-only text tests for protocol text (header fields, media types, log
// filters, numbers). They never look past ASCII: a byte of 0x80 or more is
// no digit, no blank and has no case. Text meant for people goes through
// common/unicode.h instead.

#include <string>
#include <string_view>

namespace quorvex {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with the letters A-Z lowered and every other byte kept.
inline std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

// True when `a` and `b` are the same bytes once the ASCII letters A-Z are
// lowered; no other character is folded ("LocalHost" equals "localhost",
// "É" does not equal "é").
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  }
  return true;
}

// `text` without spaces and tabs at either end: the optional white space
// that surrounds HTTP field values and list items.
constexpr std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace quorvex
