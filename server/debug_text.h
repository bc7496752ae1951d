#pragma once
// Text shown in log lines in its debug form.

#include <string>

namespace quorvex::server {

// `text` quoted, with the escapes of a debug dump: \" \\ \n \r \t \0 and
// other control characters as \u{..}. Paths in log lines are written so
// ("/a/\"b\"").
std::string debug_quoted(const std::string& text);

}  // namespace quorvex::server
