#include "desktop/shell_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/bundle.h"
#include "desktop/http_client.h"

namespace quorvex::desktop {
namespace {

constexpr char kBlankPageHtml[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head>"
    "<body></body></html>";

// A piece of window work handed to the main thread by another thread. It is
// settled exactly once: run there, or abandoned when the event loop has ended.
struct MainThreadCall {
  std::function<void()> work;
  std::promise<bool> ran;
  std::atomic<bool> settled{false};
};

struct WindowEntry;

}  // namespace

struct GtkShell {
  std::string blank_page_html;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;

  std::mutex calls_mutex;
  bool stopped = false;  // guarded by calls_mutex
  std::deque<std::shared_ptr<MainThreadCall>> waiting_calls;  // guarded by calls_mutex
};

namespace {

struct WindowEntry {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  NavigationHandler on_navigation;
  bool closing_ends_program = false;
};

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

Error gerror_text(GError* raw, std::string_view fallback) {
  ErrorPtr error(raw);
  if (error && error->message && *error->message) return Error{error->message};
  return Error{std::string(fallback)};
}

gboolean run_call_on_main(gpointer data) {
  auto& call = *static_cast<std::shared_ptr<MainThreadCall>*>(data);
  if (!call->settled.exchange(true)) {
    call->work();
    call->ran.set_value(true);
  }
  return G_SOURCE_REMOVE;
}

void release_call(gpointer data) { delete static_cast<std::shared_ptr<MainThreadCall>*>(data); }

// Runs `work` on the main thread and waits for it. False when the event loop
// has ended before the work could run; the work then never runs.
bool on_main_thread(GtkShell& shell, std::function<void()> work) {
  if (std::this_thread::get_id() == shell.main_thread) {
    work();
    return true;
  }
  auto call = std::make_shared<MainThreadCall>();
  call->work = std::move(work);
  std::future<bool> ran = call->ran.get_future();
  {
    std::lock_guard lock(shell.calls_mutex);
    if (shell.stopped) return false;
    shell.waiting_calls.push_back(call);
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_call_on_main,
                             new std::shared_ptr<MainThreadCall>(call), release_call);
  const bool done = ran.get();
  std::lock_guard lock(shell.calls_mutex);
  std::erase(shell.waiting_calls, call);
  return done;
}

const Error kShellStopped{"the desktop shell has stopped"};

Error no_window(const std::string& label) { return Error{"no window labelled `" + label + "`"}; }

Error not_web_address(const std::string& url) {
  return Error{"only http and https addresses are opened, not " + url};
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  if (!entry.on_navigation) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request{
      .url = uri ? uri : "",
      .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
  };
  if (entry.on_navigation(request)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void window_destroyed(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  GtkShell& shell = *entry->shell;
  g_signal_handlers_disconnect_by_data(entry->view, entry);
  const bool ends_program = entry->closing_ends_program;
  shell.windows.erase(entry->label);  // frees entry
  if (ends_program && shell.loop) g_main_loop_quit(shell.loop);
}

Status create_window_on_main(GtkShell& shell, const WindowConfig& config) {
  if (shell.windows.contains(config.label)) {
    return Error{"a window labelled `" + config.label + "` already exists"};
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!config.initialization_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        config.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  if (!view) return Error{"the web view could not be created"};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.inner_size.width,
                              config.inner_size.height);
  if (config.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_inner_size->width;
    geometry.min_height = config.min_inner_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  auto entry = std::make_unique<WindowEntry>(WindowEntry{
      .shell = &shell,
      .label = config.label,
      .window = window,
      .view = view,
      .on_navigation = config.on_navigation,
      .closing_ends_program = config.closing_ends_program,
  });
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), entry.get());
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), entry.get());
  shell.windows.emplace(config.label, std::move(entry));

  if (config.url) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), config.url->c_str());
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), shell.blank_page_html.c_str(), nullptr);
  }
  if (config.visible) gtk_widget_show(window);
  return ok_status();
}

// Runs a window operation on the main thread for the window labelled `label`.
Status with_window(GtkShell& shell, const std::string& label,
                   const std::function<void(GtkWindow*)>& operation) {
  Status result = ok_status();
  const bool ran = on_main_thread(shell, [&] {
    auto found = shell.windows.find(label);
    if (found == shell.windows.end()) {
      result = no_window(label);
      return;
    }
    operation(GTK_WINDOW(found->second->window));
  });
  return ran ? result : kShellStopped;
}

constexpr char kUrgencyWatched[] = "quorvex-urgency-watched";

gboolean clear_urgency(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  return FALSE;  // the focus change itself goes on
}

// The urgency hint stays until the user comes to the window; the window
// drops it when it gets the focus.
void request_attention_on_main(GtkWindow* window) {
  if (gtk_window_is_active(window)) return;
  if (!g_object_get_data(G_OBJECT(window), kUrgencyWatched)) {
    g_signal_connect(window, "focus-in-event", G_CALLBACK(clear_urgency), nullptr);
    g_object_set_data(G_OBJECT(window), kUrgencyWatched, GINT_TO_POINTER(1));
  }
  gtk_window_set_urgency_hint(window, TRUE);
}

