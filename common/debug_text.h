#pragma once
// Text in its debug form, as this system's messages and stored error texts
// show it: the JSON reader's `string "abc"`, paths in log lines.

#include <string>
#include <string_view>

namespace quorvex {

// `text` in double quotes, escaped in the debug form:
// \" \\ \t \r \n \0; other control, format, private-use, unassigned,
// separator (other than the plain space) and combining (Grapheme_Extend)
// characters as \u{hex}; everything else as it is. An ill-formed UTF-8 byte
// comes out as \xHH, as a path's bytes are shown. debug_quoted("a\"b\n")
// is "\"a\\\"b\\n\"".
std::string debug_quoted(std::string_view text);

}  // namespace quorvex
