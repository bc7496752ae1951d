#include "desktop/setup.h"

#include <string>

#include "desktop/bundle.h"
#include "desktop/windows.h"

namespace quorvex::desktop {
namespace {

std::string line(std::string_view text) { return std::string(kLinePrefix) + std::string(text); }

}  // namespace

SharedState make_shared_state() {
  return SharedState{
      .sales = std::make_shared<SharedSalesState>(),
      .show_zero_badge = std::make_shared<ShowZeroBadge>(),
  };
}

AppHandle make_app(Shell shell, asio::any_io_executor runtime, Console console,
                   const SharedState& state) {
  auto app = std::make_shared<App>(App{
      .shell = std::move(shell),
      .runtime = std::move(runtime),
      .managed = {},
      .console = std::move(console),
  });
  manage(app->managed, state.sales);
  manage(app->managed, state.show_zero_badge);
  manage(app->managed, std::make_shared<MainPageRecovery>());
  manage(app->managed, std::make_shared<ScannerPageRecovery>());
  return app;
}

void run_setup_hook(const AppHandle& app, const LauncherHooks& launcher,
                    const BackgroundParts& parts, const SharedState& state) {
  if (parts.install_menu) {
    // Without a menu the program still works; nothing is said about it.
    (void)parts.install_menu(app, state.show_zero_badge->on.load());
  }
  spawn_task(app, run_startup_task(app, launcher));
  // The scanner task copes without its window; nothing is said about it.
  (void)create_scanner_worker_window(app);
  if (parts.sales_monitor) {
    spawn_task(app, parts.sales_monitor(app, state.sales, state.show_zero_badge));
  }
  if (parts.scanner_worker) {
    app->console.out(line("Scanner background worker started (polling every 1000ms)"));
    spawn_task(app, parts.scanner_worker(app));
  }
}

asio::awaitable<void> run_startup_task(AppHandle app, LauncherHooks launcher) {
  Status server = co_await launcher.ensure_server_running();
  // The program is ending: its children are being stopped, and a window or
  // a start-up error now would only be noise after the exit line.
  if (launcher.shutting_down && launcher.shutting_down()) co_return;
  if (!server) {
    const std::string error = line("Local server startup error: " + server.error().message);
    app->console.err(error);
    if (Result<Window> shown = create_startup_error_window(app, error); !shown) {
      app->console.err(line(shown.error().message));
    }
    co_return;
  }
  launcher.start_worker_watchdog();
  Result<Window> window = create_main_window(app);
  if (!window) {
    app->console.err(line("Failed to create main window: " + window.error().message));
  }
}

void run_exit_handler(const AppHandle& app, const LauncherHooks& launcher) {
  app->console.out(line("Application exiting. Cleaning up child processes..."));
  launcher.stop_server();
}

}  // namespace quorvex::desktop
