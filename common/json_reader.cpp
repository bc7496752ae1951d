#include "common/json_reader.h"

#include "common/ascii.h"
#include "common/debug_text.h"
#include "common/numbers.h"
#include "common/unicode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quorvex {

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::text_with_path() const {
  if (path.empty()) return text();
  return path + ": " + text();
}

namespace json_internal {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedSomeIdent = "expected ident";
constexpr const char* kExpectedSomeValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeAString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";

}  // namespace

// ---- errors ------------------------------------------------------------------

void Reader::set_error(JsonErrorKind kind, std::string message, const char* at, bool positioned) {
  failed_ = true;
  error_.kind = kind;
  error_.message = std::move(message);
  error_positioned_ = positioned;
  if (positioned) {
    const std::size_t index = static_cast<std::size_t>(at - begin_);
    const std::string_view before(begin_, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    error_.line = 1 + static_cast<std::size_t>(std::count(begin_, begin_ + line_start, '\n'));
    error_.column = index - line_start;
  }
}

void Reader::position_now() {
  if (failed_ && !error_positioned_) set_error(error_.kind, std::move(error_.message), cur_, true);
}

bool Reader::fail_syntax_here(const char* message) {
  set_error(JsonErrorKind::syntax, message, cur_, true);
  return false;
}

bool Reader::fail_syntax_peek(const char* message) {
  set_error(JsonErrorKind::syntax, message, cur_ == end_ ? end_ : cur_ + 1, true);
  return false;
}

bool Reader::fail_eof_value() { return fail_syntax_peek(kEofValue); }

bool Reader::fail_data(std::string message) {
  set_error(JsonErrorKind::data, std::move(message), nullptr, false);
  return false;
}

void Reader::add_key(std::string_view key) {
  PathSegment segment;
  segment.kind = PathSegment::key;
  segment.key_text = std::string(key);
  path_.push_back(std::move(segment));
}

void Reader::add_index(std::size_t index) {
  PathSegment segment;
  segment.kind = PathSegment::index;
  segment.index_value = index;
  path_.push_back(std::move(segment));
}

void Reader::add_unknown() { path_.push_back(PathSegment{}); }

// The value under cur_ (white space already skipped) is of the wrong kind:
// read it whole when it is a scalar, so that the message can show it.
bool Reader::fail_invalid_type(const std::string& what) {
  std::string found;
  switch (*cur_) {
    case 'n':
      ++cur_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++cur_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++cur_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = *cur_ != '-';
      if (!positive) ++cur_;
      Number number;
      if (!parse_number(positive, number)) return false;
      return fail_number("invalid type: ", number, what.c_str());
    }
    case '"': {
      ++cur_;
      std::string text;
      if (!parse_string_into(text)) return false;
      found = "string " + debug_quoted(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return fail_syntax_peek(kExpectedSomeValue);
  }
  set_error(JsonErrorKind::data, "invalid type: " + found + ", expected " + what, cur_, true);
  return false;
}

bool Reader::finish(bool ok, JsonTrailing trailing) {
  if (ok && trailing == JsonTrailing::reject && peek_ws() >= 0) {
    fail_syntax_peek(kTrailingCharacters);
    return false;
  }
  if (!ok) position_now();
  return ok;
}

JsonError Reader::take_error() {
  std::string path;
  const bool only_unknown = std::all_of(path_.begin(), path_.end(), [](const PathSegment& s) {
    return s.kind == PathSegment::unknown;
  });
  if (!only_unknown) {
    const char* separator = "";
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (it->kind == PathSegment::index) {
        path += "[" + std::to_string(it->index_value) + "]";
      } else {
        path += separator;
        path += it->kind == PathSegment::key ? it->key_text : std::string("?");
      }
      separator = ".";
    }
  }
  error_.path = std::move(path);
  return std::move(error_);
}

// ---- structure -----------------------------------------------------------------

bool Reader::enter() {
  if (--remaining_depth_ == 0) return fail_syntax_peek(kRecursionLimitExceeded);
  ++cur_;
  return true;
}

Reader::Next Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return Next::end;
  if (c == ',' && !first) {
    ++cur_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_syntax_peek(kExpectedListCommaOrEnd);
      return Next::failed;
    }
    first = false;
  } else {
    fail_syntax_peek(kEofList);
    return Next::failed;
  }
  if (c == ']') {
    fail_syntax_peek(kTrailingComma);
    return Next::failed;
  }
  if (c < 0) {
    fail_syntax_peek(kEofValue);
    return Next::failed;
  }
  return Next::value;
}

