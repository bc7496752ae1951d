// The shell's request for attention on a real X display: the window is
// marked urgent from another thread and stays so until it gets the focus.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/bundle.h"
#include "desktop/shell_gtk.h"
#include "tests/desktop/support/x_screen.h"
#include "tests/support/waiting.h"

namespace quorvex::desktop {
namespace {

using namespace std::chrono_literals;
using quorvex::testing::wait_until;

// The checks run on a second thread while this thread runs the GTK event loop, and each outcome is
// stored as "name: yes/no", so one comparison at the end reports every step at once.
TEST(WindowAttention, UrgentUntilFocused) {
  const std::string log = std::filesystem::temp_directory_path() / "quorvex-attention-xvfb.log";
  Result<testing::Xvfb> xvfb = testing::start_xvfb(log);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  // The GTK shell finds its X display through DISPLAY, so it must point at the started Xvfb before
  // the shell is built.
  ASSERT_EQ(setenv("DISPLAY", xvfb->display_name.c_str(), 1), 0);

  Result<std::shared_ptr<GtkShell>> built = build_gtk_shell(create_shell_context());
  ASSERT_TRUE(built.ok()) << built.error().message;
  Shell shell = gtk_shell_functions(*built);
  auto screen = testing::open_x_screen(xvfb->display_name);
  ASSERT_NE(screen, nullptr);
  const std::string window_class(kBundleIdentifier);

  std::vector<std::string> results;
  std::thread other;
  run_gtk_event_loop(
      **built,
      [&] {
        // Every path of this thread ends in raise(SIGTERM) before it returns, and the thread is
        // joined once run_gtk_event_loop returns.
        other = std::thread([&] {
          auto note = [&](const std::string& what, bool value) {
            results.push_back(what + ": " + (value ? "yes" : "no"));
          };
          WindowConfig config;
          config.label = "main";
          config.title = "Attention";
          config.inner_size = {400, 300};
          config.visible = true;
          // results is written only by this thread and read only after the join, so no lock guards
          // it.
          note("created", shell.create_window(config).ok());
          std::optional<testing::TopLevel> window;
          note("shown", wait_until([&] {
                 window = testing::find_viewable_window(*screen, window_class, "Attention");
                 return window.has_value();
               }, 20s, testing::kScreenPoll));
          // Without a viewable window none of the later steps can run, so the thread stops early
          // and the final comparison fails on the missing entries.
          if (!window) {
            raise(SIGTERM);
            return;
          }
          // A new window must not already be urgent, or the "urgent" step below would prove
          // nothing.
          note("urgent at first", testing::has_urgency_hint(*screen, *window));
          note("requested", shell.request_attention("main").ok());
          // The request comes from a thread other than the event loop's and reaches the X server
          // later, so the hint is polled for up to 20 s rather than read once.
          note("urgent",
               wait_until([&] { return testing::has_urgency_hint(*screen, *window); }, 20s, testing::kScreenPoll));
          // A label with no window is refused, not ignored.
          note("missing window refused", !shell.request_attention("missing").ok());
          note("focused", shell.focus_window("main").ok());
          // Focusing through the shell must clear the hint; this is polled too, since the change
          // reaches the X server only after a delay.
          note("cleared",
               wait_until([&] { return !testing::has_urgency_hint(*screen, *window); }, 20s, testing::kScreenPoll));
          raise(SIGTERM);
        });
      },
      [] {});
  other.join();

  EXPECT_EQ(results, (std::vector<std::string>{
                         "created: yes",
                         "shown: yes",
                         "urgent at first: no",
                         "requested: yes",
                         "urgent: yes",
                         "missing window refused: yes",
                         "focused: yes",
                         "cleared: yes",
                     }));
}

}  // namespace
}  // namespace quorvex::desktop
