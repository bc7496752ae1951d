#include "common/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/ascii.h"

namespace quorvex {
namespace {

// The shortest round-trip digits of a finite double and the decimal
// exponent of its first digit: value = ±d.ddd × 10^exponent.
struct ShortestDigits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// std::to_chars in scientific mode without a precision gives the shortest
// round-trip digits; its default mode would lay them out differently from
// what we need (1e+05, -0), so only the digits and exponent are taken.
ShortestDigits shortest_digits(double value) {
  std::array<char, 64> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::scientific);
  ShortestDigits out;
  const char* p = buffer.data();
  const char* end = result.ptr;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  // p is at 'e': a sign and at least two digits follow.
  ++p;
  bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  out.exponent = negative_exponent ? -exponent : exponent;
  // A zero comes out as a single digit "0" already.
  return out;
}

// Digits laid out in plain notation; `whole_suffix` is ".0" for the JSON
// form and empty for the plain form.
void append_plain(std::string& out, const ShortestDigits& d, std::string_view whole_suffix) {
  if (d.negative) out.push_back('-');
  std::string_view digits(d.digits, d.count);
  if (d.exponent >= 0) {
    auto integer_count = static_cast<std::size_t>(d.exponent) + 1;
    if (digits.size() <= integer_count) {
      out.append(digits);
      out.append(integer_count - digits.size(), '0');
      out.append(whole_suffix);
    } else {
      out.append(digits.substr(0, integer_count));
      out.push_back('.');
      out.append(digits.substr(integer_count));
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(digits);
  }
}

void append_non_finite(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else {
    out.append(value < 0 ? "-inf" : "inf");
  }
}


// Parses "+digits", "-digits" or "digits" into an unsigned magnitude;
// absent on any other text or when the magnitude exceeds `limit`.
std::optional<std::uint64_t> parse_magnitude(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Nine digits stay below every limit parse_magnitude is given (the smallest
// is 2^32 - 1), so a text of at most nine that starts with a digit needs no
// sign handling and no range check: the usual date and time fields.
constexpr std::size_t kShortDigits = 9;

bool is_short_digits_candidate(std::string_view text) {
  return !text.empty() && text.size() <= kShortDigits && is_ascii_digit(text[0]);
}

// The value of a short candidate; absent when a later byte is not a digit,
// as parse_magnitude would say.
std::optional<std::uint32_t> short_digits_value(std::string_view text) {
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

void append_shortest_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  ShortestDigits d = shortest_digits(value);
  // Plain notation for 1e-5 <= |x| < 1e16 and for zero.
  if (d.exponent >= -5 && d.exponent < 16) {
    append_plain(out, d, ".0");
    return;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  std::array<char, 8> exponent;
  auto result = std::to_chars(exponent.data(), exponent.data() + exponent.size(), d.exponent);
  out.append(exponent.data(), result.ptr);
}

std::string shortest_double_text(double value) {
  std::string out;
  append_shortest_double(out, value);
  return out;
}

namespace {
std::string plain_text(double value, std::string_view whole_suffix) {
  std::string out;
  if (!std::isfinite(value)) {
    append_non_finite(out, value);
    return out;
  }
  append_plain(out, shortest_digits(value), whole_suffix);
  return out;
}
}  // namespace

std::string plain_double_text(double value) { return plain_text(value, ""); }

std::string plain_double_text_with_point(double value) { return plain_text(value, ".0"); }

std::string fixed_decimal_text(double value, int decimals) {
  std::string out;
  if (!std::isfinite(value)) {
    append_non_finite(out, value);
    return out;
  }
  decimals = std::clamp(decimals, 0, 40);
  // 309 integer digits at most for a double, a sign, a point, the decimals.
  std::array<char, 400> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, decimals);
  out.assign(buffer.data(), result.ptr);
  return out;
}

double round_cents(double value) { return std::round(value * 100.0) / 100.0; }

double percent_of(double part, double whole) { return std::round(part / whole * 10000.0) / 100.0; }

double round_decimals_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  std::string text = fixed_decimal_text(value, decimals);
  double rounded = value;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

std::int64_t saturating_to_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t saturating_to_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (value >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string group_thousands(std::int64_t value) {
  // The magnitude as unsigned, so that INT64_MIN has one too.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                      : static_cast<std::uint64_t>(value);
  std::array<char, 24> digits;
  auto result = std::to_chars(digits.data(), digits.data() + digits.size(), magnitude);
  std::size_t count = static_cast<std::size_t>(result.ptr - digits.data());
  std::string out;
  if (value < 0) out.push_back('-');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && (count - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (is_short_digits_candidate(text)) {
    const auto value = short_digits_value(text);
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  auto magnitude = parse_magnitude(text, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!magnitude) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_magnitude(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (is_short_digits_candidate(text)) return short_digits_value(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto value = parse_magnitude(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(body, "nan")) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  // The grammar is checked here; std::from_chars only converts text already
  // known to be well formed (it would accept "nan(...)" and stop early).
  std::size_t i = 0;
  std::size_t digit_count = 0;
  bool nonzero_digit = false;
  // Decimal exponent of the first significant digit, before the written
  // exponent: tells an overflow from an underflow.
  long magnitude = 0;
  bool seen_significant = false;
  while (i < body.size() && is_ascii_digit(body[i])) {
    if (body[i] != '0') nonzero_digit = true;
    if (nonzero_digit) {
      if (seen_significant) ++magnitude;
      seen_significant = true;
    }
    ++digit_count;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    long position = 0;
    while (i < body.size() && is_ascii_digit(body[i])) {
      --position;
      if (!seen_significant && body[i] != '0') {
        seen_significant = true;
        nonzero_digit = true;
        magnitude = position;
      }
      ++digit_count;
      ++i;
    }
  }
  if (digit_count == 0) return std::nullopt;
  long written_exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exponent_negative = body[i] == '-';
      ++i;
    }
    std::size_t exponent_start = i;
    while (i < body.size() && is_ascii_digit(body[i])) {
      // Saturate: anything past a few thousand is already out of range.
      if (written_exponent < 100000) written_exponent = written_exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exponent_start) return std::nullopt;
    if (exponent_negative) written_exponent = -written_exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    value = nonzero_digit && magnitude + written_exponent > 0
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace quorvex
