#pragma once
// The static-file service mounted at /assets: files below the configured
// static folder, never anything outside it.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/blocking.h"
#include "server/http/http_types.h"

namespace quorvex::server {

// The URL prefix the service is mounted at.
inline constexpr std::string_view kAssetsPrefix = "/assets";

// True when `raw_path` belongs to the service: "/assets" or below "/assets/".
bool is_static_path(std::string_view raw_path);

// The file-system path for `raw_path` (below the prefix) inside `root`, or
// nullopt when the request must be refused: the path is percent-decoded and
// must be valid UTF-8; a segment that is "..", starts with "." (dot-files,
// such as a worker's .env), or holds a backslash or NUL refuses it.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view raw_path);

// Answers `request` (whose path is_static_path) from `root`: GET and HEAD
// only (405 otherwise), a folder by its index.html, a missing or refused
// file with an empty 404. Files are read on `file_threads`.
boost::asio::awaitable<Response> serve_static(std::filesystem::path root, Request request,
                                              BlockingPool& file_threads);

// The Content-Type for a file name by its extension.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace quorvex::server
