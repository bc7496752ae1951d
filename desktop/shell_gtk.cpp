#include "desktop/shell_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/bundle.h"
#include "desktop/http_client.h"
#include "desktop/navigation.h"
#include "desktop/page_bridge.h"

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
  std::string name;
  std::string identifier;
  std::string version;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  // The installed application menu (a reference of ours), its accelerators,
  // the handler of its own items, and the window that shows it.
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* menu_accelerators = nullptr;
  MenuHandler menu_handler;
  WindowEntry* menu_host = nullptr;

  std::mutex calls_mutex;
  bool stopped = false;  // guarded by calls_mutex
  std::deque<std::shared_ptr<MainThreadCall>> waiting_calls;  // guarded by calls_mutex
};

namespace {

// A maximise or restore request waiting for the window to report its state.
struct MaximizeWait {
  std::function<void(Status)> done;
  guint timeout = 0;
};

struct WindowEntry {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* layout = nullptr;  // the menu bar, when shown, above the view
  GtkWidget* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  NavigationHandler on_navigation;
  CommandHandler on_command;
  std::function<void()> on_page_process_ended;
  // Held by the bridge's script in its own script world: a call that does
  // not carry it did not come through the bridge.
  std::string bridge_token;
  bool closing_ends_program = false;
  bool closing_hides = false;
  bool shows_application_menu = false;
  std::vector<MaximizeWait> maximize_waits;
  // Set while the filter of the top-level page's origins is being compiled;
  // cancelled when the window goes first.
  GCancellable* filter_pending = nullptr;
  // Where the top-level page's current load was last redirected to, empty
  // when it was not. A load that fails is reported by this address: WebKit
  // reports the address the load started from, which is not the one that
  // was refused.
  std::string redirect_target;
  // The top-level page's current load has replaced the page shown before.
  bool load_committed = false;
  // A load of the top-level page has started and not replaced the page yet.
  bool load_pending = false;
  // Whether the answer that the top-level page's current load will show is
  // that of a form post (a request other than GET); unknown until WebKit
  // asks about the answer, which it never does for a page it brings back
  // from its back/forward cache.
  std::optional<bool> loading_post_answer;
  // A reload that reload_page asked for and that has not replaced the page
  // yet, with its address in place of a form post's answer: when the page's
  // process stops answering before then, it is asked again.
  std::optional<std::string> reload_asked;
  // Loaded in place of a navigation refused because it would send a form
  // again; empty: the page stays (WindowConfig::instead_of_form_resubmission).
  std::string instead_of_form_resubmission;
  // The web process behind the page has ended, and no load has started
  // since: WebKit would take the page's next load from its cache.
  bool page_process_ended = false;
  // Set while WebKit's cache is emptied before a reload; cancelled when the
  // window goes first.
  GCancellable* cache_clearing = nullptr;
};

// How long a maximise or restore waits for the window manager.
constexpr guint kMaximizeWaitMs = 1500;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

Error gerror_text(GError* raw, std::string_view fallback) {
  ErrorPtr error(raw);
  if (error && error->message && *error->message) return Error{error->message};
  return Error{std::string(fallback)};
}

gboolean run_posted_work(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void release_posted_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs `work` on the main thread without waiting for it: at once when called
// there, otherwise at the event loop's next turn (never, once it has ended).
void post_to_main(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted_work,
                             new std::function<void()>(std::move(work)), release_posted_work);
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

// Runs `work` on the window labelled `label` at the event loop's next turn,
// when it still exists then.
void on_window_later(GtkShell& shell, const std::string& label, std::function<void(WindowEntry&)> work) {
  struct Later {
    GtkShell* shell;
    std::string label;
    std::function<void(WindowEntry&)> work;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto& later = *static_cast<Later*>(data);
        auto found = later.shell->windows.find(later.label);
        if (found != later.shell->windows.end()) later.work(*found->second);
        return G_SOURCE_REMOVE;
      },
      new Later{&shell, label, std::move(work)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

const Error kShellStopped{"the desktop shell has stopped"};

Error no_window(const std::string& label) { return Error{"no window labelled `" + label + "`"}; }

Error not_web_address(const std::string& url) {
  return Error{"only http and https addresses are opened, not " + url};
}

// Records a redirect of the top-level page's load. The redirect's action
// does not say which frame it is for, but the view's address follows the
// top-level page's load alone: it already names the redirect's target when
// the redirect is that load's.
void note_redirect(WindowEntry& entry, const char* target) {
  const char* shown = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(entry.view));
  if (target && shown && g_str_equal(target, shown)) entry.redirect_target = target;
}

// Whether a page is the answer of a form post is kept on its history item,
// which the page keeps wherever it comes back from: going back or forward
// to it shows it again, from WebKit's back/forward cache with no request at
// all, and reloading it would send the form again.
constexpr char kPostAnswerKey[] = "quorvex-post-answer";

bool is_post_answer(WebKitBackForwardListItem* item) {
  return item && g_object_get_data(G_OBJECT(item), kPostAnswerKey) != nullptr;
}

void mark_post_answer(WebKitBackForwardListItem* item, bool post_answer) {
  if (item) g_object_set_data(G_OBJECT(item), kPostAnswerKey, post_answer ? GINT_TO_POINTER(1) : nullptr);
}

WebKitBackForwardListItem* shown_item(WindowEntry& entry) {
  return webkit_back_forward_list_get_current_item(
      webkit_web_view_get_back_forward_list(WEBKIT_WEB_VIEW(entry.view)));
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    entry.page_process_ended = false;
    entry.redirect_target.clear();
    entry.load_committed = false;
    entry.load_pending = true;
    entry.loading_post_answer.reset();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    entry.load_committed = true;
    entry.load_pending = false;
    // The load's history item is the current one by now. A page that came
    // back from the cache keeps what its item says.
    if (entry.loading_post_answer) mark_post_answer(shown_item(entry), *entry.loading_post_answer);
    entry.reload_asked.reset();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    entry.load_pending = false;
    entry.reload_asked.reset();
  }
}

// A navigation within the page (the history API, a fragment) adds a history
// item for the page already shown, with no load: the item is a form post's
// answer when the one it was added after is.
void history_changed(WebKitBackForwardList* history, WebKitBackForwardListItem* added, gpointer,
                     gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  if (!added || entry.load_pending || added != webkit_back_forward_list_get_current_item(history)) {
    return;
  }
  mark_post_answer(added, is_post_answer(webkit_back_forward_list_get_back_item(history)));
}

// Only here does WebKitGTK tell the top-level page from its frames.
gboolean decide_on_answer(WindowEntry& entry, WebKitResponsePolicyDecision* answer) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
  const char* uri = webkit_uri_request_get_uri(request);
  const char* method = webkit_uri_request_get_http_method(request);
  entry.loading_post_answer = method && !g_str_equal(method, "GET");
  if (!entry.on_navigation) return FALSE;
  if (entry.on_navigation(NavigationRequest{
          .url = uri ? uri : "",
          .new_window = false,
          .stage = NavigationStage::top_level_answer,
          .method = method ? method : "GET",
      })) {
    return FALSE;  // WebKit's own choice: show it, or download what it cannot show
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(answer));
  return TRUE;
}

// Whether `action` would send a form's data again. Only a form's own
// submission (and the redirects that carry it on, 307 and 308) sends a body;
// every other navigation with one is WebKit loading a form's answer again by
// its post: going back or forward to it (WebKit says "back/forward" both when
// it sends the post again, beyond its page cache, and when it restores the
// page from that cache, which cannot be told apart before the request), a
// reload of it, or the load that follows the end of its page's process.
bool sends_form_again(WebKitNavigationAction* action) {
  const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
  return method && !g_str_equal(method, "GET") &&
         webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
}

// Refuses a navigation that would send a form again (see
// WindowConfig::instead_of_form_resubmission); the window's own page for
// that case loads once WebKit has taken the refusal.
void refuse_form_resubmission(WindowEntry& entry, WebKitPolicyDecision* decision) {
  webkit_policy_decision_ignore(decision);
  if (entry.instead_of_form_resubmission.empty()) return;
  on_window_later(*entry.shell, entry.label, [](WindowEntry& later) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(later.view), later.instead_of_form_resubmission.c_str());
  });
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return decide_on_answer(entry, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && sends_form_again(action)) {
    refuse_form_resubmission(entry, decision);
    return TRUE;
  }
  if (!entry.on_navigation) return FALSE;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const char* method = webkit_uri_request_get_http_method(request);
  const bool redirect = webkit_navigation_action_is_redirect(action);
  if (redirect) note_redirect(entry, uri);
  NavigationRequest navigation{
      .url = uri ? uri : "",
      .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
      .stage = NavigationStage::request,
      .method = method ? method : "GET",
      .redirect = redirect,
  };
  if (entry.on_navigation(navigation)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Loads given up on purpose: cancelled, refused by the window's handler on
// their answer (which dealt with them then), or handed over to a media load.
bool given_up_on_purpose(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// WebKit emits this for the top-level page only, also for a document that
// the window's content filter refused (policy error 104, which WebKit's
// public enumeration does not name). Returning TRUE keeps the page the
// window shows instead of WebKit's error page.
gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                     gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  const std::string redirect_target = std::exchange(entry.redirect_target, {});
  if (!entry.on_navigation || given_up_on_purpose(error)) return FALSE;
  // A load that was redirected failed on its way to the redirect's target.
  std::string failed = redirect_target;
  if (failed.empty() && failing_uri) failed = failing_uri;
  const bool show_error = entry.on_navigation(NavigationRequest{
      .url = failed,
      .new_window = false,
      .stage = NavigationStage::top_level_failure,
      .method = "GET",
  });
  if (show_error) return FALSE;
  // WebKit shows a redirect it refuses to follow (to a data address) as an
  // empty page before it fails the load: the page shown before comes back
  // from the history, whole when WebKit had kept it.
  if (entry.load_committed && webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  return TRUE;
}

// The web process behind the page has ended: the view keeps its last
// picture and runs nothing (location.reload() in the page cannot help
// then) until the view itself loads something. A process that the shell
// ended itself is followed by what the shell loads then.
void page_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  entry.page_process_ended = true;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !entry.on_page_process_ended) return;
  // A copy: the handler may load a page or close the window.
  const std::function<void()> handler = entry.on_page_process_ended;
  handler();
}