Reader::Next Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return Next::end;
  const char* failure = nullptr;
  if (c == ',' && !first) {
    ++cur_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) failure = kExpectedObjectCommaOrEnd;
    first = false;
  } else {
    failure = kEofObject;
  }
  if (failure == nullptr) {
    if (c == '"') return Next::value;
    failure = c == '}' ? kTrailingComma : c < 0 ? kEofValue : kKeyMustBeAString;
  }
  fail_syntax_peek(failure);
  add_unknown();
  return Next::failed;
}

bool Reader::read_key(std::string_view& key) {
  ++cur_;  // the opening quote
  const char* start = cur_;
  // Fast path: plain ASCII without escapes is used in place.
  while (cur_ != end_) {
    const unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      key = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      ++cur_;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++cur_;
  }
  cur_ = start;
  scratch_.clear();
  if (!parse_string_into(scratch_)) {
    add_unknown();
    return false;
  }
  key = scratch_;
  return true;
}

bool Reader::read_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++cur_;
    return true;
  }
  return fail_syntax_peek(c < 0 ? kEofObject : kExpectedColon);
}

bool Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++cur_;
    return true;
  }
  if (c == ',') {
    ++cur_;
    return fail_syntax_peek(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_syntax_peek(c < 0 ? kEofList : kTrailingCharacters);
}

bool Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++cur_;
    return true;
  }
  return fail_syntax_peek(c == ',' ? kTrailingComma : c < 0 ? kEofObject : kTrailingCharacters);
}

bool Reader::close_seq(bool ok) {
  leave();
  if (ok) return end_seq();
  if (!error_positioned_) {
    const int c = peek_ws();
    if (c == ']') {
      ++cur_;
    } else if (c == ',') {
      ++cur_;
      peek_ws();
    }
    position_now();
  }
  return false;
}

bool Reader::close_map(bool ok) {
  leave();
  if (ok) return end_map();
  if (!error_positioned_) {
    if (peek_ws() == '}') ++cur_;
    position_now();
  }
  return false;
}

// ---- scalars -------------------------------------------------------------------

bool Reader::parse_ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (cur_ == end_) return fail_syntax_here(kEofValue);
    if (*cur_++ != *rest) return fail_syntax_here(kExpectedSomeIdent);
  }
  return true;
}

bool Reader::read_null() {
  ++cur_;
  return parse_ident("ull");
}

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c < 0) return fail_eof_value();
  if (c == 't') {
    ++cur_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++cur_;
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_string(std::string& out) {
  const int c = peek_ws();
  if (c < 0) return fail_eof_value();
  if (c != '"') return fail_invalid_type("a string");
  ++cur_;
  out.clear();
  return parse_string_into(out);
}

// Reads the rest of a string (cur_ just past the opening quote) and appends
// its decoded text to `out`.
bool Reader::parse_string_into(std::string& out) {
  const std::size_t out_start = out.size();
  bool non_ascii = false;
  const char* segment = cur_;
  for (;;) {
    while (cur_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*cur_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++cur_;
    }
    if (cur_ == end_) return fail_syntax_here(kEofString);
    const char c = *cur_;
    out.append(segment, static_cast<std::size_t>(cur_ - segment));
    ++cur_;
    if (c == '"') {
      if (non_ascii && !is_valid_utf8(std::string_view(out).substr(out_start))) {
        return fail_syntax_here(kInvalidUnicodeCodePoint);
      }
      return true;
    }
    if (c != '\\') return fail_syntax_here(kControlCharacter);
    if (!parse_escape(out)) return false;
    segment = cur_;
  }
}

bool Reader::parse_escape(std::string& out) {
  if (cur_ == end_) return fail_syntax_here(kEofString);
  switch (*cur_++) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: return fail_syntax_here(kInvalidEscape);
  }
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail_syntax_here(kEofString);
  }
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(cur_[i]);
    valid &= digit >= 0;
    value = (value << 4) | (digit & 0xF);
  }
  cur_ += 4;
  if (!valid) return fail_syntax_here(kInvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  std::uint16_t first = 0;
  if (!decode_hex_escape(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_syntax_here(kLoneLeadingSurrogate);
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (cur_ == end_) return fail_syntax_here(kEofString);
    if (*cur_++ != expected) return fail_syntax_here(kUnexpectedEndOfHexEscape);
  }
  std::uint16_t second = 0;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_syntax_here(kLoneLeadingSurrogate);
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(first - 0xD800) << 10) |
                               static_cast<char32_t>(second - 0xDC00)));
  return true;
}

