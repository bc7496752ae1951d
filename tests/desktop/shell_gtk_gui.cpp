// The GTK and WebKitGTK shell in this process, on an Xvfb display of its own:
// window work asked from another thread is carried out on the main thread,
// the initialization script runs before the page, every navigation is asked
// for and can be refused, closing a window that ends the program ends the
// event loop, and calls after the end fail instead of waiting for ever.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bundle.h"
#include "desktop/shell_gtk.h"
#include "tests/desktop/support/x_screen.h"

namespace quorvex::desktop {
namespace {

using namespace std::chrono_literals;

constexpr char kMarker[] = "https://marker.example/from-the-initialization-script";

TEST(GtkShell, WorksOnTheMainThreadAndAsksBeforeEveryNavigation) {
  const std::string log = (std::filesystem::temp_directory_path() / "quorvex-shell-xvfb.log");
  Result<testing::Xvfb> xvfb = testing::start_xvfb(log);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  ASSERT_EQ(setenv("DISPLAY", xvfb->display_name.c_str(), 1), 0);

  Result<std::shared_ptr<GtkShell>> built = build_gtk_shell(create_shell_context());
  ASSERT_TRUE(built.ok()) << built.error().message;
  Shell shell = gtk_shell_functions(*built);
  const std::thread::id main_thread = std::this_thread::get_id();

  std::mutex mutex;
  std::vector<NavigationRequest> asked;
  std::atomic<bool> asked_off_main_thread{false};
  std::atomic<bool> marker_seen{false};

  WindowConfig config{
      .label = "probe",
      .url = std::nullopt,
      .message = {},
      .title = "Probe",
      .inner_size = {640, 480},
      .min_inner_size = WindowSize{320, 240},
      .visible = false,
      .initialization_script = std::string("location.href = '") + kMarker + "';",
      .on_navigation =
          [&](const NavigationRequest& request) {
            if (std::this_thread::get_id() != main_thread) asked_off_main_thread = true;
            std::lock_guard lock(mutex);
            asked.push_back(request);
            if (request.url == kMarker) {
              marker_seen = true;
              return false;
            }
            return true;
          },
      .top_level_origins = {},
      .closing_ends_program = true,
      .closing_hides = false,
      .on_command = {},
      .shows_application_menu = false,
      .on_page_process_ended = {},
      .instead_of_form_resubmission = {},
  };

  std::vector<std::string> results;
  std::thread other;
  bool exit_ran = false;
  run_gtk_event_loop(
      **built,
      [&] {
        other = std::thread([&] {
          auto note = [&](const std::string& what, const Status& status) {
            results.push_back(what + ": " + (status.ok() ? "ok" : status.error().message));
          };
          results.push_back(std::string("exists before: ") + (shell.has_window("probe") ? "yes" : "no"));
          note("create", shell.create_window(config));
          note("create again", shell.create_window(config));
          results.push_back(std::string("exists after: ") + (shell.has_window("probe") ? "yes" : "no"));
          note("show", shell.show_window("probe"));
          note("focus", shell.focus_window("probe"));
          note("show missing", shell.show_window("missing"));
          auto visibility = [&](const std::string& label) {
            Result<bool> visible = shell.is_window_visible(label);
            results.push_back("visible " + label + ": " +
                              (visible.ok() ? (*visible ? "yes" : "no") : visible.error().message));
          };
          visibility("probe");
          note("hide", shell.hide_window("probe"));
          visibility("probe");
          visibility("missing");
          note("load file", shell.load_url("probe", "file:///etc/hostname"));
          note("open file", shell.open_url("file:///etc/hostname"));
          note("load missing", shell.load_url("missing", "https://example.com/"));
          note("show again", shell.show_window("probe"));
          const auto deadline = std::chrono::steady_clock::now() + 30s;
          while (!marker_seen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
          }
          // Closed as its user would close it.
          if (auto screen = testing::open_x_screen(xvfb->display_name)) {
            if (auto window = testing::find_viewable_window(*screen, kBundleIdentifier, "Probe")) {
              testing::request_close(*screen, *window);
              return;
            }
          }
          results.push_back("the probe window could not be closed");
          raise(SIGTERM);
        });
      },
      [&] { exit_ran = true; });
  other.join();

  EXPECT_TRUE(exit_ran);
  EXPECT_EQ(results, (std::vector<std::string>{
                         "exists before: no",
                         "create: ok",
                         "create again: a window labelled `probe` already exists",
                         "exists after: yes",
                         "show: ok",
                         "focus: ok",
                         "show missing: no window labelled `missing`",
                         "visible probe: yes",
                         "hide: ok",
                         "visible probe: no",
                         "visible missing: no window labelled `missing`",
                         "load file: only http and https addresses are opened, not file:///etc/hostname",
                         "open file: only http and https addresses are opened, not file:///etc/hostname",
                         "load missing: no window labelled `missing`",
                         "show again: ok",
                     }));
  EXPECT_FALSE(asked_off_main_thread);
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(asked.empty());
    // The blank local page is asked for first, then the script's navigation,
    // which is refused, so the script does not run again.
    EXPECT_EQ(asked.front().url, "about:blank");
    EXPECT_EQ(asked.back().url, kMarker);
    EXPECT_FALSE(asked.back().new_window);
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                            [](const NavigationRequest& r) { return r.url == kMarker; }),
              1);
  }

  // After the loop: work from other threads fails at once, and the windows
  // are gone.
  Status late = ok_status();
  std::thread([&] { late = shell.create_window(config); }).join();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "the desktop shell has stopped");
  EXPECT_FALSE(shell.has_window("probe"));
}

}  // namespace
}  // namespace quorvex::desktop