struct CacheClearing {
  WindowEntry* entry;  // not to be touched once `cancellable` is cancelled
  GCancellable* cancellable;
};

void cache_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CacheClearing> clearing(static_cast<CacheClearing*>(data));
  GError* raw_error = nullptr;
  const bool cleared =
      webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw_error);
  const bool window_gone = g_cancellable_is_cancelled(clearing->cancellable);
  g_object_unref(clearing->cancellable);
  if (window_gone) {
    if (raw_error) g_error_free(raw_error);
    return;
  }
  WindowEntry& entry = *clearing->entry;
  entry.cache_clearing = nullptr;
  if (!cleared) {
    // The page still comes back, if only as WebKit kept it.
    g_warning("the page of window `%s` is loaded again from WebKit's cache: %s", entry.label.c_str(),
              gerror_text(raw_error, "unknown error").message.c_str());
  } else if (raw_error) {
    g_error_free(raw_error);
  }
  webkit_web_view_reload(WEBKIT_WEB_VIEW(entry.view));
}

// Loads the page again (see Shell::reload_page). A process that does not
// answer would never carry out the load: it is ended first, and the load
// starts a new one. WebKit takes the load that follows the end of a page's
// process from its cache, however old the page kept there and whatever the
// reload asks, so the cache is emptied before it: a page that came back
// from a hang or a crash shows what its server says now.
void reload_on_main(WindowEntry& entry, const std::string& instead) {
  auto* view = WEBKIT_WEB_VIEW(entry.view);
  entry.reload_asked = instead;
  if (entry.cache_clearing) return;  // the reload follows
  if (!webkit_web_view_get_is_web_process_responsive(view)) {
    webkit_web_view_terminate_web_process(view);
    entry.page_process_ended = true;
  }
  if (is_post_answer(shown_item(entry))) {
    const char* own = webkit_web_view_get_uri(view);
    webkit_web_view_load_uri(view, instead.empty() ? (own ? own : "about:blank") : instead.c_str());
  } else if (entry.page_process_ended) {
    auto* clearing = new CacheClearing{&entry, g_cancellable_new()};
    entry.cache_clearing = clearing->cancellable;
    webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(view),
                                      static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE |
                                                                          WEBKIT_WEBSITE_DATA_MEMORY_CACHE),
                                      0, clearing->cancellable, cache_cleared, clearing);
  } else {
    webkit_web_view_reload_bypass_cache(view);
  }
}

