#pragma once
// The desktop's two windows: the main window on the local server's dashboard,
// shown shortly after it is created and guarded so that outside pages open in
// the system browser, and the hidden scanner window that the page scanner
// shows only when a marketplace page asks the user to solve a challenge.

#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/app.h"
#include "desktop/bundle.h"
#include "desktop/shell.h"

namespace quorvex::desktop {

inline constexpr std::string_view kMainWindowLabel = "main";
// The bundle name and a tagline naming the seller's marketplace programme.
inline const std::string kMainWindowTitle =
    std::string(kBundleName) + " - Workstation for " + std::string(kMarketplaceProgramName) +
    " Sellers";
inline constexpr std::string_view kScannerWindowLabel = "scanner-worker";
inline constexpr std::string_view kScannerWindowTitle = "Quorvex Scanner Worker";

// How long the main window stays hidden after it is created, so that it does
// not flash an empty web view before the dashboard starts to draw.
inline constexpr int kMainWindowShowDelayMs = 600;

// Returns the main window. When it exists already it is shown and focused
// (failures ignored) and returned. Otherwise it is created hidden on the
// local server's root page with the navigation guard (its top-level page
// limited to the local server's origins), the preload script,
// the native commands and the application menu; a task on the app's runtime
// shows and focuses it 600 ms later, and it is returned. Closing it ends the
// program. Fails with "Failed creating main window: {shell error}". Any
// thread.
Result<Window> create_main_window(const AppHandle& app);

// Returns the scanner window, creating it hidden on the blank local page when
// it does not exist; an existing one is returned unchanged (neither shown nor
// focused). It has the preload script and the native commands (which answer
// only while it shows a page of the local server), and no navigation guard. Fails with "Failed creating scanner
// worker window: {shell error}". Any thread.
Result<Window> create_scanner_worker_window(const AppHandle& app);

// The main window's navigation handler. A request for a new window is always
// refused: the desktop has no second dashboard window. An address that
// classify_main_navigation sends outside goes to the system URL opener (its
// failure ignored) and the navigation is refused: at once for a new window,
// the local sign-in page or a method other than GET; otherwise, since a
// plain GET may be a frame's, whose outside page loads in place, when the
// top-level page's load fails (the window refuses outside top-level pages
// before their requests, so the outside site never hears of them) or, as a
// last guard, when its answer arrives. A failed top-level load keeps the
// window's page, except for a page of the local server, whose failure the
// web view shows so that it can be reloaded. Every other navigation
// proceeds. Main thread.
bool guard_main_navigation(const Shell& shell, const NavigationRequest& request);

}  // namespace quorvex::desktop
