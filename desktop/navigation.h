#pragma once
// Which navigations of the main window stay in it. The window shows the
// dashboard that the local server serves on port 4310; every other web page,
// and the advertising sign-in page (which must run in a real browser), opens
// in the system browser instead.
//
// The guard works in stages, because WebKit tells different things at each
// point; each stage decides only what it can know there:
//
// 1. Page script (top_level_refusal_script, below): a navigation of the
//    top-level page that the page itself starts, and may cancel, to an http
//    or https document outside the local server's origins is cancelled
//    before the web view hears of it, so the page and its pending requests
//    live on. Its address reaches the guard as a failed top-level load.
// 2. Policy decision before each request (guard_main_navigation in
//    windows.cpp, stage `request`): WebKit does not say which frame asks, so
//    only what no frame may request is refused here: new windows, the
//    sign-in page, outside navigations with a method other than GET. A
//    plain outside GET goes on, since frames load from anywhere.
// 3. Content filter (top_level_filter_rules, below): WebKit refuses every
//    other top-level http or https document outside the origins before its
//    request, including loads the page cannot cancel (a traversal of the
//    history, a load the native side starts, a redirect). WebKit has
//    stopped the page's requests by then. It surfaces as stage 4.
// 4. Load failure (guard_main_navigation, stage `top_level_failure`): the
//    shell reports the address the load was heading for, for a redirected
//    load the redirect's target (WebKit itself reports the address the load
//    started from). An outside address goes to the browser and the page
//    stays; the local server's own failure shows, so it can be reloaded.
// 5. Answer (stage `top_level_answer`): the last guard, for a window whose
//    content filter could not be installed: an outside top-level answer is
//    not shown, though its site has had the request.
// 6. Page commands (commands.cpp): only the top-level page of the local
//    server may call the native commands; the shell delivers no frame's call.
//
// Before all of them, the shell itself refuses in every window a navigation
// that would send a form again (WebKit loading a form's answer again by its
// post), and loads the window's address for that case in its place
// (WindowConfig::instead_of_form_resubmission): the main window's is the
// dashboard.
//
// Where a new check goes: what counts as local or outside, here; what is
// refused at which stage, in guard_main_navigation. Beyond refusing to send
// a form again, the shell (shell_gtk.cpp) only turns what WebKit tells into
// NavigationRequests and carries out the answers; it decides nothing itself.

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

// How a window keeps its top-level page to `origins` (scheme, host and port,
// as WindowConfig::top_level_origins gives them).
//
// Stage 1: a script for the top-level page, run at the start of every load
// in the script world kTopLevelWorld, which page scripts never reach. It
// cancels each navigation that the page may cancel to an http or https
// document outside `origins`, and posts the refused address, as a string,
// to the script message handler kTopLevelHandlerName of that world. It does
// nothing where the page has no navigation events.
inline constexpr char kTopLevelWorld[] = "quorvex-top-level";
inline constexpr char kTopLevelHandlerName[] = "quorvexTopLevelRefused";
std::string top_level_refusal_script(const std::vector<std::string>& origins);

// Stage 3: the rules (JSON) of a WebKit content filter that refuses every
// top-level http and https document except those of `origins`, matching
// addresses as WebKit writes them (host lower-cased, a default port left
// out, user information allowed). Frames are left alone. An origin that is
// not an address allows nothing.
std::string top_level_filter_rules(const std::vector<std::string>& origins);

}  // namespace quorvex::desktop
