#pragma once
// The web-view shell as the rest of the desktop sees it: windows known by
// label, each hosting one web view, and the system URL opener. The record
// holds plain functions so that everything above it runs against a recording
// fake in tests; desktop/shell_gtk.h fills it in over GTK 3 and WebKitGTK.
//
// Every function of a Shell may be called from any thread. Window work is
// carried out on the main thread, where the shell's event loop runs; a call
// from another thread waits until the main thread has done it, and fails with
// an error once the event loop has ended.

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace quorvex::desktop {

// One navigation that a window's page is about to make.
struct NavigationRequest {
  // The address as the web view wrote it.
  std::string url;
  // True when the page asked for a new window (a link with target "_blank",
  // window.open) rather than a navigation of its own frame.
  bool new_window = false;
};

// Decides on the main thread whether a navigation may go ahead.
using NavigationHandler = std::function<bool(const NavigationRequest&)>;

struct WindowSize {
  int width = 0;
  int height = 0;
};

// Everything a window is created with. Sizes are logical pixels of the inner
// (content) area.
struct WindowConfig {
  std::string label;
  // The first page: an address to load, or none for the blank local page
  // that the shell carries among its own assets.
  std::optional<std::string> url;
  std::string title;
  WindowSize inner_size;
  std::optional<WindowSize> min_inner_size;
  bool visible = false;
  // Run in the top-level page only, at the start of every load, before the
  // page's own scripts. Empty: no script.
  std::string initialization_script;
  // Asked before every navigation of the window's pages, frames included, and
  // before every new-window request. Empty: everything proceeds, and requests
  // for new windows open none.
  NavigationHandler on_navigation;
  // Closing this window ends the event loop, and so the program.
  bool closing_ends_program = false;
};

// A window the shell created, named by its label.
struct Window {
  std::string label;
};

struct Shell {
  // True when a window with this label exists.
  std::function<bool(const std::string& label)> has_window;
  // Creates a window; fails when the label is taken or the platform refuses.
  std::function<Status(const WindowConfig& config)> create_window;
  // Makes the window visible.
  std::function<Status(const std::string& label)> show_window;
  // Raises the window and gives it the keyboard focus.
  std::function<Status(const std::string& label)> focus_window;
  // Asks for the user's attention to the window without taking the focus:
  // marks it urgent until it next gets the focus (the task bar or dock then
  // draws attention to it). Does nothing to a window that has the focus.
  std::function<Status(const std::string& label)> request_attention;
  // Hands an http or https address to the system browser; fails for any
  // other scheme. The address travels as one argument of the handler's
  // command line and is never read by a shell.
  std::function<Status(const std::string& url)> open_url;
  // Loads an http or https address in the window's web view; fails for any
  // other scheme.
  std::function<Status(const std::string& label, const std::string& url)> load_url;
  // Hides the window; it keeps its page.
  std::function<Status(const std::string& label)> hide_window;
  // Whether the window is visible.
  std::function<Result<bool>(const std::string& label)> is_window_visible;
};

}  // namespace quorvex::desktop
