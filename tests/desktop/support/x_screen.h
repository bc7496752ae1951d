#pragma once
// What the window test needs of an X display, without X11's headers (whose
// macros clash with ordinary C++ names): find a top-level window, read a
// pixel, click, and save a screenshot taken in this process.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"
#include "common/result.h"

namespace quorvex::desktop::testing {

// A display of its own: an Xvfb server (1600 x 1000, 24 bits) on the first
// free display number, its log in `log_path`. Killed and reaped with the
// record.
struct Xvfb {
  ChildProcess server;
  std::string display_name;  // ":3"
  Xvfb() = default;
  Xvfb(Xvfb&&) = default;
  ~Xvfb() { kill_and_reap(server); }
};
Result<Xvfb> start_xvfb(const std::string& log_path);

struct XScreen;

// Connects to display `name` (":3"); null when it cannot.
std::shared_ptr<XScreen> open_x_screen(const std::string& name);

struct TopLevel {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME
  int width = 0;
  int height = 0;
};

// The first viewable top-level window (inside a window manager's frame, if
// any) whose WM_CLASS has both parts equal to `window_class` and whose title
// begins with `title_prefix`.
std::optional<TopLevel> find_viewable_window(XScreen& screen, std::string_view window_class,
                                             std::string_view title_prefix);

// The 0xRRGGBB colour at (x, y) of the window; 0 when it cannot be read.
unsigned long pixel_at(XScreen& screen, const TopLevel& window, int x, int y);

// Whether any pixel of the window's rectangle at (x, y), `width` by
// `height`, is dark (each of red, green and blue below 0x60): text in black
// on a light page.
bool has_dark_pixels(XScreen& screen, const TopLevel& window, int x, int y, int width, int height);

// A primary-button click at (x, y) of the window, as the pointer makes it.
void click_at(XScreen& screen, const TopLevel& window, int x, int y);

// A press and release of the key named `key` (an X keysym name such as
// "Up" or "Return"), sent to whichever window has the keyboard, or its grab.
// Keys joined by "+" ("Control_L+r") are pressed in order and released in
// the reverse order.
void press_key(XScreen& screen, const std::string& key);

// How many windows directly below the root are viewable (top-level windows
// and popups such as open menus).
int viewable_root_children(XScreen& screen);

// Whether the window's WM_HINTS carry the urgency flag (what a task bar or
// dock shows as a request for attention).
bool has_urgency_hint(XScreen& screen, const TopLevel& window);

// Asks the window to close, as a window manager's close button does.
void request_close(XScreen& screen, const TopLevel& window);

// Writes what the window shows to a PNG file; false when that fails.
bool save_png(XScreen& screen, const TopLevel& window, const std::string& path);

// How often a test that waits for a window or a page looks again: a look may
// read the screen, which is too costly to repeat every few milliseconds.
inline constexpr std::chrono::milliseconds kScreenPoll{50};

}  // namespace quorvex::desktop::testing
