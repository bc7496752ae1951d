// quorvex-desktop: shows the seller's dashboard in a native window, keeps the
// local server and the script worker running behind it, and stops them when
// it ends. Takes no command-line arguments.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "desktop/bundle.h"
#include "desktop/commands.h"
#include "desktop/desktop_bus.h"
#include "desktop/launcher_task.h"
#include "desktop/menu.h"
#include "desktop/sales_monitor.h"
#include "desktop/scanner_worker.h"
#include "desktop/server_launcher.h"
#include "desktop/setup.h"
#include "desktop/shell_gtk.h"

namespace {

using namespace quorvex::desktop;
using quorvex::Result;
using quorvex::Status;

// The exit status of a program stopped by a fatal error.
constexpr int kFatalExitStatus = 101;
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the exit waits for a start-up thread after shutdown was marked.
constexpr std::chrono::seconds kStartupEndLimit{10};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

// Creates the shell context on a thread of its own with an 8 MiB stack, so
// that creating it never depends on the main thread's stack limit.
ShellContext create_context_on_large_stack() {
  struct Job {
    std::optional<ShellContext> context;
    std::string failure;
  } job;
  auto run = [](void* data) -> void* {
    auto& job = *static_cast<Job*>(data);
    pthread_setname_np(pthread_self(), "shell-context");
    try {
      job.context = create_shell_context();
    } catch (const std::exception& e) {
      job.failure = e.what();
    } catch (...) {
      job.failure = "unknown failure";
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, run, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated shell context panicked during creation: %s\n",
                 job.failure.c_str());
    std::exit(kFatalExitStatus);
  }
  return std::move(*job.context);
}

}  // namespace

int main() {
  // A write to a peer that has gone away must fail as an error, not end the
  // program.
  std::signal(SIGPIPE, SIG_IGN);

  SharedState state = make_shared_state();
  const std::shared_ptr<Launcher>& server_launcher = desktop_launcher();
  // The launcher blocks while it waits for health: it runs on a thread of
  // its own, never on one of the runtime's.
  LauncherHooks launcher = launcher_hooks(server_launcher);

  // Notifications and the badge travel over the session bus on a queue of
  // their own, so a slow notification service never holds up a poll.
  DesktopBusHandle desktop_bus = start_desktop_bus(DesktopBusSettings{});

  BackgroundParts parts;
  parts.install_menu = build_application_menu;
  parts.sales_monitor = [desktop_bus](AppHandle app, SalesStateHandle sales,
                                      ShowZeroBadgeHandle show_zero_badge) {
    return start_sales_monitor(desktop_sales_monitor(app, desktop_bus), std::move(sales),
                               std::move(show_zero_badge));
  };
  parts.scanner_worker = start_scanner_worker;

  ShellContext context = create_context_on_large_stack();
  Result<std::shared_ptr<GtkShell>> shell = build_gtk_shell(context);
  if (!shell) fatal("error while building the desktop application: " + shell.error().message);

  std::shared_ptr<Runtime> runtime = start_runtime(std::max(2u, std::thread::hardware_concurrency()));
  AppHandle app = make_app(gtk_shell_functions(*shell), runtime_executor(*runtime),
                           standard_console(), state);
  // The menu items and the page's commands find the alerts and the sales
  // poll here.
  manage(app->managed, std::make_shared<SaleAlerts>(desktop_sale_alerts(app, desktop_bus)));
  manage(app->managed, std::make_shared<SalesMonitor>(desktop_sales_monitor(app, desktop_bus)));
  // The scanner task and the command that wakes the scanner find it here.
  manage(app->managed, std::make_shared<Scanner>(ScannerSettings{}));
  manage(app->managed, std::make_shared<ScannerWake>(ScannerWake{.pump_once = pump_scanner_queue}));

  run_gtk_event_loop(
      **shell, [&] { run_setup_hook(app, launcher, parts, state); },
      [&] { run_exit_handler(app, launcher); });

  stop_runtime(*runtime);
  // The exit handler has marked shutdown, so a start-up still under way
  // ends within one probe; its thread hands its result to the runtime, which
  // must outlive it. Should it not end, the children are stopped already and
  // the process ends without destroying what that thread still uses.
  if (!wait_for_startup_threads(*server_launcher, kStartupEndLimit)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  stop_desktop_bus(*desktop_bus);
  return 0;
}