// Skips the rest of a string whose text is not kept. As in serde_json,
// reader, only escapes and control characters are checked here.
bool Reader::skip_string() {
  for (;;) {
    while (cur_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*cur_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++cur_;
    }
    if (cur_ == end_) return fail_syntax_here(kEofString);
    const char c = *cur_;
    if (c == '"') {
      ++cur_;
      return true;
    }
    if (c != '\\') return fail_syntax_here(kControlCharacter);
    ++cur_;
    if (cur_ == end_) return fail_syntax_here(kEofString);
    switch (*cur_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default:
        return fail_syntax_here(kInvalidEscape);
    }
  }
}

namespace {

// The decimal exponent of the first significant digit of a validated number
// text, used to tell an overflow from an underflow.
long long decimal_magnitude(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  long long before_point = 0;
  long long leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  bool in_fraction = false;
  long long exponent = 0;
  for (; p != end; ++p) {
    const char c = *p;
    if (c == '.') {
      in_fraction = true;
    } else if (c == 'e' || c == 'E') {
      ++p;
      bool negative = false;
      if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
      for (; p != end; ++p) {
        if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (*p - '0');
      }
      if (negative) exponent = -exponent;
      break;
    } else if (!in_fraction) {
      if (seen_nonzero || c != '0') {
        seen_nonzero = true;
        ++before_point;
      }
    } else if (!seen_nonzero) {
      if (c == '0') {
        ++leading_fraction_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  if (before_point > 0) return before_point - 1 + exponent;
  return -(leading_fraction_zeros + 1) + exponent;
}

}  // namespace

bool Reader::parse_number(bool positive, Number& out) {
  const char* start = positive ? cur_ : cur_ - 1;
  if (cur_ == end_) return fail_syntax_here(kEofValue);
  const char first = *cur_++;
  std::uint64_t significand = 0;
  bool overflow = false;      // more integer digits than 64 bits hold
  bool all_zero = true;       // every digit of the mantissa is 0
  if (first == '0') {
    if (cur_ != end_ && is_ascii_digit(*cur_)) return fail_syntax_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    all_zero = false;
    while (cur_ != end_ && is_ascii_digit(*cur_)) {
      const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++cur_;
    }
  } else {
    return fail_syntax_here(kInvalidNumber);
  }
  bool is_float = overflow;
  if (cur_ != end_ && *cur_ == '.') {
    is_float = true;
    ++cur_;
    const char* digits = cur_;
    while (cur_ != end_ && is_ascii_digit(*cur_)) {
      all_zero &= *cur_ == '0';
      ++cur_;
    }
    if (cur_ == digits) return fail_syntax_peek(cur_ == end_ ? kEofValue : kInvalidNumber);
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    is_float = true;
    ++cur_;
    bool positive_exponent = true;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) positive_exponent = *cur_++ == '+';
    if (cur_ == end_) return fail_syntax_here(kEofValue);
    if (!is_ascii_digit(*cur_++)) return fail_syntax_here(kInvalidNumber);
    std::int64_t exponent = cur_[-1] - '0';
    while (cur_ != end_ && is_ascii_digit(*cur_)) {
      exponent = exponent * 10 + (*cur_++ - '0');
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: an error for a growing non-zero
        // number, zero otherwise.
        if (!all_zero && positive_exponent) return fail_syntax_here(kNumberOutOfRange);
        while (cur_ != end_ && is_ascii_digit(*cur_)) ++cur_;
        out.kind = Number::f64;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
    }
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::u64;
      out.u = significand;
    } else if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // "-0" and integers below the 64-bit range read as doubles.
      out.kind = Number::f64;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::i64;
      out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
  }
  out.kind = Number::f64;
  double value = 0;
  const auto result = std::from_chars(start, cur_, value);
  if (result.ec == std::errc::result_out_of_range || std::isinf(value)) {
    if (decimal_magnitude(start, cur_) > 0) return fail_syntax_here(kNumberOutOfRange);
    value = positive ? 0.0 : -0.0;
  }
  out.f = value;
  return true;
}

// Reads a number where a numeric member is expected (`what`, e.g. "u32").
bool Reader::read_number(Number& out, const char* what) {
  const int c = peek_ws();
  if (c < 0) return fail_eof_value();
  if (c != '-' && !is_ascii_digit(static_cast<char>(c))) return fail_invalid_type(what);
  const bool positive = c != '-';
  if (!positive) ++cur_;
  return parse_number(positive, out);
}

// A number that does not fit the member: "invalid value" for an integer out
// of range, "invalid type" for a float where an integer is expected.
bool Reader::fail_number(const char* problem, const Number& number, const char* what) {
  const std::string found = number.kind == Number::u64   ? "integer `" + std::to_string(number.u) + "`"
                            : number.kind == Number::i64 ? "integer `" + std::to_string(number.i) + "`"
                                                         : "floating point `" + plain_double_text_with_point(number.f) + "`";
  set_error(JsonErrorKind::data, std::string(problem) + found + ", expected " + what, cur_, true);
  return false;
}

bool Reader::read_f64(double& out) {
  Number number;
  if (!read_number(number, "f64")) return false;
  out = number.kind == Number::u64   ? static_cast<double>(number.u)
        : number.kind == Number::i64 ? static_cast<double>(number.i)
                                     : number.f;
  return true;
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, const char* what) {
  Number number;
  if (!read_number(number, what)) return false;
  if (number.kind == Number::f64) return fail_number("invalid type: ", number, what);
  if (number.kind == Number::u64 ? number.u > static_cast<std::uint64_t>(max)
                                 : number.i < min || number.i > max) {
    return fail_number("invalid value: ", number, what);
  }
  out = number.kind == Number::u64 ? static_cast<std::int64_t>(number.u) : number.i;
  return true;
}

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, const char* what) {
  Number number;
  if (!read_number(number, what)) return false;
  if (number.kind == Number::f64) return fail_number("invalid type: ", number, what);
  if (number.kind == Number::i64 || number.u > max) return fail_number("invalid value: ", number, what);
  out = number.u;
  return true;
}

