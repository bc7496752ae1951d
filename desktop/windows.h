#pragma once
// The desktop's two windows: the main window on the local server's dashboard,
// shown shortly after it is created and guarded so that outside pages open in
// the system browser, and the hidden scanner window that the page scanner
// shows only when a marketplace page asks the user to solve a challenge.

#include <chrono>
#include <mutex>
#include <optional>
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
inline constexpr std::string_view kStartupErrorWindowLabel = "startup-error";
inline const std::string kStartupErrorWindowTitle = std::string(kBundleName) + " - Local server startup error";

// How long the main window stays hidden after it is created, so that it does
// not flash an empty web view before the dashboard starts to draw.
inline constexpr int kMainWindowShowDelayMs = 600;

// How a window gets its page back when the web process behind it ends (a
// crash, the system ending it for memory): the page is loaded again, unless
// the process keeps ending soon after each such load. Then the window shows
// a notice, and stays so until it is started anew.
struct PageRecovery {
  // Loads in a row after which the process ended within kSoonAfterReload.
  int quick_ends = 0;
  std::optional<std::chrono::steady_clock::time_point> last_reload;
  bool gave_up = false;
};
inline constexpr int kPageReloadsInARow = 3;
inline constexpr std::chrono::seconds kSoonAfterReload{30};

// The main window's: it loads the dashboard again, shows kPageGaveUpNotice,
// and Reload Dashboard starts it anew. Main thread only; registered as
// managed state by make_app.
struct MainPageRecovery : PageRecovery {};
inline constexpr std::string_view kPageGaveUpNotice =
    "The dashboard stopped working several times in a row. "
    "Choose View > Reload Dashboard (Ctrl+R) to try again.";

// The scanner window's: it loads its page again, shows
// kChallengePageGaveUpNotice, and each challenge that the scanner loads in
// it starts it anew (start_scanner_page_recovery_anew), from the scanner's
// task. Registered as managed state by make_app.
struct ScannerPageRecovery {
  std::mutex mutex;
  PageRecovery recovery;  // guarded by mutex
};
inline constexpr std::string_view kChallengePageGaveUpNotice =
    "The challenge page stopped working several times in a row. "
    "It is loaded again with the next challenge.";

enum class PageRecoveryStep { load_again, show_notice, nothing };

// What a window does when its page's process has ended at `now`: load its
// page again, or, the kPageReloadsInARow-th time in a row that the process
// ended soon after such a load, show its notice; nothing once it shows it.
PageRecoveryStep after_page_process_ended(PageRecovery& recovery,
                                          std::chrono::steady_clock::time_point now);

// Reload Dashboard: the main window's page is loaded again, also when its
// process has ended or stopped answering; a page that answered a form post
// is replaced by the dashboard instead, so that the form is never sent
// again; a window that shows the notice loads the dashboard and starts
// counting anew. Nothing without a main window. Main thread.
void reload_main_window(const AppHandle& app);

// The scanner window's recovery counts anew: a challenge is about to be
// loaded in it. Any thread.
void start_scanner_page_recovery_anew(const AppHandle& app);

// Shows `message`, the start-up error line, in a window of its own with the
// application menu: on Linux the menu lives in a window, and without one
// the user would neither see why nothing opened nor be able to quit.
// Closing it ends the program. Fails with "Failed creating start-up error
// window: {shell error}". Any thread.
Result<Window> create_startup_error_window(const AppHandle& app, const std::string& message);

// Returns the main window. When it exists already it is shown and focused
// (failures ignored) and returned. Otherwise it is created hidden on the
// local server's root page with the navigation guard (its top-level page
// limited to the local server's origins), the preload script,
// the native commands and the application menu; a navigation that would send
// a form again (going back or forward to a form's answer that WebKit no
// longer keeps) is refused and the dashboard loaded in its place. A task on
// the app's runtime
// shows and focuses it 600 ms later, and it is returned. Closing it ends the
// program. Fails with "Failed creating main window: {shell error}". Any
// thread.
Result<Window> create_main_window(const AppHandle& app);

// Returns the scanner window, creating it hidden on the blank local page when
// it does not exist; an existing one is returned unchanged (neither shown nor
// focused). It has the preload script and the native commands (which answer
// only while it shows a page of the local server), and no navigation guard
// but the shell's own: a navigation that would send a form again (the user's
// answer to a challenge) is refused, and the window keeps its page.
// It lasts as long as the program: closing it hides it. When the web process
// behind its page ends while it is shown, it loads its page again
// (ScannerPageRecovery), never sending a form again. Fails with "Failed creating scanner worker window:
// {shell error}". Any thread.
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
// web view shows so that it can be reloaded. A redirect to an address that
// is neither http nor https is refused, and nothing is opened: it would
// take the dashboard's place with a page of no origin. (WebKit follows no
// redirect to a data or file address on its own: it fails the first, which
// the shell then undoes, and ends the page's process for the second, which
// the window recovers from.) Every other navigation proceeds. Main thread.
bool guard_main_navigation(const Shell& shell, const NavigationRequest& request);

}  // namespace quorvex::desktop