// WebKit marks the process as not answering a few seconds after a message
// to it went unanswered; a reload asked just before then is asked again.
void responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  if (entry.reload_asked && !webkit_web_view_get_is_web_process_responsive(view)) {
    reload_on_main(entry, *entry.reload_asked);
  }
}

// The window's close button hides a window made to outlive its closing.
gboolean close_requested(GtkWidget* window, GdkEvent*, gpointer data) {
  if (!static_cast<WindowEntry*>(data)->closing_hides) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

gboolean top_level_refused(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  if (!entry.on_navigation || !jsc_value_is_string(message)) return TRUE;
  char* url = jsc_value_to_string(message);
  // Nothing was loaded: there is no error page to show either way.
  (void)entry.on_navigation(NavigationRequest{
      .url = url ? url : "",
      .new_window = false,
      .stage = NavigationStage::top_level_failure,
      .method = "GET",
  });
  g_free(url);
  return TRUE;
}

// The navigate event that the page-side refusal listens to is off by
// default in this WebKit; without it, the content filter alone refuses.
void enable_navigation_events(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize index = 0; index < webkit_feature_list_get_length(features); ++index) {
    WebKitFeature* feature = webkit_feature_list_get(features, index);
    if (g_str_equal(webkit_feature_get_identifier(feature), "NavigationAPI")) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

std::string random_token() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xf];
  }
  return token;
}

