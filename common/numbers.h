#pragma once
// Number helpers shared by the core, the server and the desktop: the text
// forms of doubles, the rounding rules the system reports with, saturating
// conversions and strict parsing of numbers written as text.
//
// All functions are pure and thread-safe; none throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

// ---- Text forms of doubles ----

// Appends the JSON form of a finite double: the fewest significant digits
// that read back to the same double; plain notation when 1e-5 <= |x| < 1e16
// (or x is zero), with ".0" on a whole value ("10.0", "-0.0", "100000.0");
// exponent notation otherwise, without a plus sign or leading zeros in the
// exponent ("1e16", "1.5e-7", "1.2345678901234568e17").
// A NaN or infinite value appends "null" (JSON has no form for it).
void append_shortest_double(std::string& out, double value);

// The text append_shortest_double would append.
std::string shortest_double_text(double value);

// Plain decimal notation with the fewest digits that read back to the same
// double, never an exponent and no fractional part on a whole value:
// 40 -> "40", 62.5 -> "62.5", 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001", -0.0 -> "-0". NaN -> "NaN", infinities -> "inf"/"-inf".
std::string plain_double_text(double value);

// plain_double_text with ".0" on a whole value: 40 -> "40.0", 62.5 ->
// "62.5", 1e21 -> "1000000000000000000000.0", -0.0 -> "-0.0" (the form in
// which the JSON reader's messages show a number).
std::string plain_double_text_with_point(double value);

// The double with exactly `decimals` digits after the point, correctly
// rounded from its exact binary value with ties to even (printf's rule):
// (0.125, 2) -> "0.12", (0.375, 2) -> "0.38", (-0.004, 2) -> "-0.00".
// `decimals` is clamped to [0, 40]. NaN -> "NaN", infinities -> "inf"/"-inf".
std::string fixed_decimal_text(double value, int decimals);

// ---- Rounding ----

// Cents with halves away from zero, computed as round(value * 100) / 100 in
// double arithmetic (so 1.005 gives 1.0, since 1.005 * 100 is just below
// 100.5, and 2.675 gives 2.68). NaN and infinities pass through unchanged.
double round_cents(double value);

// `part` over `whole` in percent with two decimals, halves away from zero,
// computed as round(part / whole * 10000) / 100 in double arithmetic:
// (1, 8) -> 12.5, (2, 3) -> 66.67. A zero `whole` gives NaN or an infinity,
// so callers decide first what a ratio over nothing is.
double percent_of(double part, double whole);

// `value` rounded to `decimals` places through fixed_decimal_text and read
// back: ties to even on the exact binary value; a negative value that rounds
// to zero gives -0.0. NaN and infinities pass through unchanged.
double round_decimals_even(double value, int decimals);

// ---- Conversions ----

// Truncates toward zero and saturates at the integer type's bounds; NaN
// gives 0. Never undefined behaviour, whatever the double.
std::int64_t saturating_to_i64(double value);
std::uint64_t saturating_to_u64(double value);

// The decimal digits of `value` with "," before every group of three digits
// counted from the right, and "-" in front when negative:
// 1234568 -> "1,234,568", -1235 -> "-1,235", 999 -> "999".
std::string group_thousands(std::int64_t value);

// ---- Strict parsing ----
// The whole text must match; no white space is skipped, no hexadecimal form
// is accepted. An absent result means the text is not such a number.

// An optional "+" or "-" followed by one or more ASCII digits, in range for
// the type. Unsigned types refuse any "-" (even "-0").
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// A decimal floating-point number: an optional sign, then either digits with
// at most one decimal point and at least one digit ("1", "1.", ".5"), followed
// by an optional exponent ("e" or "E", an optional sign, one or more digits),
// or one of the words "inf", "infinity", "nan" in any letter case. Correctly
// rounded; a magnitude too large for a double gives an infinity, one too
// small gives a zero of the same sign.
std::optional<double> parse_f64(std::string_view text);

}  // namespace quorvex
