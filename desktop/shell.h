#pragma once
// The web-view shell as the rest of the desktop sees it: windows known by
// label, each hosting one web view, the bridge by which their pages call
// named native commands, the application menu, and the system URL opener. The record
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
#include <vector>

#include "common/result.h"

namespace quorvex::desktop {

// When a window's handler is asked about a navigation.
enum class NavigationStage {
  // Before the request is sent, whichever frame navigates (WebKitGTK does not
  // say which one asks at that point). Refusing sends nothing.
  request,
  // Once the answer to a navigation of the top-level page itself has
  // arrived, before that answer is shown; the answers of frames are not asked
  // about. Refusing keeps the page that the window shows.
  top_level_answer,
  // A navigation of the top-level page failed before it showed anything: the
  // window refused its address before the request (see
  // WindowConfig::top_level_origins), or it failed in name resolution,
  // transport or TLS. The address is the one the load was heading for: for
  // a load that was redirected, the redirect's target. Loads that were
  // cancelled, or refused by the handler on their answer, are not asked
  // about. Allowing shows the web view's error page in place of the page
  // (when there is one: a refusal in the page loads nothing); refusing keeps
  // the page that the window shows (a load that had already replaced it, as
  // WebKit does with a redirect it will not follow, goes back to it).
  top_level_failure,
};

// One navigation of a window's page that the window's handler is asked about.
struct NavigationRequest {
  // The address as the web view wrote it.
  std::string url;
  // True when the page asked for a new window (a link with target "_blank",
  // window.open) rather than a navigation of its own frame.
  bool new_window = false;
  NavigationStage stage = NavigationStage::request;
  // The request's method ("GET", "POST", ...); "GET" after a failure.
  std::string method = "GET";
  // The request follows a redirect that an earlier answer of this load
  // gave (stage `request` only).
  bool redirect = false;
};

// Decides on the main thread whether a navigation may go ahead.
using NavigationHandler = std::function<bool(const NavigationRequest&)>;

// One call of a native command by the page of a window. The shell delivers
// only calls made by the top-level page of the window (never by a frame
// inside it), through the page-side bridge that it installs; the page's own
// scripts reach the command only through that bridge.
struct CommandCall {
  // The calling window.
  std::string window;
  // The address of the window's top-level page when the call arrived, and
  // the address of the document that made the call. They differ only while a
  // new page is loading.
  std::string page_url;
  std::string document_url;
  std::string command;
  // The JSON text of the argument object.
  std::string arguments;
};

// Answers one call, once, from any thread: JSON text that the page's promise
// resolves to, or an error text that rejects it.
using CommandReply = std::function<void(Result<std::string> answer)>;

// Runs a command on the main thread and answers through `reply`, at once or
// later. Returns false, without replying, for a command it does not handle;
// the shell then refuses the call with its own error.
using CommandHandler = std::function<bool(const CommandCall& call, CommandReply reply)>;

// The application menu, described for every platform alike; each platform
// shows what it has (on Linux a menu bar in the windows that ask for it;
// items such as Services, which only macOS has, are left out there).
enum class MenuItemKind { predefined, custom, check };

// Items whose behaviour and, unless the item names one, label and
// accelerator the platform gives.
enum class PredefinedItem {
  separator,
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  full_screen,
  minimize,
};

struct MenuItem {
  MenuItemKind kind = MenuItemKind::predefined;
  PredefinedItem predefined = PredefinedItem::separator;
  // Custom and check items: the id handed to the menu handler.
  std::string id;
  // Empty: the platform's label (predefined items only).
  std::string label;
  // Such as "CmdOrCtrl+Shift+R": "CmdOrCtrl" is Command on macOS and Control
  // elsewhere. Empty: none, or the platform's for a predefined item.
  std::string accelerator;
  bool enabled = true;
  // Check items: whether the check mark is on at first. Clicking the item
  // toggles the mark before the handler runs.
  bool checked = false;
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

// Called on the main thread with the id of the custom or check item chosen.
using MenuHandler = std::function<void(const std::string& id)>;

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
  // Without an address: this text, shown as it is on the local page in
  // place of a blank one. Empty: a blank page.
  std::string message;
  std::string title;
  WindowSize inner_size;
  std::optional<WindowSize> min_inner_size;
  bool visible = false;
  // Run in the top-level page only, at the start of every load, before the
  // page's own scripts. Empty: no script.
  std::string initialization_script;
  // Asked before every navigation of the window's pages, frames included,
  // before every new-window request, and once more for each answer to, or
  // failure of, a navigation of the top-level page (see NavigationStage).
  // Empty: everything proceeds, and requests for new windows open none.
  NavigationHandler on_navigation;
  // When not empty, the top-level page shows http and https documents from
  // these origins only (such as "http://127.0.0.1:4310": scheme, host and
  // port, the port left out when it is the scheme's default). A navigation
  // of the top-level page to any other http or https document is refused
  // before its request leaves, and reaches on_navigation as a failure of the
  // top-level page: in the page itself when the page may cancel it, which
  // leaves the page and its pending requests untouched; otherwise (a
  // traversal of the history, a load started by the native side or by
  // another origin, a redirect) by the web view, which has stopped the
  // page's requests by then, and which may open a connection ahead of a load
  // that the native side starts, though it sends nothing on it. Frames load
  // from anywhere. The first page loads once the refusal is in force.
  std::vector<std::string> top_level_origins;
  // Closing this window ends the event loop, and so the program.
  bool closing_ends_program = false;
  // Closing this window (its close button, the window manager, close_window)
  // hides it instead: it keeps its page and its label, and can be shown
  // again. The end of the event loop still destroys it.
  bool closing_hides = false;
  // Runs the native commands of the window's top-level page. Empty: the page
  // has no command bridge.
  CommandHandler on_command;
  // The window shows the application menu, when one is installed (the
  // platforms whose menu is not global to the application).
  bool shows_application_menu = false;
  // Called on the main thread when the web process behind the window's page
  // has ended (it crashed, or the system ended it; not when the shell ended
  // it itself, see reload_page): the window then keeps the page's last
  // picture and runs nothing until something is loaded in it again. Empty:
  // the window stays so.
  std::function<void()> on_page_process_ended;
  // No window sends a form again unless its user says so. WebKit loads the
  // answer of a form's post again by that post when the page goes back or
  // forward to it once its page has left WebKit's page cache (or its
  // process has ended), and when it is reloaded: every such navigation is
  // refused before its request, in every window and whatever on_navigation
  // would answer, which is not asked about it. The window then loads this
  // http or https address in its page's place; empty: it keeps the page it
  // shows.
  std::string instead_of_form_resubmission;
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
  // Whether the window is maximised.
  std::function<Result<bool>(const std::string& label)> is_maximized;
  // Asks for the window to be maximised (true) or restored (false). `done`
  // runs on the main thread once the window reports the new state, or after
  // a short wait when the window manager does not act (the state is then
  // whatever it is); it gets an error, at once, when the request cannot be
  // made.
  std::function<void(const std::string& label, bool maximized,
                     std::function<void(Status)> done)>
      set_maximized;
  // Iconifies the window.
  std::function<Status(const std::string& label)> minimize_window;
  // Asks the window to close as its close button does. The window closes
  // after the current main-thread work has finished.
  std::function<Status(const std::string& label)> close_window;
  // Runs `script` in the window's top-level page; its result and its errors
  // are dropped.
  std::function<Status(const std::string& label, const std::string& script)> evaluate_script;
  // Delivers the shell event `event` with the JSON payload to the listeners
  // of every page of every window.
  std::function<void(const std::string& event, const std::string& payload)> emit_event;
  // Installs `menu` as the application menu; chosen custom items go to
  // `handler`. Fails with the platform's reason for the first item it cannot
  // build; a menu installed before stays then.
  std::function<Status(const MenuBar& menu, MenuHandler handler)> install_menu;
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
  // Loads the window's page again from its server, never from WebKit's
  // cache, also when the web process behind it has ended (which no script
  // of the page can do then) or has stopped answering: such a process,
  // which would never carry the reload out, is ended first, also when it
  // stops answering only after the reload was asked and before the page was
  // replaced. A page that answered a form
  // post is not loaded again, which would send the form again without
  // asking, however it came to be shown (also back or forward through the
  // history, or from a history item the page added itself): the http or
  // https address `instead` is loaded in its place, or, when `instead` is
  // empty, the page's own address, by GET.
  std::function<Status(const std::string& label, const std::string& instead)> reload_page;
  // Replaces the window's page with the local page showing `text` as it is.
  std::function<Status(const std::string& label, const std::string& text)> show_message;
};

}  // namespace quorvex::desktop