std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  if (value) g_object_unref(value);
  return text;
}

// One call waiting for its answer. It is answered once, and let go of on
// the main thread, wherever the last holder drops it.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};
};

void free_pending_reply(PendingReply* pending) {
  post_to_main([pending] {
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  });
}

void answer_call(const std::shared_ptr<PendingReply>& pending, Result<std::string> answer) {
  if (pending->answered.exchange(true)) return;
  post_to_main([pending, answer = std::move(answer)] {
    if (answer.ok()) {
      JSCValue* value = jsc_value_new_string(pending->context, answer.value().c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending->reply,
                                                        answer.error().message.c_str());
    }
  });
}

gboolean command_received(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  auto pending = std::shared_ptr<PendingReply>(new PendingReply, free_pending_reply);
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

  if (!jsc_value_is_object(message) || property_text(message, "token") != entry.bridge_token) {
    answer_call(pending, Error{"the call did not come through the desktop's command bridge"});
    return TRUE;
  }
  const char* page = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(entry.view));
  CommandCall call{
      .window = entry.label,
      .page_url = page ? page : "",
      .document_url = property_text(message, "document"),
      .command = property_text(message, "command"),
      .arguments = property_text(message, "args"),
  };
  CommandReply answer = [pending](Result<std::string> result) {
    answer_call(pending, std::move(result));
  };
  if (!entry.on_command || !entry.on_command(call, answer)) {
    answer_call(pending, Error{"unknown command `" + call.command + "`"});
  }
  return TRUE;
}

void settle_maximize_waits(WindowEntry& entry) {
  std::vector<MaximizeWait> waits = std::move(entry.maximize_waits);
  entry.maximize_waits.clear();
  for (MaximizeWait& wait : waits) {
    if (wait.timeout != 0) g_source_remove(wait.timeout);
  }
  for (MaximizeWait& wait : waits) wait.done(ok_status());
}

gboolean window_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    settle_maximize_waits(*static_cast<WindowEntry*>(data));
  }
  return FALSE;
}

struct MaximizeTimeout {
  WindowEntry* entry;
  guint* source;
};

void set_maximized_on_main(WindowEntry& entry, bool maximized, std::function<void(Status)> done) {
  GtkWindow* window = GTK_WINDOW(entry.window);
  if (static_cast<bool>(gtk_window_is_maximized(window)) == maximized) {
    done(ok_status());
    return;
  }
  entry.maximize_waits.push_back(MaximizeWait{std::move(done), 0});
  const std::size_t index = entry.maximize_waits.size() - 1;
  entry.maximize_waits[index].timeout = g_timeout_add(
      kMaximizeWaitMs,
      [](gpointer data) -> gboolean {
        auto& entry = *static_cast<WindowEntry*>(data);
        // The wait that owns this source is the oldest one still waiting:
        // waits are added and settled in order.
        if (!entry.maximize_waits.empty()) entry.maximize_waits.front().timeout = 0;
        settle_maximize_waits(entry);
        return G_SOURCE_REMOVE;
      },
      &entry);
  if (maximized) {
    gtk_window_maximize(window);
  } else {
    gtk_window_unmaximize(window);
  }
}