gboolean quit_on_signal(gpointer data) {
  g_main_loop_quit(static_cast<GtkShell*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

ShellContext create_shell_context() {
  return ShellContext{
      .name = kBundleName,
      .identifier = kBundleIdentifier,
      .version = kBundleVersion,
      .blank_page_html = kBlankPageHtml,
  };
}

Result<std::shared_ptr<GtkShell>> build_gtk_shell(const ShellContext& context) {
  const std::string identifier(context.identifier);
  const std::string name(context.name);
  g_set_prgname(identifier.c_str());
  g_set_application_name(name.c_str());
  GError* raw_error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &raw_error)) {
    return gerror_text(raw_error, "GTK could not be initialised");
  }
  // GDK derives the window class from the program name with a capital first
  // letter; the class is the bundle identifier exactly.
  gdk_set_program_class(identifier.c_str());

  auto shell = std::make_shared<GtkShell>();
  shell->blank_page_html = context.blank_page_html;
  shell->main_thread = std::this_thread::get_id();
  return shell;
}

Shell gtk_shell_functions(const std::shared_ptr<GtkShell>& shell) {
  return Shell{
      .has_window = [shell](const std::string& label) {
        bool exists = false;
        on_main_thread(*shell, [&] { exists = shell->windows.contains(label); });
        return exists;
      },
      .create_window = [shell](const WindowConfig& config) -> Status {
        Status result = ok_status();
        if (!on_main_thread(*shell, [&] { result = create_window_on_main(*shell, config); })) {
          return kShellStopped;
        }
        return result;
      },
      .show_window = [shell](const std::string& label) {
        return with_window(*shell, label, [](GtkWindow* window) {
          gtk_widget_show(GTK_WIDGET(window));
        });
      },
      .focus_window = [shell](const std::string& label) {
        return with_window(*shell, label, [](GtkWindow* window) { gtk_window_present(window); });
      },
      .request_attention = [shell](const std::string& label) {
        return with_window(*shell, label, request_attention_on_main);
      },
      .open_url = [](const std::string& url) -> Status {
        if (!is_web_address(url)) return not_web_address(url);
        // GIO starts the registered handler itself, with the address as one
        // argument of its command line; no shell reads it.
        GError* raw_error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
          return gerror_text(raw_error, "no application opens " + url);
        }
        return ok_status();
      },
      .load_url = [shell](const std::string& label, const std::string& url) -> Status {
        if (!is_web_address(url)) return not_web_address(url);
        Status result = ok_status();
        const bool ran = on_main_thread(*shell, [&] {
          auto found = shell->windows.find(label);
          if (found == shell->windows.end()) {
            result = no_window(label);
            return;
          }
          webkit_web_view_load_uri(WEBKIT_WEB_VIEW(found->second->view), url.c_str());
        });
        return ran ? result : kShellStopped;
      },
      .hide_window = [shell](const std::string& label) {
        return with_window(*shell, label, [](GtkWindow* window) {
          gtk_widget_hide(GTK_WIDGET(window));
        });
      },
      .is_window_visible = [shell](const std::string& label) -> Result<bool> {
        bool visible = false;
        Status found = with_window(*shell, label, [&](GtkWindow* window) {
          visible = gtk_widget_get_visible(GTK_WIDGET(window));
        });
        if (!found) return found.error();
        return visible;
      },
  };
}

void run_gtk_event_loop(GtkShell& shell, const std::function<void()>& on_ready,
                        const std::function<void()>& on_exit) {
  shell.loop = g_main_loop_new(nullptr, FALSE);
  const guint interrupt = g_unix_signal_add(SIGINT, quit_on_signal, &shell);
  const guint terminate = g_unix_signal_add(SIGTERM, quit_on_signal, &shell);
  struct Ready {
    const std::function<void()>* hook;
    guint source = 0;
  } ready{&on_ready};
  ready.source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* ready = static_cast<Ready*>(data);
        ready->source = 0;
        (*ready->hook)();
        return G_SOURCE_REMOVE;
      },
      &ready);

  g_main_loop_run(shell.loop);
  // A signal that arrived before the loop's first turn leaves the setup
  // undone; its source must not outlive this frame.
  if (ready.source != 0) g_source_remove(ready.source);

  // Removing the last source of a signal gives the signal back its default
  // effect, so a second Ctrl+C during clean-up ends the program at once.
  g_source_remove(interrupt);
  g_source_remove(terminate);
  on_exit();

  std::vector<std::shared_ptr<MainThreadCall>> abandoned;
  {
    std::lock_guard lock(shell.calls_mutex);
    shell.stopped = true;
    abandoned.assign(shell.waiting_calls.begin(), shell.waiting_calls.end());
  }
  for (auto& call : abandoned) {
    if (!call->settled.exchange(true)) call->ran.set_value(false);
  }

  std::vector<GtkWidget*> windows;
  for (auto& [label, entry] : shell.windows) windows.push_back(entry->window);
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
  g_main_loop_unref(shell.loop);
  shell.loop = nullptr;
}

}  // namespace quorvex::desktop
