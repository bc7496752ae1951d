#pragma once
// Which navigations of the main window stay in it. The window shows the
// dashboard that the local server serves on port 4310; every other web page,
// and the advertising sign-in page (which must run in a real browser), opens
// in the system browser instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::desktop {

// The local server's root page, the main window's first page.
inline constexpr std::string_view kLocalServerBase = "http://127.0.0.1:4310";
inline constexpr int kLocalServerPort = 4310;

// Classifies the address of a navigation that the main window's page starts.
// Returns none when the navigation stays in the window: a scheme other than
// http and https, or http to host "127.0.0.1" or "localhost" on port 4310
// (written, or the scheme's default when none is written). Otherwise returns
// the address to open in the system browser: for the local path
// "/auth/amazon-ads" (trailing "/" ignored) the same address with its host
// replaced by "localhost", everything else kept; for every other http or
// https address the address exactly as given. An http or https address that
// cannot be parsed is treated as outside.
std::optional<std::string> classify_main_navigation(std::string_view address);

// True for an address of the local server: scheme http, host "127.0.0.1" or
// "localhost", port 4310 (written, or the scheme's default when none is
// written). A page at such an address may call the native commands.
bool is_local_server_address(std::string_view address);

// The origins of the local server's pages, one for each host name that
// is_local_server_address accepts ("http://127.0.0.1:4310", ...).
std::vector<std::string> local_server_origins();

}  // namespace quorvex::desktop
