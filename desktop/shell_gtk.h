#pragma once
// The web-view shell over GTK 3 and WebKitGTK 4.1. GTK and WebKit types stay
// inside shell_gtk.cpp; the rest of the desktop sees the Shell record only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/shell.h"

namespace quorvex::desktop {

// What the shell is built from: the bundle's identity and the pages it
// carries among its own assets.
struct ShellContext {
  std::string_view name;
  std::string_view identifier;
  std::string_view version;
  // The blank local page that a window without an address shows.
  std::string blank_page_html;
};

// The context of this program's bundle.
ShellContext create_shell_context();

struct GtkShell;

// Initialises GTK on the calling thread, which becomes the shell's main
// thread, with the bundle identifier as program name and window class. Fails
// with GTK's reason when it cannot start (no display, for instance).
Result<std::shared_ptr<GtkShell>> build_gtk_shell(const ShellContext& context);

// The Shell record over `shell`. The functions keep the shell alive.
Shell gtk_shell_functions(const std::shared_ptr<GtkShell>& shell);

// Runs the event loop on the main thread. `on_ready` runs once, as the loop's
// first work. The loop ends on SIGINT or SIGTERM, or when a window created
// with closing_ends_program is closed; `on_exit` then runs on the main
// thread. Afterwards main-thread calls still waiting, and any made later,
// fail, every window left is destroyed, and SIGINT and SIGTERM have their
// default effect again. A window ends the web process behind its page when
// it is destroyed, however that comes (a page that spins would otherwise
// run on after the window, and after the program). Called once.
void run_gtk_event_loop(GtkShell& shell, const std::function<void()>& on_ready,
                        const std::function<void()>& on_exit);

}  // namespace quorvex::desktop
