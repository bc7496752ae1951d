#pragma once
// The desktop program's life between main() and the end of its event loop:
// the one-time setup hook, the start-up task that brings the local server up
// before the main window opens, and the exit handler that stops the children.
// The launcher and the background parts come in as records of functions, so
// the order of every step is tested with recording fakes.

#include <functional>

#include "common/result.h"
#include "desktop/app.h"
#include "desktop/sales_state.h"

namespace quorvex::desktop {

// What start-up and exit use of the server launcher.
struct LauncherHooks {
  // Succeeds once the local server answers on port 4310 and the script
  // worker on port 4311; otherwise fails with the launcher's error text.
  std::function<asio::awaitable<Status>()> ensure_server_running;
  // Starts the watchdog thread once and returns at once.
  std::function<void()> start_worker_watchdog;
  // Marks shutdown, stops and reaps the children the launcher started and
  // reclaims their ports; returns when done.
  std::function<void()> stop_server;
  // True once stop_server has marked shutdown. Empty: never.
  std::function<bool()> shutting_down;
};

// The parts that the setup hook starts besides the windows. A part left empty
// is not started.
struct BackgroundParts {
  // Builds the application menu with the zero-badge item checked as given and
  // installs it.
  std::function<Status(const AppHandle& app, bool show_zero_badge)> install_menu;
  // The sales monitor's task body; runs for the life of the program.
  std::function<asio::awaitable<void>(AppHandle, SalesStateHandle, ShowZeroBadgeHandle)>
      sales_monitor;
  // The scanner pump's task body; runs for the life of the program.
  std::function<asio::awaitable<void>(AppHandle)> scanner_worker;
};

struct SharedState {
  SalesStateHandle sales;
  ShowZeroBadgeHandle show_zero_badge;
};

// Initial shared state: an uninitialised SalesState and the badge switch on.
SharedState make_shared_state();

// An App over `shell` and `runtime` with the sales state, then the badge
// switch, then the main window's MainPageRecovery and the scanner window's
// ScannerPageRecovery registered as managed state.
AppHandle make_app(Shell shell, asio::any_io_executor runtime, Console console,
                   const SharedState& state);

// The setup hook, run once on the main thread when the event loop is ready:
// installs the menu (a failure ignored), spawns the start-up task, creates the
// hidden scanner window (a failure ignored), spawns the sales monitor, writes
// the scanner's start line and spawns the scanner pump.
void run_setup_hook(const AppHandle& app, const LauncherHooks& launcher,
                    const BackgroundParts& parts, const SharedState& state);

// The start-up task: awaits ensure_server_running; on success starts the
// watchdog and creates the main window, writing the window's error if it
// cannot be created; on failure writes "Local server startup error: {}",
// starts neither, and shows that line in the start-up error window (writing
// that window's error if it cannot be created). Writes no other line. When the exit path has begun by the
// time the launcher answers, it does nothing more and writes nothing.
asio::awaitable<void> run_startup_task(AppHandle app, LauncherHooks launcher);

// The exit handler, run on the main thread once the event loop has ended:
// writes the exit line and stops the children.
void run_exit_handler(const AppHandle& app, const LauncherHooks& launcher);

}  // namespace quorvex::desktop
