#pragma once
// The native commands that the pages of the desktop's windows call through
// the shell's command bridge (the page object of desktop/preload.h is the one
// caller): window controls, opening an address in the system browser, an
// immediate sales check, a test sale notification and waking the scanner.
//
// Commands answer only the top-level page of a window while it shows a page
// of the local server; a remote page (a challenge page in the scanner window,
// say) or a data page is refused. Frames never reach the dispatcher: the
// shell delivers calls of top-level pages only.
//
// What the commands use besides the shell is found in the app's managed
// state: the shared SalesState and the badge switch, the SalesMonitor, the
// SaleAlerts and the ScannerWake.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "desktop/app.h"
#include "desktop/shell.h"

namespace quorvex::desktop {

// One pass of the scanner's job pump: fetches and runs at most one job and
// ends when that job is done. The program registers it as managed state.
struct ScannerWake {
  std::function<asio::awaitable<void>(AppHandle)> pump_once;
};

// The error answered to a call from a page that is not the local server's.
inline constexpr std::string_view kCommandsRefused =
    "Native commands are only available to pages of the local server";

// Runs the command that `call` names and answers through `reply`: the window
// commands and desktop_open_external at once on the calling (main) thread,
// window_maximize once the window has taken its new state, the sales check,
// the test notification and the scanner wake from a task on the app's
// runtime. Returns false, without replying, for a name outside the command
// table; arguments of the wrong shape are answered with an error naming the
// command. Main thread.
bool dispatch_command(const AppHandle& app, const CommandCall& call, CommandReply reply);

// The dispatcher as a window's command handler. The shell holds it, so it
// reaches the app only weakly; once the app is gone it handles nothing.
CommandHandler command_handler(const AppHandle& app);

}  // namespace quorvex::desktop
