#pragma once
// The application menu: the platform's usual items (About, Quit, the Edit
// items, Close Window, Full Screen, Minimize) and five of the desktop's own:
// reload the dashboard, send a test sale alert, switch the "0" badge on or
// off, check the sales at once, and open the product's website.

#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/app.h"
#include "desktop/shell.h"

namespace quorvex::desktop {

// Where "Visit Website" goes when SAAS_DOMAIN is not set.
inline constexpr std::string_view kProductWebDomain = "quorvex.com";

// The menu bar, its zero-badge check item on when `show_zero_badge` holds.
MenuBar application_menu(bool show_zero_badge);

// Builds the menu and installs it as the application menu, with
// handle_menu_event behind its own items. Fails with the shell's error.
Status build_application_menu(const AppHandle& app, bool show_zero_badge);

// Carries out the custom item `id`; failures are ignored without a message
// and an unknown id does nothing. Main thread:
//   reload           reloads the main window's page, when the window exists
//                    (reload_main_window)
//   test_alert       shows the sample sale notification and asks for
//                    attention; the sales state and the badge stay
//   show_zero_badge  flips the badge switch (the badge follows at the next
//                    poll)
//   refresh_sales    polls the sales status once, from a task on the runtime
//   visit_website    opens "https://" + SAAS_DOMAIN (or the product's own
//                    domain when it is unset or not UTF-8) in the browser
void handle_menu_event(const AppHandle& app, const std::string& id);

}  // namespace quorvex::desktop