void evaluate_in_page(WindowEntry& entry, const std::string& script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(entry.view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Closes the window labelled `label` at the event loop's next turn, so that
// the call asking for it (a command of the window's own page, a menu item
// in it) has finished first.
void close_later(GtkShell& shell, const std::string& label) {
  on_window_later(shell, label, [](WindowEntry& entry) { gtk_window_close(GTK_WINDOW(entry.window)); });
}

void attach_menu(GtkShell& shell, WindowEntry& entry) {
  if (!shell.menu_bar || shell.menu_host || !entry.shows_application_menu) return;
  gtk_box_pack_start(GTK_BOX(entry.layout), shell.menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(entry.layout), shell.menu_bar, 0);
  gtk_widget_show_all(shell.menu_bar);
  gtk_window_add_accel_group(GTK_WINDOW(entry.window), shell.menu_accelerators);
  shell.menu_host = &entry;
}

void detach_menu(GtkShell& shell, WindowEntry& entry) {
  if (shell.menu_host != &entry) return;
  gtk_container_remove(GTK_CONTAINER(entry.layout), shell.menu_bar);
  gtk_window_remove_accel_group(GTK_WINDOW(entry.window), shell.menu_accelerators);
  shell.menu_host = nullptr;
}

void window_destroyed(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  GtkShell& shell = *entry->shell;
  settle_maximize_waits(*entry);
  detach_menu(shell, *entry);
  if (entry->filter_pending) g_cancellable_cancel(entry->filter_pending);
  if (entry->cache_clearing) g_cancellable_cancel(entry->cache_clearing);
  g_signal_handlers_disconnect_by_data(entry->content, entry);
  g_signal_handlers_disconnect_by_data(entry->window, entry);
  g_signal_handlers_disconnect_by_data(entry->view, entry);
  g_signal_handlers_disconnect_by_data(
      webkit_web_view_get_back_forward_list(WEBKIT_WEB_VIEW(entry->view)), entry);
  // Destroying a view asks its process to end, which one that spins never
  // hears: it would run on after the window, and after the program.
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(entry->view));
  const bool ends_program = entry->closing_ends_program;
  shell.windows.erase(entry->label);  // frees entry
  if (ends_program && shell.loop) g_main_loop_quit(shell.loop);
}

// Runs `source` at the start of every load of the top-level page, before the
// page's own scripts: in the page's world, or in the script world `world`.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The local page that shows `text` as it is, wrapped to the window.
std::string message_page_html(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title></title><style>"
      "body { margin: 24px; font: 15px sans-serif; white-space: pre-wrap; overflow-wrap: anywhere; }"
      "</style></head><body>";
  html += escaped;
  html += "</body></html>";
  g_free(escaped);
  g_free(valid);
  return html;
}

void load_first_page(GtkShell& shell, WindowEntry& entry, const std::optional<std::string>& url,
                     const std::string& message) {
  if (url) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(entry.view), url->c_str());
  } else if (!message.empty()) {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(entry.view), message_page_html(message).c_str(), nullptr);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(entry.view), shell.blank_page_html.c_str(), nullptr);
  }
}

struct FilterCompile {
  WindowEntry* entry;  // not to be touched once `cancellable` is cancelled
  GCancellable* cancellable;
  std::optional<std::string> first_page;
  std::string message;
};

void top_level_filter_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FilterCompile> compile(static_cast<FilterCompile*>(data));
  auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
  GError* raw_error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(store, result, &raw_error);
  const bool window_gone = g_cancellable_is_cancelled(compile->cancellable);
  g_object_unref(compile->cancellable);
  g_object_unref(store);
  if (window_gone) {
    if (filter) webkit_user_content_filter_unref(filter);
    if (raw_error) g_error_free(raw_error);
    return;
  }
  WindowEntry& entry = *compile->entry;
  entry.filter_pending = nullptr;
  if (filter) {
    webkit_user_content_manager_add_filter(entry.content, filter);
    webkit_user_content_filter_unref(filter);
  } else {
    // The window still works: its handler refuses outside pages on their
    // answer instead, after the outside site has had the request.
    g_warning("the top-level pages of window `%s` are not limited before their requests: %s",
              entry.label.c_str(), gerror_text(raw_error, "unknown error").message.c_str());
  }
  load_first_page(*entry.shell, entry, compile->first_page, compile->message);
}

// Compiles the filter of the top-level page's origins, then loads the first
// page: before that, nothing would refuse an outside page in time.
void limit_top_level_then_load(GtkShell& shell, WindowEntry& entry, const WindowConfig& config) {
  gchar* folder = g_build_filename(g_get_user_cache_dir(), shell.identifier.c_str(),
                                   "content-filters", nullptr);
  g_mkdir_with_parents(folder, 0700);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  g_free(folder);
  const std::string rules = top_level_filter_rules(config.top_level_origins);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  const std::string identifier = "top-level-pages-" + entry.label;
  auto* compile = new FilterCompile{&entry, g_cancellable_new(), config.url, config.message};
  entry.filter_pending = compile->cancellable;
  webkit_user_content_filter_store_save(store, identifier.c_str(), source, compile->cancellable,
                                        top_level_filter_ready, compile);
  g_bytes_unref(source);
}

