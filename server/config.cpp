/*
 * Builds AppConfig from environment variables, each read once by from_env. parse_port, the two
 * flag rules and resolve_data_directory turn the raw text into settings. The data folder is chosen
 * by comparing path components, so doubled separators and "." segments do not change whether an
 * override already ends in the mode.
 */
#include "server/config.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/ascii.h"
#include "common/environment.h"
#include "common/unicode.h"

namespace quorvex::server {
namespace {

namespace fs = std::filesystem;

// The normal components of a path: separators collapsed, "." dropped except
// a leading one, a root kept as its own component.
std::vector<std::string_view> path_components(std::string_view path) {
  // Example: "/a//./b/" gives "/", "a", "b", while "./x" keeps its leading "." and gives ".", "x".
  // The loop runs while start <= size, so the piece after the last separator is still taken.
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// True when the last components of `path` equal all components of `tail`.
bool ends_with_components(std::string_view path, std::string_view tail) {
  auto whole = path_components(path);
  auto end = path_components(tail);
  // An empty tail has no components and so matches every path: with an empty mode, the override is
  // returned unchanged.
  if (end.size() > whole.size()) return false;
  return std::equal(end.rbegin(), end.rend(), whole.rbegin());
}

}  // namespace

std::uint16_t parse_port(const char* text, std::uint16_t fallback) {
  if (text == nullptr) return fallback;
  std::string_view s(text);
  // Each digit is checked against 65535 as it is added, so a long digit string cannot overflow.
  // "70000" and a lone "+" give the fallback, while "0" and "00080" parse to 0 and 80.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

bool native_routes_flag(const char* value) {
  if (value == nullptr || !quorvex::is_valid_utf8(value)) return false;
  std::string_view trimmed = quorvex::trim_white_space(value);
  return quorvex::equals_ignoring_ascii_case(trimmed, "all");
}

bool is_external_supervision(const char* value) {
  return value != nullptr && quorvex::equals_ignoring_ascii_case(value, "external");
}

fs::path resolve_data_directory(std::string_view mode, std::optional<std::string_view> override_dir) {
  if (override_dir) {
    std::string_view trimmed = quorvex::trim_white_space(*override_dir);
    if (!trimmed.empty()) {
      // With mode "live", an override of "/srv/q/live/" is kept as given, while "/srv/q" becomes
      // "/srv/q/live".
      if (ends_with_components(trimmed, mode)) return fs::path(trimmed);
      return fs::path(trimmed) / fs::path(mode);
    }
  }
  std::optional<std::string> home = environment_value("HOME");
  if (!home) home = environment_value("USERPROFILE");
  std::optional<fs::path> per_user;
  if (home) {
    per_user = fs::path(*home) / "Library/Application Support/Quorvex/data" / fs::path(mode);
    if (is_regular_file_at(*per_user / "history.sqlite")) return *per_user;
  }
  fs::path local = fs::path(".local") / fs::path(mode);
  if (is_regular_file_at(local / "history.sqlite")) return local;
  // An existing database decides between the two candidates. When neither has one, the per-user
  // folder wins whenever a home folder is known.
  return per_user ? *per_user : local;
}

AppConfig AppConfig::from_env() {
  AppConfig config;
  config.mode = environment_value("PLENK_MODE").value_or("live");
  std::optional<std::string> data_override = environment_value("PLENK_DATA_DIR");
  config.data_dir = resolve_data_directory(
      config.mode, data_override ? std::optional<std::string_view>(*data_override) : std::nullopt);
  config.db_path = config.data_dir / "history.sqlite";
  if (std::optional<std::string> static_dir = environment_value("PLENK_STATIC_DIR")) {
    config.static_dir = *static_dir;
  } else {
    // Checked in the working directory, then in its parent.
    config.static_dir = path_exists("assets/public") ? "assets/public" : "../assets/public";
  }
  config.port = parse_port(std::getenv("PORT"), 4310);
  config.node_port = parse_port(std::getenv("NODE_WORKER_PORT"), 4311);
  config.all_native_routes = native_routes_flag(std::getenv("PLENK_NATIVE_ROUTES"));
  config.external_worker_supervision = is_external_supervision(std::getenv("PLENK_WORKER_SUPERVISOR"));
  return config;
}

}  // namespace quorvex::server
