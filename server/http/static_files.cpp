/*
 * Serves files under a root folder for paths below /assets. serve_static refuses methods other
 * than GET and HEAD and maps the URL path under the root. It reads the file on the blocking pool
 * and labels it by extension. A refused path or a failed read ends in an empty 404.
 */
#include "server/http/static_files.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/ascii.h"
#include "common/query_string.h"
#include "common/unicode.h"

namespace quorvex::server {
namespace {

namespace fs = std::filesystem;

// The default kind is missing, so each "return {}" below means 404; name is the file actually
// read, which for a folder is its index.html.
struct FileRead {
  enum class Kind { file, missing } kind = Kind::missing;
  std::string data;
  fs::path name;
};

FileRead read_static_file(const fs::path& target) {
  // The error_code overloads report failures such as no access through ec instead of throwing, so
  // the checks fail and the file counts as missing.
  std::error_code ec;
  fs::path file = target;
  if (fs::is_directory(file, ec)) file /= "index.html";
  if (!fs::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {};
  return FileRead{FileRead::Kind::file, std::move(content).str(), file};
}

}  // namespace

bool is_static_path(std::string_view raw_path) {
  if (raw_path.substr(0, kAssetsPrefix.size()) != kAssetsPrefix) return false;
  // The check after the prefix keeps "/assetsx" out while admitting "/assets" and
  // "/assets/app.js".
  return raw_path.size() == kAssetsPrefix.size() || raw_path[kAssetsPrefix.size()] == '/';
}

std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view raw_path) {
  // Decoding comes before splitting, so "%2e%2e" becomes ".." and is refused, and "%2F" acts as a
  // separator.
  std::string decoded = percent_decode(raw_path, /*plus_as_space=*/false);
  if (!quorvex::is_valid_utf8(decoded)) return std::nullopt;
  fs::path result = root;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty segments from repeated or trailing slashes are skipped, so "//css//a.css" becomes
    // root/css/a.css.
    if (segment.empty()) continue;
    // A leading dot refuses ".", ".." and hidden files alike, so no appended segment ever names
    // "." or "..".
    if (segment.front() == '.' || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    result /= fs::path(std::string(segment));
  }
  return result;
}

std::string_view content_type_for(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".json", "application/json"},
      {".map", "application/json"},  {".txt", "text/plain"},
      {".xml", "text/xml"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".avif", "image/avif"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},   {".mp4", "video/mp4"},
      {".webm", "video/webm"},       {".mp3", "audio/mpeg"},
      {".csv", "text/csv"},          {".webmanifest", "application/manifest+json"},
  };
  // Compared lower-cased, so "LOGO.PNG" gets image/png; only the last extension counts, so
  // "a.tar.gz" is ".gz" and gets octet-stream.
  const std::string extension = to_lower_ascii(file.extension().string());
  for (const auto& [suffix, type] : kTypes) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

boost::asio::awaitable<Response> serve_static(fs::path root, Request request, BlockingPool& file_threads) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused = make_response(405, "");
    refused.headers.emplace_back("allow", "GET,HEAD");
    co_return refused;
  }
  // The prefix is cut off by its length, which relies on the caller having checked is_static_path.
  std::optional<fs::path> target =
      resolve_static_path(root, std::string_view(request.path).substr(kAssetsPrefix.size()));
  if (!target) co_return make_response(404, "");
  auto read = [target = std::move(*target)] { return read_static_file(target); };
  FileRead file = co_await run_blocking(file_threads, std::move(read));
  if (file.kind == FileRead::Kind::missing) co_return make_response(404, "");
  std::string_view type = content_type_for(file.name);
  std::string content_type(type);
  // Only text/ types get a charset, so JavaScript gains one while JSON and SVG do not.
  if (type.substr(0, 5) == "text/") content_type += "; charset=utf-8";
  co_return make_response(200, std::move(file.data), content_type);
}

}  // namespace quorvex::server
