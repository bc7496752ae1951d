#include "desktop/windows.h"

#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/commands.h"
#include "desktop/http_client.h"
#include "desktop/navigation.h"
#include "desktop/preload.h"

namespace quorvex::desktop {
namespace {

asio::awaitable<void> show_main_window_after_delay(AppHandle app) {
  asio::steady_timer delay(app->runtime, std::chrono::milliseconds(kMainWindowShowDelayMs));
  co_await delay.async_wait(asio::use_awaitable);
  const std::string label(kMainWindowLabel);
  (void)app->shell.show_window(label);
  (void)app->shell.focus_window(label);
}

std::string dashboard_address() { return std::string(kLocalServerBase) + "/"; }

void recover_main_page(App& app, MainPageRecovery& recovery) {
  const std::string label(kMainWindowLabel);
  switch (after_page_process_ended(recovery, std::chrono::steady_clock::now())) {
    case PageRecoveryStep::load_again: (void)app.shell.load_url(label, dashboard_address()); break;
    case PageRecoveryStep::show_notice: (void)app.shell.show_message(label, std::string(kPageGaveUpNotice)); break;
    case PageRecoveryStep::nothing: break;
  }
}

// The challenge page, or whichever page the user went on to, comes back
// where it was; a form's answer comes back by GET, never sending the form
// (the user's answer to the challenge) again. A hidden window is left as it
// is: nobody waits for its page, which would only ask the marketplace
// again, and the next challenge loads a page of its own.
void recover_scanner_page(App& app, ScannerPageRecovery& recovery) {
  const std::string label(kScannerWindowLabel);
  const Result<bool> visible = app.shell.is_window_visible(label);
  if (!visible.ok() || !visible.value()) return;
  PageRecoveryStep step;
  {
    std::lock_guard lock(recovery.mutex);
    step = after_page_process_ended(recovery.recovery, std::chrono::steady_clock::now());
  }
  switch (step) {
    case PageRecoveryStep::load_again: (void)app.shell.reload_page(label, {}); break;
    case PageRecoveryStep::show_notice:
      (void)app.shell.show_message(label, std::string(kChallengePageGaveUpNotice));
      break;
    case PageRecoveryStep::nothing: break;
  }
}

}  // namespace

PageRecoveryStep after_page_process_ended(PageRecovery& recovery,
                                          std::chrono::steady_clock::time_point now) {
  if (recovery.gave_up) return PageRecoveryStep::nothing;
  const bool soon = recovery.last_reload && now - *recovery.last_reload < kSoonAfterReload;
  recovery.quick_ends = soon ? recovery.quick_ends + 1 : 0;
  if (recovery.quick_ends >= kPageReloadsInARow) {
    recovery.gave_up = true;
    return PageRecoveryStep::show_notice;
  }
  recovery.last_reload = now;
  return PageRecoveryStep::load_again;
}

void reload_main_window(const AppHandle& app) {
  const std::string label(kMainWindowLabel);
  if (!app->shell.has_window(label)) return;
  const auto recovery = managed<MainPageRecovery>(app->managed);
  if (recovery && recovery->gave_up) {
    *recovery = MainPageRecovery{};
    (void)app->shell.load_url(label, dashboard_address());
    return;
  }
  (void)app->shell.reload_page(label, dashboard_address());
}

void start_scanner_page_recovery_anew(const AppHandle& app) {
  if (const auto recovery = managed<ScannerPageRecovery>(app->managed)) {
    std::lock_guard lock(recovery->mutex);
    recovery->recovery = PageRecovery{};
  }
}

Result<Window> create_startup_error_window(const AppHandle& app, const std::string& message) {
  WindowConfig config{
      .label = std::string(kStartupErrorWindowLabel),
      .url = std::nullopt,
      .message = message,
      .title = kStartupErrorWindowTitle,
      .inner_size = {720, 240},
      .min_inner_size = std::nullopt,
      .visible = true,
      .initialization_script = {},
      .on_navigation = {},
      .top_level_origins = {},
      .closing_ends_program = true,
      .closing_hides = false,
      .on_command = {},
      .shows_application_menu = true,
      .on_page_process_ended = {},
      .instead_of_form_resubmission = {},
  };
  if (Status created = app->shell.create_window(config); !created) {
    return Error{"Failed creating start-up error window: " + created.error().message};
  }
  return Window{config.label};
}

bool guard_main_navigation(const Shell& shell, const NavigationRequest& request) {
  // A local page may send the window anywhere with a redirect; out of the
  // web it is refused, as an outside page is, but there is nothing to open.
  if (request.stage == NavigationStage::request && request.redirect && !is_web_address(request.url)) {
    return false;
  }
  const std::optional<std::string> outside = classify_main_navigation(request.url);
  if (request.stage == NavigationStage::top_level_failure) {
    if (outside) (void)shell.open_url(*outside);
    return !outside && is_local_server_address(request.url);
  }
  if (!outside) return !request.new_window;
  // Before its answer, a navigation may be a frame's, whose outside page
  // loads in place; a plain outside GET is therefore let through: the
  // window refuses it before its request if it is the top-level page's (and
  // asks again as a failure), and its answer is the last place to stop it. The sign-in page must never be
  // requested by the window, and other methods must not be sent twice:
  // those are decided at once, in any frame.
  const bool sign_in = is_local_server_address(request.url);
  if (!request.new_window && request.stage == NavigationStage::request && !sign_in &&
      request.method == "GET") {
    return true;
  }
  (void)shell.open_url(*outside);
  return false;
}

Result<Window> create_main_window(const AppHandle& app) {
  const std::string label(kMainWindowLabel);
  if (app->shell.has_window(label)) {
    (void)app->shell.show_window(label);
    (void)app->shell.focus_window(label);
    return Window{label};
  }

  // Managed by make_app, so that Reload Dashboard sees it; a window made
  // without it still recovers its page.
  std::shared_ptr<MainPageRecovery> recovery = managed<MainPageRecovery>(app->managed);
  if (!recovery) recovery = std::make_shared<MainPageRecovery>();
  WindowConfig config{
      .label = label,
      .url = dashboard_address(),
      .message = {},
      .title = std::string(kMainWindowTitle),
      .inner_size = {1440, 940},
      .min_inner_size = WindowSize{1080, 720},
      .visible = false,
      .initialization_script = std::string(kPreloadScript),
      // The shell holds this handler, so it reaches the app only weakly.
      .on_navigation = [weak = std::weak_ptr<App>(app)](const NavigationRequest& request) {
        if (AppHandle app = weak.lock()) return guard_main_navigation(app->shell, request);
        return false;
      },
      .top_level_origins = local_server_origins(),
      .closing_ends_program = true,
      .closing_hides = false,
      .on_command = command_handler(app),
      .shows_application_menu = true,
      .on_page_process_ended = [weak = std::weak_ptr<App>(app), recovery] {
        if (AppHandle app = weak.lock()) recover_main_page(*app, *recovery);
      },
      .instead_of_form_resubmission = dashboard_address(),
  };
  if (Status created = app->shell.create_window(config); !created) {
    return Error{"Failed creating main window: " + created.error().message};
  }
  spawn_task(app, show_main_window_after_delay(app));
  return Window{label};
}

Result<Window> create_scanner_worker_window(const AppHandle& app) {
  const std::string label(kScannerWindowLabel);
  if (app->shell.has_window(label)) return Window{label};

  // Managed by make_app, so that the scanner starts it anew with each
  // challenge; a window made without it still recovers its page.
  std::shared_ptr<ScannerPageRecovery> recovery = managed<ScannerPageRecovery>(app->managed);
  if (!recovery) recovery = std::make_shared<ScannerPageRecovery>();
  WindowConfig config{
      .label = label,
      .url = std::nullopt,
      .message = {},
      .title = std::string(kScannerWindowTitle),
      .inner_size = {1280, 800},
      .min_inner_size = std::nullopt,
      .visible = false,
      .initialization_script = std::string(kPreloadScript),
      .on_navigation = {},
      .top_level_origins = {},
      .closing_ends_program = false,
      // Kept for the life of the program: the next challenge shows it again.
      .closing_hides = true,
      .on_command = command_handler(app),
      .shows_application_menu = false,
      .on_page_process_ended = [weak = std::weak_ptr<App>(app), recovery] {
        if (AppHandle app = weak.lock()) recover_scanner_page(*app, *recovery);
      },
      // The challenge's answer is the user's: the window keeps its page
      // rather than send it again.
      .instead_of_form_resubmission = {},
  };
  if (Status created = app->shell.create_window(config); !created) {
    return Error{"Failed creating scanner worker window: " + created.error().message};
  }
  return Window{label};
}

}  // namespace quorvex::desktop
