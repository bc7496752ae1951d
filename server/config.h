#pragma once
// AppConfig: the server's configuration, read once from the environment at
// start-up, and the rule that chooses the mode folder holding the database.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::server {

struct AppConfig {
  std::string mode;                   // PLENK_MODE, unchanged; "live" when absent
  std::filesystem::path data_dir;     // the mode folder (resolve_data_directory)
  std::filesystem::path db_path;      // data_dir / "history.sqlite"
  std::filesystem::path static_dir;   // folder served under /assets
  std::uint16_t port = 4310;          // PORT
  std::uint16_t node_port = 4311;     // NODE_WORKER_PORT

  // Reads PORT, NODE_WORKER_PORT, PLENK_MODE, PLENK_DATA_DIR, PLENK_STATIC_DIR
  // and, through resolve_data_directory, HOME/USERPROFILE. Never fails:
  // unusable values give the defaults silently.
  static AppConfig from_env();
};

// Parses a port the way the environment gives it: unsigned decimal, an
// optional leading "+", no blanks, at most 65535. Anything else (including
// an absent value) gives `fallback`.
std::uint16_t parse_port(const char* text, std::uint16_t fallback);

// The mode folder for `mode`. With a non-blank `override_dir` (trimmed of
// white space): that path when its last path components already equal `mode`,
// else that path joined with `mode`. Without one: the per-user data root
// ($HOME, else $USERPROFILE, joined with "Library/Application Support/Quorvex/
// data") joined with `mode` when it holds history.sqlite; else ".local/<mode>"
// (relative to the working directory) when that holds history.sqlite; else the
// per-user folder, or ".local/<mode>" when no home folder is known. Only
// looks; creates nothing.
std::filesystem::path resolve_data_directory(std::string_view mode,
                                             std::optional<std::string_view> override_dir);

}  // namespace quorvex::server
