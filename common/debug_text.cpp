#include "common/debug_text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdint>

#include "common/unicode.h"

namespace quorvex {

namespace {

// Whether the debug form writes the character as \u{..} rather than as it is.
bool escaped_in_debug_form(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return false;
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex(std::string& out, std::uint32_t value) {
  char hex[16];
  const auto end = std::to_chars(hex, hex + sizeof hex, value, 16).ptr;
  out.append(hex, end);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint code_point = next_code_point(text, pos);
    const char32_t cp = code_point.value;
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if (cp == 0xFFFD && code_point.length == 1) {  // an ill-formed byte
          const auto byte = static_cast<unsigned char>(text[pos]);
          out += "\\x";
          out.push_back("0123456789ABCDEF"[byte >> 4]);
          out.push_back("0123456789ABCDEF"[byte & 0xF]);
        } else if (escaped_in_debug_form(cp)) {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(cp));
          out += "}";
        } else {
          out.append(text.substr(pos, code_point.length));
        }
    }
    pos += code_point.length;
  }
  out += "\"";
  return out;
}

}  // namespace quorvex
