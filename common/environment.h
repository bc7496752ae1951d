#pragma once
// The process environment and the file system as the programs probe them at
// start-up: reads that never throw and treat an error as "not there".

#include <filesystem>
#include <optional>
#include <string>

namespace quorvex {

// The value of the environment variable `name` when it is set (possibly
// empty), else nothing. The text is not checked for UTF-8.
std::optional<std::string> environment_value(const char* name);

// True when something exists at `path`; false also when it cannot be told
// (no access to a folder on the way).
bool path_exists(const std::filesystem::path& path);

// True when `path` names a regular file (after following links); false also
// when it cannot be told.
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace quorvex