Status create_window_on_main(GtkShell& shell, const WindowConfig& config) {
  if (shell.windows.contains(config.label)) {
    return Error{"a window labelled `" + config.label + "` already exists"};
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string token;
  if (config.on_command) {
    token = random_token();
    add_top_frame_script(content, std::string(page_bridge_script()), nullptr);
    add_top_frame_script(content, bridge_relay_script(token), kBridgeWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kCommandHandlerName, kBridgeWorld);
  }
  if (!config.initialization_script.empty()) {
    add_top_frame_script(content, config.initialization_script, nullptr);
  }
  if (!config.top_level_origins.empty()) {
    add_top_frame_script(content, top_level_refusal_script(config.top_level_origins),
                         kTopLevelWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kTopLevelHandlerName, kTopLevelWorld);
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
  GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(layout), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), layout);
  gtk_widget_show(view);
  gtk_widget_show(layout);

  auto entry = std::make_unique<WindowEntry>(WindowEntry{
      .shell = &shell,
      .label = config.label,
      .window = window,
      .layout = layout,
      .view = view,
      .content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)),
      .on_navigation = config.on_navigation,
      .on_command = config.on_command,
      .on_page_process_ended = config.on_page_process_ended,
      .bridge_token = std::move(token),
      .closing_ends_program = config.closing_ends_program,
      .closing_hides = config.closing_hides,
      .shows_application_menu = config.shows_application_menu,
      .maximize_waits = {},
      .filter_pending = nullptr,
      .redirect_target = {},
      .load_committed = false,
      .load_pending = false,
      .loading_post_answer = std::nullopt,
      .reload_asked = std::nullopt,
      .instead_of_form_resubmission = config.instead_of_form_resubmission,
      .page_process_ended = false,
      .cache_clearing = nullptr,
  });
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), entry.get());
  g_signal_connect(webkit_web_view_get_back_forward_list(WEBKIT_WEB_VIEW(view)), "changed",
                   G_CALLBACK(history_changed), entry.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed), entry.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(page_process_ended), entry.get());
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(responsiveness_changed),
                   entry.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(close_requested), entry.get());
  g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), entry.get());
  // After GTK's own handler, which records the state that is then read.
  g_signal_connect_after(window, "window-state-event", G_CALLBACK(window_state_changed),
                         entry.get());
  if (config.on_command) {
    const std::string signal =
        std::string("script-message-with-reply-received::") + kCommandHandlerName;
    g_signal_connect(entry->content, signal.c_str(), G_CALLBACK(command_received), entry.get());
  }
  if (!config.top_level_origins.empty()) {
    enable_navigation_events(WEBKIT_WEB_VIEW(view));
    const std::string signal =
        std::string("script-message-with-reply-received::") + kTopLevelHandlerName;
    g_signal_connect(entry->content, signal.c_str(), G_CALLBACK(top_level_refused), entry.get());
  }
  attach_menu(shell, *entry);
  WindowEntry& added = *shell.windows.emplace(config.label, std::move(entry)).first->second;

  if (config.top_level_origins.empty()) {
    load_first_page(shell, added, config.url, config.message);
  } else {
    limit_top_level_then_load(shell, added, config);
  }
  if (config.visible) gtk_widget_show(window);
  return ok_status();
}

// Runs a window operation on the main thread for the window labelled `label`.
Status with_entry(GtkShell& shell, const std::string& label,
                  const std::function<void(WindowEntry&)>& operation) {
  Status result = ok_status();
  const bool ran = on_main_thread(shell, [&] {
    auto found = shell.windows.find(label);
    if (found == shell.windows.end()) {
      result = no_window(label);
      return;
    }
    operation(*found->second);
  });
  return ran ? result : kShellStopped;
}

Status with_window(GtkShell& shell, const std::string& label,
                   const std::function<void(GtkWindow*)>& operation) {
  return with_entry(shell, label,
                    [&](WindowEntry& entry) { operation(GTK_WINDOW(entry.window)); });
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

// ---- The application menu ----

struct PlatformItem {
  const char* label;
  const char* accelerator;  // GTK's form; null: none
};

// What Linux desktops give the predefined items; none for the items that
// only macOS has.
std::optional<PlatformItem> platform_item(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::about: return PlatformItem{"About", nullptr};
    case PredefinedItem::quit: return PlatformItem{"Quit", "<Primary>q"};
    case PredefinedItem::close_window: return PlatformItem{"Close Window", "<Primary>w"};
    case PredefinedItem::undo: return PlatformItem{"Undo", "<Primary>z"};
    case PredefinedItem::redo: return PlatformItem{"Redo", "<Primary><Shift>z"};
    case PredefinedItem::cut: return PlatformItem{"Cut", "<Primary>x"};
    case PredefinedItem::copy: return PlatformItem{"Copy", "<Primary>c"};
    case PredefinedItem::paste: return PlatformItem{"Paste", "<Primary>v"};
    case PredefinedItem::select_all: return PlatformItem{"Select All", "<Primary>a"};
    case PredefinedItem::full_screen: return PlatformItem{"Toggle Full Screen", "F11"};
    case PredefinedItem::minimize: return PlatformItem{"Minimize", "<Primary>m"};
    case PredefinedItem::separator:
    case PredefinedItem::services:
    case PredefinedItem::hide:
    case PredefinedItem::hide_others:
    case PredefinedItem::show_all:
      return std::nullopt;
  }
  return std::nullopt;
}