// ---- skipping ------------------------------------------------------------------

namespace {
bool skip_integer_rest(const char*& cur, const char* end, const char*& error_at, const char*& message,
                       bool& peek) {
  // Mirrors serde_json's skipping of numbers, which differs from
  // reading one in a few messages (a lone "-" is an invalid number there).
  const char first = cur != end ? *cur : '\0';
  if (cur != end) ++cur;
  if (first == '0') {
    if (cur != end && is_ascii_digit(*cur)) {
      error_at = cur, message = kInvalidNumber, peek = true;
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    while (cur != end && is_ascii_digit(*cur)) ++cur;
  } else {
    error_at = cur, message = kInvalidNumber, peek = false;
    return false;
  }
  if (cur != end && *cur == '.') {
    ++cur;
    const char* digits = cur;
    while (cur != end && is_ascii_digit(*cur)) ++cur;
    if (cur == digits) {
      error_at = cur, message = kInvalidNumber, peek = true;
      return false;
    }
  }
  if (cur != end && (*cur == 'e' || *cur == 'E')) {
    ++cur;
    if (cur != end && (*cur == '+' || *cur == '-')) ++cur;
    const char next = cur != end ? *cur : '\0';
    if (cur != end) ++cur;
    if (!is_ascii_digit(next)) {
      error_at = cur, message = kInvalidNumber, peek = false;
      return false;
    }
    while (cur != end && is_ascii_digit(*cur)) ++cur;
  }
  return true;
}
}  // namespace

bool Reader::skip_value() {
  // Iterative, with its own stack of open brackets: skipped values have no
  // nesting limit and cannot exhaust the call stack.
  std::string stack;
  char enclosing = 0;
  for (;;) {
    const int peek = peek_ws();
    if (peek < 0) return fail_eof_value();
    char frame = 0;
    switch (peek) {
      case 'n': ++cur_; if (!parse_ident("ull")) return false; break;
      case 't': ++cur_; if (!parse_ident("rue")) return false; break;
      case 'f': ++cur_; if (!parse_ident("alse")) return false; break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        if (peek == '-') ++cur_;
        const char* error_at = nullptr;
        const char* message = nullptr;
        bool as_peek = false;
        if (!skip_integer_rest(cur_, end_, error_at, message, as_peek)) {
          cur_ = error_at;
          return as_peek ? fail_syntax_peek(message) : fail_syntax_here(message);
        }
        break;
      }
      case '"': ++cur_; if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (enclosing != 0) stack.push_back(enclosing);
        enclosing = 0;
        ++cur_;
        frame = static_cast<char>(peek);
        break;
      default:
        return fail_syntax_peek(kExpectedSomeValue);
    }
    bool accept_comma = false;
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!stack.empty()) {
        frame = stack.back();
        stack.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }
    for (;;) {
      const int c = peek_ws();
      if (c == ',' && accept_comma) {
        ++cur_;
        break;
      }
      if (c < 0) return fail_syntax_peek(frame == '[' ? kEofList : kEofObject);
      if (!((c == ']' && frame == '[') || (c == '}' && frame == '{'))) {
        if (accept_comma) {
          return fail_syntax_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
        break;
      }
      ++cur_;
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    if (frame == '{') {
      const int c = peek_ws();
      if (c != '"') return fail_syntax_peek(c < 0 ? kEofObject : kKeyMustBeAString);
      ++cur_;
      if (!skip_string()) return false;
      const int colon = peek_ws();
      if (colon != ':') return fail_syntax_peek(colon < 0 ? kEofObject : kExpectedColon);
      ++cur_;
    }
    enclosing = frame;
  }
}

// ---- generic values --------------------------------------------------------------

namespace {

void set_null(nlohmann::json& out) { out = nullptr; }
void set_null(JsonScalar& out) { out.kind = JsonScalar::Kind::null; }

void set_bool(nlohmann::json& out, bool value) { out = value; }
void set_bool(JsonScalar& out, bool value) {
  out.kind = JsonScalar::Kind::boolean;
  out.boolean = value;
}

void set_number(nlohmann::json& out, const Number& number) {
  if (number.kind == Number::u64) {
    out = number.u;
  } else if (number.kind == Number::i64) {
    out = number.i;
  } else {
    out = number.f;
  }
}
void set_number(JsonScalar& out, const Number& number) {
  if (number.kind == Number::u64) {
    out.kind = JsonScalar::Kind::unsigned_integer;
    out.unsigned_integer = number.u;
  } else if (number.kind == Number::i64) {
    out.kind = JsonScalar::Kind::integer;
    out.integer = number.i;
  } else {
    out.kind = JsonScalar::Kind::floating;
    out.floating = number.f;
  }
}

}  // namespace

template <class Value>
bool Reader::read_any(Value& out) {
  const int c = peek_ws();
  if (c < 0) return fail_eof_value();
  switch (c) {
    case 'n':
      ++cur_;
      set_null(out);
      return parse_ident("ull");
    case 't':
      ++cur_;
      set_bool(out, true);
      return parse_ident("rue");
    case 'f':
      ++cur_;
      set_bool(out, false);
      return parse_ident("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = c != '-';
      if (!positive) ++cur_;
      Number number;
      if (!parse_number(positive, number)) return false;
      set_number(out, number);
      return true;
    }
    case '"': {
      ++cur_;
      if constexpr (std::is_same_v<Value, JsonScalar>) {
        out.kind = JsonScalar::Kind::string;
        out.text.clear();
        return parse_string_into(out.text);
      } else {
        std::string text;
        if (!parse_string_into(text)) return false;
        out = std::move(text);
        return true;
      }
    }
    case '[':
      return read_array_into(out);
    case '{':
      return read_object_into(out);
    default:
      return fail_syntax_peek(kExpectedSomeValue);
  }
}

template <class Element>
bool Reader::read_elements(Element&& element) {
  if (!enter()) return false;
  bool first = true;
  bool ok = true;
  for (std::size_t index = 0;; ++index) {
    const Next next = next_element(first);
    if (next == Next::end) break;
    if (next == Next::failed) {
      ok = false;
      break;
    }
    if (!element()) {
      add_index(index);
      ok = false;
      break;
    }
  }
  return close_seq(ok);
}

template <class Member>
bool Reader::read_members(Member&& member) {
  if (!enter()) return false;
  bool first = true;
  bool ok = true;
  for (;;) {
    const Next next = next_key(first);
    if (next == Next::end) break;
    std::string_view key;
    if (next == Next::failed || !read_key(key) || !member(key)) {
      ok = false;
      break;
    }
  }
  return close_map(ok);
}

bool Reader::read_array_into(nlohmann::json& out) {
  out = nlohmann::json::array();
  auto& array = out.get_ref<nlohmann::json::array_t&>();
  return read_elements([&] { return read_any(array.emplace_back()); });
}

bool Reader::read_array_into(JsonScalar& out) {
  out.kind = JsonScalar::Kind::array;
  JsonScalar element;
  return read_elements([&] { return read_scalar(element); });
}

bool Reader::read_object_into(nlohmann::json& out) {
  out = nlohmann::json::object();
  auto& object = out.get_ref<nlohmann::json::object_t&>();
  return read_members([&](std::string_view key) {
    // A repeated key keeps its last value.
    const auto slot = object.try_emplace(std::string(key)).first;
    if (!read_colon()) return false;
    if (!read_any(slot->second)) {
      add_key(slot->first);
      return false;
    }
    return true;
  });
}

bool Reader::read_object_into(JsonScalar& out) {
  out.kind = JsonScalar::Kind::object;
  return read_kept_members({});
}

bool Reader::read_kept_members(std::span<JsonSelectedMember> members) {
  JsonScalar dropped;
  return read_members([&](std::string_view key) {
    JsonSelectedMember* kept = nullptr;
    for (JsonSelectedMember& member : members) {
      // Length and first byte rule out most keys before a comparison is called.
      if (member.key.size() != key.size() || (!key.empty() && member.key[0] != key[0])) continue;
      if (member.key == key) {
        kept = &member;
        break;
      }
    }
    if (!read_colon()) return false;
    // A key decoded into the scratch buffer is overwritten by the keys
    // inside the value: keep it for the error path.
    const std::string key_text = key.data() == scratch_.data() ? std::string(key) : std::string();
    if (!read_scalar(kept != nullptr ? kept->value : dropped)) {
      add_key(key_text.empty() ? key : std::string_view(key_text));
      return false;
    }
    if (kept != nullptr) kept->found = true;
    return true;
  });
}

bool Reader::read_generic(nlohmann::json& out) { return read_any(out); }

bool Reader::read_scalar(JsonScalar& out) { return read_any(out); }

bool Reader::read_selected_members(std::span<JsonSelectedMember> members, bool& is_object) {
  is_object = peek_ws() == '{';
  if (is_object) return read_kept_members(members);
  JsonScalar value;
  return read_scalar(value);
}

std::string dump_generic(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace json_internal

JsonResult<nlohmann::json> read_json_value(std::string_view text, JsonTrailing trailing) {
  return read_json<nlohmann::json>(text, trailing);
}

JsonResult<bool> read_json_selected_members(std::string_view text, std::span<JsonSelectedMember> members,
                                            JsonTrailing trailing) {
  for (JsonSelectedMember& member : members) member.found = false;
  json_internal::Reader reader(text);
  bool is_object = false;
  const bool ok = reader.read_selected_members(members, is_object);
  if (!reader.finish(ok, trailing)) {
    for (JsonSelectedMember& member : members) member.found = false;
    return reader.take_error();
  }
  return is_object;
}

const nlohmann::json* find_json_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace quorvex
