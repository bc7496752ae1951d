#pragma once
// Random identifiers for rows the server creates.

#include <string>

namespace quorvex::server {

// A new random (version 4) UUID in lower-case hexadecimal with hyphens,
// 36 characters. Thread-safe.
std::string new_uuid_v4();

}  // namespace quorvex::server