// "CmdOrCtrl+Shift+R" in GTK's form ("<Primary><Shift>r"); none when a part
// is not understood.
std::optional<std::string> gtk_accelerator(const std::string& text) {
  std::string result;
  std::string_view rest = text;
  while (true) {
    const auto plus = rest.find('+', 1);
    const std::string_view part = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::nullopt;
      if (part.size() == 1) {
        result += static_cast<char>(g_ascii_tolower(part.front()));
      } else {
        result += part;
      }
      return result;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" ||
        part == "Control" || part == "Cmd" || part == "Command") {
      result += "<Primary>";
    } else if (part == "Shift") {
      result += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      result += "<Alt>";
    } else if (part == "Super") {
      result += "<Super>";
    } else {
      return std::nullopt;
    }
    rest.remove_prefix(plus + 1);
  }
}

struct ItemAction {
  GtkShell* shell;
  MenuItem item;
};

void run_predefined(GtkShell& shell, PredefinedItem item) {
  if (item == PredefinedItem::quit) {
    if (shell.loop) g_main_loop_quit(shell.loop);
    return;
  }
  WindowEntry* host = shell.menu_host;
  if (!host) return;
  GtkWindow* window = GTK_WINDOW(host->window);
  WebKitWebView* view = WEBKIT_WEB_VIEW(host->view);
  switch (item) {
    case PredefinedItem::about:
      gtk_show_about_dialog(window, "program-name", shell.name.c_str(), "version",
                            shell.version.c_str(), "logo-icon-name", shell.identifier.c_str(),
                            nullptr);
      break;
    case PredefinedItem::close_window: close_later(shell, host->label); break;
    case PredefinedItem::undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
    case PredefinedItem::redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
    case PredefinedItem::cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedItem::copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedItem::paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedItem::select_all:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedItem::full_screen: {
      GdkWindow* surface = gtk_widget_get_window(host->window);
      if (surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      break;
    }
    case PredefinedItem::minimize: gtk_window_iconify(window); break;
    default: break;
  }
}

void menu_item_activated(GtkMenuItem*, gpointer data) {
  auto& action = *static_cast<ItemAction*>(data);
  GtkShell& shell = *action.shell;
  if (action.item.kind == MenuItemKind::predefined) {
    run_predefined(shell, action.item.predefined);
  } else if (shell.menu_handler) {
    // A copy: the handler may install another menu, freeing this one.
    const MenuHandler handler = shell.menu_handler;
    handler(action.item.id);
  }
}

Result<GtkWidget*> build_menu_item(GtkShell& shell, const MenuItem& item,
                                   GtkAccelGroup* accelerators) {
  std::string label = item.label;
  std::optional<std::string> accelerator;
  if (!item.accelerator.empty()) {
    accelerator = gtk_accelerator(item.accelerator);
    if (!accelerator) {
      return Error{"the accelerator `" + item.accelerator + "` of the menu item `" + item.id +
                   "` is not understood"};
    }
  }
  if (item.kind == MenuItemKind::predefined) {
    const std::optional<PlatformItem> platform = platform_item(item.predefined);
    if (label.empty()) label = platform->label;
    if (!accelerator && platform->accelerator) accelerator = platform->accelerator;
  }
  GtkWidget* widget = nullptr;
  if (item.kind == MenuItemKind::check) {
    widget = gtk_check_menu_item_new_with_label(label.c_str());
    // Set before the handler is connected: setting it activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
  } else {
    widget = gtk_menu_item_new_with_label(label.c_str());
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  if (accelerator) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(accelerator->c_str(), &key, &modifiers);
    if (key == 0) {
      g_object_ref_sink(widget);
      g_object_unref(widget);
      return Error{"the accelerator `" + item.accelerator + "` is not understood"};
    }
    gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers,
                               GTK_ACCEL_VISIBLE);
  }
  g_signal_connect_data(widget, "activate", G_CALLBACK(menu_item_activated),
                        new ItemAction{&shell, item},
                        [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
                        GConnectFlags{});
  return widget;
}

// Destroys the installed menu, which no window shows any longer.
void release_menu(GtkShell& shell) {
  if (!shell.menu_bar) return;
  gtk_widget_destroy(shell.menu_bar);
  g_object_unref(shell.menu_bar);
  g_object_unref(shell.menu_accelerators);
  shell.menu_bar = nullptr;
  shell.menu_accelerators = nullptr;
  shell.menu_handler = nullptr;
}

Status install_menu_on_main(GtkShell& shell, const MenuBar& menu, MenuHandler handler) {
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  g_object_ref_sink(bar);
  auto discard = [&] {
    g_object_unref(bar);
    g_object_unref(accelerators);
  };
  for (const Submenu& submenu : menu.submenus) {
    GtkWidget* menu_widget = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu_widget), accelerators);
    bool separator_pending = false;
    bool any = false;
    for (const MenuItem& item : submenu.items) {
      if (item.kind == MenuItemKind::predefined) {
        if (item.predefined == PredefinedItem::separator) {
          separator_pending = any;
          continue;
        }
        if (!platform_item(item.predefined)) continue;
      }
      Result<GtkWidget*> widget = build_menu_item(shell, item, accelerators);
      if (!widget) {
        g_object_ref_sink(menu_widget);
        g_object_unref(menu_widget);
        discard();
        return Error{widget.error().message};
      }
      if (separator_pending) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), gtk_separator_menu_item_new());
        separator_pending = false;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), *widget);
      any = true;
    }
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.label.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu_widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }

  WindowEntry* host = shell.menu_host;
  if (host) detach_menu(shell, *host);
  release_menu(shell);
  shell.menu_bar = bar;
  shell.menu_accelerators = accelerators;
  shell.menu_handler = std::move(handler);
  if (host) {
    attach_menu(shell, *host);
  } else {
    for (auto& [label, entry] : shell.windows) attach_menu(shell, *entry);
  }
  return ok_status();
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
  shell->name = name;
  shell->identifier = identifier;
  shell->version = std::string(context.version);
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
      .is_maximized = [shell](const std::string& label) -> Result<bool> {
        bool maximized = false;
        Status found = with_window(*shell, label, [&](GtkWindow* window) {
          maximized = gtk_window_is_maximized(window);
        });
        if (!found) return Error{found.error().message};
        return maximized;
      },
      .set_maximized = [shell](const std::string& label, bool maximized,
                               std::function<void(Status)> done) {
        bool asked = false;
        Status found = with_entry(*shell, label, [&](WindowEntry& entry) {
          asked = true;
          set_maximized_on_main(entry, maximized, std::move(done));
        });
        if (!asked) post_to_main([done = std::move(done), found] { done(found); });
      },
      .minimize_window = [shell](const std::string& label) {
        return with_window(*shell, label, [](GtkWindow* window) { gtk_window_iconify(window); });
      },
      .close_window = [shell](const std::string& label) {
        return with_window(*shell, label,
                           [&](GtkWindow*) { close_later(*shell, label); });
      },
      .evaluate_script = [shell](const std::string& label, const std::string& script) {
        return with_entry(*shell, label,
                          [&](WindowEntry& entry) { evaluate_in_page(entry, script); });
      },
      .emit_event = [shell](const std::string& event, const std::string& payload) {
        const std::string script = event_script(event, payload);
        on_main_thread(*shell, [&] {
          for (auto& [label, entry] : shell->windows) evaluate_in_page(*entry, script);
        });
      },
      .install_menu = [shell](const MenuBar& menu, MenuHandler handler) -> Status {
        Status result = ok_status();
        const bool ran = on_main_thread(*shell, [&] {
          result = install_menu_on_main(*shell, menu, std::move(handler));
        });
        return ran ? result : kShellStopped;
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
      .reload_page = [shell](const std::string& label, const std::string& instead) -> Status {
        if (!instead.empty() && !is_web_address(instead)) return not_web_address(instead);
        return with_entry(*shell, label, [&](WindowEntry& entry) { reload_on_main(entry, instead); });
      },
      .show_message = [shell](const std::string& label, const std::string& text) {
        return with_entry(*shell, label, [&](WindowEntry& entry) {
          webkit_web_view_load_html(WEBKIT_WEB_VIEW(entry.view), message_page_html(text).c_str(),
                                    nullptr);
        });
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

  // Each window ends the process behind its page as it is destroyed.
  std::vector<GtkWidget*> windows;
  for (auto& [label, entry] : shell.windows) windows.push_back(entry->window);
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
  release_menu(shell);
  g_main_loop_unref(shell.loop);
  shell.loop = nullptr;
}

}  // namespace quorvex::desktop
