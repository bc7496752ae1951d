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
  // PLENK_NATIVE_ROUTES (native_routes_flag): every native route is
  // answered, not only the verified ones (server/routes/native_route_gate.h).
  bool all_native_routes = false;
  // PLENK_WORKER_SUPERVISOR (is_external_supervision): the desktop watches
  // the script worker, the server's supervisor only waits for it.
  bool external_worker_supervision = false;

  // Reads PORT, NODE_WORKER_PORT, PLENK_MODE, PLENK_DATA_DIR, PLENK_STATIC_DIR,
  // PLENK_NATIVE_ROUTES, PLENK_WORKER_SUPERVISOR and, through
  // resolve_data_directory, HOME/USERPROFILE. Never fails: unusable values
  // give the defaults silently.
  static AppConfig from_env();
};

// The rule for PLENK_NATIVE_ROUTES's value (nullptr when unset): true when
// it is valid UTF-8 and, trimmed of white space, "all" in any ASCII case.
bool native_routes_flag(const char* value);

// The rule for PLENK_WORKER_SUPERVISOR's value (nullptr when unset): true
// exactly when it equals "external" ignoring ASCII case (no trimming).
bool is_external_supervision(const char* value);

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
