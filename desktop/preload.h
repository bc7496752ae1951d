#pragma once
// The desktop's own page script, run by both windows at the start of every
// load of their top-level page, before the page's scripts. It gives the
// dashboard the page object `window.quorvexDesktop`, through which pages call
// the native commands (desktop/commands.h); it hands outside links and popup
// windows to the system browser and keeps local ones in the window; and it
// relays changes of the window's maximised state to the page's listeners.
//
// Commands travel through the shell's page-side bridge: the internal bridge
// object `window.__QUORVEX_INTERNALS__.invoke(command, args)` when it exists,
// else `window.__QUORVEX__.core.invoke`; the shell event
// "window:maximized-change" arrives through `window.__QUORVEX__.event.listen`
// (desktop/shell_gtk.cpp installs both).

#include <string_view>

namespace quorvex::desktop {

extern const std::string_view kPreloadScript;

}  // namespace quorvex::desktop
