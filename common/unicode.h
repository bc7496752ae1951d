#pragma once
// Unicode text helpers over ICU. Texts are UTF-8 in std::string; lengths and
// positions are bytes. The rules are Unicode-wide and locale-free:
// white space is the White_Space property (U+00A0 and U+3000 included),
// case mapping is the full mapping of the root locale (one character may
// become several: "ß" upper-cases to "SS"), letters and digits are the
// Alphabetic characters and those of the numeric categories Nd, Nl and No.
//
// Functions taking text expect well-formed UTF-8 (the JSON reader and the
// database readers check it where text enters); ill-formed bytes are never
// undefined behaviour, and the character walkers read each as U+FFFD.
// All functions are thread-safe and never throw.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

// ---- UTF-8 ----

// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts
// at text[pos], or 0 when the bytes there are not one (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut off by the end of the text). Requires pos < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// One character read from UTF-8 text.
struct CodePoint {
  char32_t value;      // U+FFFD for an ill-formed byte
  std::size_t length;  // bytes taken: 1 to 4 (1 for an ill-formed byte)
};

// The character starting at text[pos]. Requires pos < text.size().
CodePoint next_code_point(std::string_view text, std::size_t pos);

// `bytes` with every ill-formed UTF-8 part replaced by U+FFFD, one per
// maximal ill-formed subpart (the longest start of a well-formed sequence
// that the bytes hold there), as the WHATWG decoder does.
std::string to_valid_utf8(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a multi-byte UTF-8 character ("first N bytes" of a date or a name
// without leaving half a character behind).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value past
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// ---- Character properties ----

// The White_Space property.
bool is_white_space(char32_t c);

// Alphabetic, or general category Nd, Nl or No.
bool is_letter_or_digit(char32_t c);

// ---- Whole-text operations ----

// `text` without White_Space characters at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of White_Space, empty pieces dropped,
// in order (views into `text`). "  a\u00A0 b " -> {"a", "b"}.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower- and upper-case mapping in the root locale (not the
// process locale: a Turkish setting changes nothing). "ß" -> "SS",
// "İ" (U+0130) lower-cases to "i̇" (i and U+0307), a final sigma to "ς".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Compatibility decomposition (NFKD) with canonical reordering:
// "ﬁ" -> "fi", "Ａ" -> "A", "²" -> "2", "é" -> "e" followed by U+0301.
std::string nfkd(std::string_view text);

}  // namespace quorvex
