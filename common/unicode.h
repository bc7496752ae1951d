#pragma once
// Unicode text helpers. Texts are UTF-8 in std::string; lengths are bytes.

#include <cstddef>
#include <string_view>

namespace quorvex {

// The length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts
// at text[pos], or 0 when the bytes there are not one (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut off by the end of the text). Requires pos < text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace quorvex
