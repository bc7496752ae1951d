// The page object, the command bridge and the application menu in real
// windows of this process, on an Xvfb display with a window manager: the
// dashboard (served on the local server's port, 4310, which run_isolated.sh
// makes this test's own) calls every command and gets its answers; links and
// popups go where the preload script sends them; outside top-level pages go
// to the browser before the window requests them, also when a local page
// redirects to them, while the page lives on and outside frames load in
// place; remote pages, data pages and frames cannot call; the menu's
// accelerators run their items and the editing keys work in a text field;
// the page's close command ends the event loop. The test waits on what the
// pages and the window report, never on the clock.

#include <glib.h>
#include <stdlib.h>

#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_instances.h"
#include "common/process.h"
#include "desktop/bundle.h"
#include "desktop/commands.h"
#include "desktop/menu.h"
#include "desktop/preload.h"
#include "desktop/sales_monitor.h"
#include "desktop/setup.h"
#include "desktop/shell_gtk.h"
#include "desktop/windows.h"
#include "tests/desktop/support/page_server.h"
#include "tests/desktop/support/recording_alerts.h"
#include "tests/desktop/support/x_screen.h"
#include "tests/support/waiting.h"

namespace quorvex::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorvex::testing::wait_until;

// The value reported as "?r=<JSON>" in a request line; null when absent.
json reported(const std::optional<std::string>& line) {
  if (!line) return nullptr;
  const auto start = line->find("?r=");
  if (start == std::string::npos) return nullptr;
  char* text = g_uri_unescape_string(line->c_str() + start + 3, nullptr);
  json value = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  return value;
}

void send_keys(const std::string& keys) {
  (void)run_for_output("xdotool", {"key", "--clearmodifiers", "--delay", "60", keys});
}

constexpr char kSettle[] = R"js(
const settle = (promise) => Promise.resolve(promise).then(
  (value) => ({ value }), (error) => ({ error: String(error) }));
const report = (address, value) => fetch(address + '?r=' + encodeURIComponent(JSON.stringify(value)),
                                         { mode: 'no-cors' });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
)js";

std::string dashboard_page() {
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>Dashboard</title></head>
<body>
<a id="ext" href="https://outside.example/listing">outside</a>
<a id="auth" href=" /auth/amazon-ads/?x=1 ">sign in</a>
<a id="hash" href="#top">top</a>
<a id="local" href="/second" target="_blank">second</a>
<script>)") + kSettle + R"js(
window.runSuite = async () => {
  const q = window.quorvexDesktop;
  const r = {};
  r.platform = q.platform;
  r.handlerHidden = !(window.webkit && window.webkit.messageHandlers &&
                      window.webkit.messageHandlers.quorvexCommand);
  const changes = [];
  const remove = q.onMaximizeChange((value) => changes.push(value));
  q.onMaximizeChange(42);
  r.before = await settle(q.isMaximized());
  r.maximize = await settle(q.maximize());
  r.during = await settle(q.isMaximized());
  r.restore = await settle(q.maximize());
  // The window's events come before the command's answer; wait for them
  // should they be late all the same.
  for (let waited = 0; changes.length < 4 && waited < 5000; waited += 50) await pause(50);
  remove();
  r.changes = changes;
  r.open = await settle(q.openExternal('https://outside.example/a'));
  r.sales = await settle(q.triggerSalesCheck());
  r.test = await settle(q.testSaleNotification());
  r.wake = await settle(q.wakeScanner());
  r.unknown = await settle(window.__QUORVEX_INTERNALS__.invoke('no_such_command', {}));
  r.badArguments = await settle(window.__QUORVEX_INTERNALS__.invoke('desktop_open_external', {}));
  r.badUrl = await settle(window.__QUORVEX_INTERNALS__.invoke('desktop_open_external', { url: 'ftp://x' }));
  document.getElementById('ext').click();
  document.getElementById('auth').click();
  document.getElementById('hash').click();
  const popup = window.open('https://outside.example/pop');
  r.popup = popup ? { closed: popup.closed } : null;
  r.localPopup = window.open('/local-pop');
  // A command's round trip: the calls above have reached the desktop.
  await settle(q.isMaximized());
  r.address = window.location.href;
  await report('/report', r);
  document.getElementById('local').click();
};
fetch('/dashboard-ready');
</script></body></html>)js";
}

constexpr char kFieldsPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<input id="a" value=""> <input id="b" value="">
<script>
// Reports whether the field has the focus, in a window that has it.
window.focusField = (id) => {
  document.getElementById(id).focus();
  return fetch('/focused-' + (window.focusReports = (window.focusReports || 0) + 1) +
               '?r=' + encodeURIComponent(JSON.stringify(document.hasFocus() &&
                 document.activeElement && document.activeElement.id === id)));
};
// Each key released, so that the test knows what a key did has been done.
document.addEventListener('keyup', (event) =>
  fetch('/keyup?key=' + encodeURIComponent(event.key.toLowerCase())), true);
fetch('/fields-ready');
window.fields = (step) => fetch('/fields?step=' + step + '&a=' +
  encodeURIComponent(document.getElementById('a').value) + '&b=' +
  encodeURIComponent(document.getElementById('b').value));
</script></body></html>)";

// Tries every way out of a frame and reports what happened.
std::string frame_probe(const std::string& report_address) {
  return std::string(R"(<!doctype html><html><body><script>)") + kSettle + R"js(
const tries = {};
try { tries.parentObject = typeof parent.quorvexDesktop; } catch (e) { tries.parentObject = 'blocked'; }
try {
  parent.dispatchEvent(new CustomEvent('quorvex-shell:invoke',
    { detail: JSON.stringify({ id: 1, command: 'window_close', args: '{}' }) }));
  tries.parentEvent = 'sent';
} catch (e) { tries.parentEvent = 'blocked'; }
tries.ownObject = typeof window.quorvexDesktop;
tries.handler = typeof (window.webkit && window.webkit.messageHandlers &&
                        window.webkit.messageHandlers.quorvexCommand);
report(')js" + report_address + R"js(', tries);
</script></body></html>)js";
}

// A page that is not the local server's calls two commands and reports.
std::string refused_probe(const std::string& report_address) {
  return std::string(kSettle) + R"js(
Promise.all([settle(window.quorvexDesktop.isMaximized()), settle(window.quorvexDesktop.close())])
  .then((answers) => report(')js" + report_address + R"js(', answers));
)js";
}

// A page of the local server from which the table of top-level addresses
// runs: probe(row, address, viaPageObject) starts a request that
// `slow_origin` answers once the test lets it, sends the top-level page to
// `address` (itself, or through the page object's openExternal; nowhere for
// a null address), and reports where the page is once the request is
// answered, if the page is still there to hear it.
std::string guard_page(const std::string& slow_origin) {
  return R"(<!doctype html><html><body><script>
fetch('/guard-ready?' + location.search.slice(1));
window.probe = (row, address, viaPageObject) => {
  const reportAs = (value) => fetch('/answered-' + row + '?r=' + encodeURIComponent(JSON.stringify(value)));
  fetch(')" + slow_origin + R"(/slow?row=' + row, { mode: 'no-cors' })
    .then(() => reportAs(location.href), (error) => reportAs(String(error)));
  if (address === null) return;
  setTimeout(() => {
    if (viaPageObject) window.quorvexDesktop.openExternal(address); else location.href = address;
  }, 100);
};
</script></body></html>)";
}

TEST(PageBridge, PagesCallTheDesktopThroughThePageObjectAndTheMenu) {
  const std::string log = std::filesystem::temp_directory_path() / "quorvex-bridge-xvfb.log";
  Result<testing::Xvfb> xvfb = testing::start_xvfb(log);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  ASSERT_EQ(setenv("DISPLAY", xvfb->display_name.c_str(), 1), 0);
  SpawnRequest openbox;
  openbox.program = "openbox";
  Result<ChildProcess> window_manager = spawn_process(openbox);
  ASSERT_TRUE(window_manager.ok()) << window_manager.error().message;
  struct Reap {
    ChildProcess& child;
    ~Reap() { kill_and_reap(child); }
  } reap_window_manager{*window_manager};
  ASSERT_TRUE(wait_until(
      [] {
        auto out = run_for_output("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
        return out && out->find("window id") != std::string::npos;
      },
      20s, testing::kScreenPoll));

  testing::PageServer local(4310);
  ASSERT_TRUE(local.listening()) << "port 4310 is taken: run through run_isolated.sh";
  testing::PageServer outside;
  // An outside site that the main window must never reach on its own.
  testing::PageServer unvisited;
  unvisited.page("/listing", "<!doctype html><html><body>unvisited</body></html>");
  // The guard page's pending request of a table row is answered once the
  // test lets that row go, after the row's navigation has been decided.
  std::mutex slow_mutex;
  std::condition_variable slow_let_go;
  std::set<std::string> rows_let_go;
  auto let_go = [&](const std::string& row) {
    {
      std::lock_guard lock(slow_mutex);
      rows_let_go.insert(row);
    }
    slow_let_go.notify_all();
  };
  quorvex::testing::LoopbackHttpServer slow([&](const quorvex::testing::LoopbackRequest& request) {
    const std::string row = request.target.substr(request.target.find("row=") + 4);
    std::unique_lock lock(slow_mutex);
    slow_let_go.wait_for(lock, 30s, [&] { return rows_let_go.contains(row); });
    return quorvex::testing::LoopbackReply{
        200, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}, "late"};
  });
  local.page("/guard", guard_page(slow.origin()));
  local.page("/", dashboard_page());
  local.page("/second", kFieldsPage);
  // Local addresses that redirect: to an outside name that does not
  // resolve, to a reachable outside site, and to another local page.
  const std::string listing = unvisited.origin() + "/listing?asin=B0TEST0001";
  local.redirect("/to-unreachable", "https://unreachable.invalid/connect?state=1");
  local.redirect("/to-outside", listing + "&by=redirect");
  local.redirect("/to-local", "http://localhost:4310/guard?row=redirected");
  // The probe frame is another origin (localhost, not 127.0.0.1) of the
  // local server, so the main window's guard lets it load.
  // Beside it, an outside page in a frame, which loads in place.
  local.page("/frames",
             "<!doctype html><html><body><iframe src=\"http://localhost:4310/frame.html\">"
             "</iframe><iframe src=\"" + outside.origin() + "/framed.html\"></iframe>"
             "</body></html>");
  outside.page("/framed.html", "<!doctype html><html><body>framed</body></html>");
  local.page("/frame.html", frame_probe("/frame-report"));
  local.page("/api/platforms/desktop/sales-status", R"({"todayUnits":2,"totalUnits":9})",
             "application/json");
  outside.page("/remote.html", "<!doctype html><html><body><script>" +
                                   refused_probe("/remote-report") + "</script></body></html>");

  Result<std::shared_ptr<GtkShell>> built = build_gtk_shell(create_shell_context());
  ASSERT_TRUE(built.ok()) << built.error().message;
  Shell shell = gtk_shell_functions(*built);
  std::mutex mutex;
  std::vector<std::string> opened;
  shell.open_url = [&](const std::string& url) -> Status {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return ok_status();
  };
  // What the main window's navigation handler was asked, and its answer.
  struct Decision {
    NavigationRequest request;
    bool proceeds;
  };
  std::vector<Decision> decisions;
  shell.create_window = [&, create = shell.create_window](const WindowConfig& config) {
    WindowConfig watched = config;
    if (config.label == kMainWindowLabel) {
      watched.on_navigation = [&, guard = config.on_navigation](const NavigationRequest& request) {
        const bool proceeds = guard(request);
        std::lock_guard lock(mutex);
        decisions.push_back({request, proceeds});
        return proceeds;
      };
    }
    return create(watched);
  };

  std::shared_ptr<Runtime> runtime = start_runtime(2);
  SharedState state = make_shared_state();
  AppHandle app = make_app(shell, runtime_executor(*runtime),
                           Console{[](std::string_view) {}, [](std::string_view) {}}, state);
  auto alert_log = std::make_shared<testing::Recorder>();
  testing::manage_sales_parts(app, local.origin(), alert_log);
  std::atomic<int> scanner_passes{0};
  manage(app->managed, std::make_shared<ScannerWake>(ScannerWake{
                           .pump_once = [&scanner_passes](AppHandle) -> asio::awaitable<void> {
                             ++scanner_passes;
                             co_return;
                           }}));

  auto screen = testing::open_x_screen(xvfb->display_name);
  ASSERT_NE(screen, nullptr);

  Status menu = Error{"not built"};
  bool exit_ran = false;
  std::vector<std::string> failures;
  std::thread driver;
  run_gtk_event_loop(
      **built,
      [&] {
        menu = build_application_menu(app, true);
        (void)create_scanner_worker_window(app);
        driver = std::thread([&] {
          auto fail = [&](const std::string& what) { failures.push_back(what); };
          if (Result<Window> main = create_main_window(app); !main) {
            fail(main.error().message);
            raise(SIGTERM);
            return;
          }
          auto script = [&](const std::string& label, const std::string& text) {
            if (Status ran = shell.evaluate_script(label, text); !ran) {
              fail("script in " + label + ": " + ran.error().message);
            }
          };
          const bool shown = wait_until(
              [&] {
                return testing::find_viewable_window(*screen, kBundleIdentifier, "Quorvex - ")
                    .has_value();
              },
              30s, testing::kScreenPoll);
          if (!shown || !local.wait_for("GET /dashboard-ready", 30s, true)) {
            std::string seen;
            for (const std::string& line : local.requests()) seen += line + "\n";
            fail(std::string(shown ? "" : "the main window never showed; ") +
                 "requests to the local server:\n" + seen);
            raise(SIGTERM);
            return;
          }

          // The dashboard's own calls, clicks and popups.
          script("main", "window.runSuite()");
          const json suite = reported(local.wait_for("GET /report?", 60s));
          if (suite.is_null()) fail("the dashboard never reported");
          const json refused = {{"error", std::string(kCommandsRefused)}};
          const json expected = {
              {"platform", "linux"},
              {"handlerHidden", true},
              {"before", {{"value", false}}},
              {"maximize", {{"value", true}}},
              {"during", {{"value", true}}},
              {"restore", {{"value", false}}},
              // Each change comes as the DOM event and as the shell event.
              {"changes", {true, true, false, false}},
              {"open", {{"value", nullptr}}},
              {"sales",
               {{"value",
                 {{"initialized", true}, {"totalUnits", 9}, {"todayUnits", 2},
                  {"totalCancelled", 0}, {"todayCancelled", 0}, {"totalReturned", 0},
                  {"todayReturned", 0}, {"todayRoyalties", 0.0},
                  {"latestSaleObservedAt", ""}, {"latestCancelObservedAt", ""},
                  {"latestReturnObservedAt", ""}}}}},
              {"test", {{"value", true}}},
              {"wake", {{"value", true}}},
              {"unknown", {{"error", "unknown command `no_such_command`"}}},
              {"badArguments",
               {{"error",
                 "invalid arguments for command `desktop_open_external`: missing field `url` at "
                 "line 1 column 2"}}},
              {"badUrl", {{"error", "Only http/https URLs are allowed"}}},
              {"popup", {{"closed", false}}},
              {"localPopup", nullptr},
              {"address", "http://127.0.0.1:4310/#top"},
          };
          if (suite != expected) fail("dashboard report:\n" + suite.dump(1) + "\nexpected:\n" + expected.dump(1));
          if (scanner_passes != 1) fail("scanner passes: " + std::to_string(scanner_passes));

          // The local link with target _blank opened in place.
          if (!local.wait_for("GET /fields-ready", 20s)) fail("the local _blank link did not load");

          // The menu's accelerators and the editing keys, from the keyboard.
          // The keys go to the focused field of the focused window: ask for
          // both until the field has it.
          int focus_reports = 0;  // the fields page's own count
          auto focus_field = [&](const std::string& id) {
            script("main", "window.focusField('" + id + "')");
            return reported(local.wait_for("GET /focused-" + std::to_string(++focus_reports) + "?",
                                           10s)) == true;
          };
          const bool focused = wait_until(
              [&] {
                (void)shell.focus_window("main");
                return focus_field("a");
              },
              20s, testing::kScreenPoll);
          if (!focused) fail("the text field never got the keyboard focus");
          // Sends the keys and waits until the page has seen the last one
          // released: what they do has been done by then.
          auto press = [&](const std::string& keys) {
            const std::string released = "GET /keyup?key=" + keys.substr(keys.rfind('+') + 1);
            const std::size_t before = local.count(released);
            send_keys(keys);
            if (!wait_until([&] { return local.count(released) > before; }, 10s, testing::kScreenPoll)) {
              fail("the page never saw " + keys);
            }
          };
          // The menu's editing items reach the page at once, past typed keys
          // it has not taken yet: the text is typed before they are used.
          const std::size_t typed_before = local.count("GET /keyup?key=2");
          (void)run_for_output("xdotool", {"type", "--delay", "40", "Tee 42"});
          if (!wait_until([&] { return local.count("GET /keyup?key=2") > typed_before; },
                          quorvex::testing::kEventCeiling, testing::kScreenPoll)) {
            fail("the page never saw the text typed");
          }
          press("ctrl+a");
          press("ctrl+x");
          if (!focus_field("b")) fail("the second field never got the focus");
          press("ctrl+v");
          script("main", "window.fields('pasted')");
          press("ctrl+z");
          script("main", "window.fields('undone')");
          press("ctrl+shift+z");
          script("main", "window.fields('redone')");
          press("ctrl+a");
          press("ctrl+c");
          if (!focus_field("a")) fail("the first field never got the focus back");
          press("ctrl+v");
          script("main", "window.fields('copied')");
          for (const std::string step :
               {"pasted&a=&b=Tee%2042", "undone&a=&b=", "redone&a=&b=Tee%2042",
                "copied&a=Tee%2042&b=Tee%2042"}) {
            const std::string want = "GET /fields?step=" + step;
            const auto line = local.wait_for(want.substr(0, want.find('&')), 10s);
            if (!line || *line != want) {
              fail("editing: wanted " + want + ", saw " + line.value_or("nothing"));
            }
          }
          const std::size_t polls = local.count("GET /api/platforms/desktop/sales-status");
          send_keys("ctrl+shift+r");
          if (!wait_until([&] {
                return local.count("GET /api/platforms/desktop/sales-status") == polls + 1;
              }, 10s, testing::kScreenPoll)) {
            fail("Ctrl+Shift+R did not check the sales");
          }
          send_keys("ctrl+r");
          if (!wait_until([&] { return local.count("GET /fields-ready") == 2; }, 10s, testing::kScreenPoll)) {
            fail("Ctrl+R did not reload the dashboard");
          }

          // Frames cannot reach the page object or the bridge.
          script("main", "window.location.href = '/frames'");
          const json frame = reported(local.wait_for("GET /frame-report?", 20s));
          const json frame_expected = {{"parentObject", "blocked"},
                                       {"parentEvent", "blocked"},
                                       {"ownObject", "undefined"},
                                       {"handler", "undefined"}};
          if (frame != frame_expected) fail("frame report: " + frame.dump());
          if (!outside.wait_for("GET /framed.html", 20s)) fail("the outside frame did not load");

          // Top-level addresses: outside ones go to the browser before any
          // request leaves, whether or not they could be reached, and the
          // page stays with its pending request; the others load in place.
          // Who sends the top-level page away: the page itself, the page
          // object's openExternal (which refuses what is not written as
          // http or https, then navigates), or the native side, which the
          // page cannot stop.
          enum class By { page, page_object, shell };
          struct Row {
            std::string address;
            By by;
            std::string opened;  // what the browser gets; empty: nothing
            std::string shows;  // the page afterwards; empty: the guard page
            // The page's pending request is still answered.
            bool pending_answered;
          };
          const Row rows[] = {
              {"https://unreachable.invalid/a?b#c", By::page, "https://unreachable.invalid/a?b#c", "", true},
              {"http://127.0.0.1/x", By::page, "http://127.0.0.1/x", "", true},  // nothing listens on port 80
              {"https://127.0.0.1:4310/", By::page, "https://127.0.0.1:4310/", "", true},  // TLS to plain HTTP
              {listing, By::page, listing, "", true},
              {"HTTPS://unreachable.invalid/b", By::page_object, "https://unreachable.invalid/b", "", true},
              // Refused before its request too, though the web view has
              // already stopped the page's requests.
              {listing + "&by=shell", By::shell, listing + "&by=shell", "", false},
              {"https://127.0.0.1:4310/by-shell", By::shell, "https://127.0.0.1:4310/by-shell", "", false},
              // A local address that redirects: its outside target is
              // refused before its request as well. The web view stopped
              // the page's requests when it let the local address load,
              // before anyone could know where that leads.
              {local.origin() + "/to-unreachable", By::page, "https://unreachable.invalid/connect?state=1", "",
               false},
              {local.origin() + "/to-outside", By::page, listing + "&by=redirect", "", false},
              {local.origin() + "/to-local", By::page, "", "http://localhost:4310/guard?row=redirected", false},
              // Not http or https: it stays the window's, which keeps its page
              // when the web view cannot show it.
              {"ftp://files.example/shirt.png", By::page_object, "", "", false},
              // A data page stays in the window's hands; WebKit itself
              // refuses to open one at the top level for a page.
              {"data:text/html,<p>data</p>", By::page, "", "", false},
              {"http://localhost:4310/guard?row=next", By::page, "", "http://localhost:4310/guard?row=next",
               false},
          };
          std::vector<std::string> table_opened;
          for (std::size_t index = 0; index < std::size(rows); ++index) {
            const Row& row = rows[index];
            const std::string number = std::to_string(index);
            const std::string guard = local.origin() + "/guard?row=" + number;
            std::size_t opened_before, decided_before;
            {
              std::lock_guard lock(mutex);
              opened_before = opened.size();
              decided_before = decisions.size();
            }
            auto since = [&](const auto& all, std::size_t before) {
              std::lock_guard lock(mutex);
              return std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
            };
            if (Status loaded = shell.load_url("main", guard); !loaded) {
              fail("loading the guard page: " + loaded.error().message);
            }
            if (!local.wait_for("GET /guard-ready?row=" + number, 20s, true)) {
              fail("the guard page never loaded for " + row.address);
              let_go(number);
              continue;
            }
            if (row.by == By::shell) {
              script("main", "window.probe(" + number + ", null)");
              if (!wait_until([&] {
                    const std::vector<std::string> lines = slow.request_lines();
                    return std::ranges::find(lines, "GET /slow?row=" + number) != lines.end();
                  }, 20s, testing::kScreenPoll)) {
                fail(row.address + ": the page's request never left");
              }
              if (Status loaded = shell.load_url("main", row.address); !loaded) {
                fail(row.address + ": " + loaded.error().message);
              }
            } else {
              script("main", "window.probe(" + number + ", " + json(row.address).dump() + ", " +
                                 (row.by == By::page_object ? "true" : "false") + ")");
            }
            // The navigation is over once the browser has its address, the
            // page it leads to is ready, or the window has been asked about
            // its answer or its failure, the last it hears of a load that
            // WebKit ends on its own. Only then is the page's request
            // answered.
            const bool over = wait_until(
                [&] {
                  if (!row.opened.empty()) return !since(opened, opened_before).empty();
                  if (!row.shows.empty()) {
                    return local.count("GET /guard-ready?" + row.shows.substr(row.shows.find('?') + 1)) > 0;
                  }
                  return std::ranges::any_of(since(decisions, decided_before), [&](const Decision& decision) {
                    return decision.request.stage != NavigationStage::request &&
                           decision.request.url == row.address;
                  });
                },
                20s, testing::kScreenPoll);
            if (!over) fail(row.address + ": the navigation never ended");
            let_go(number);
            if (row.pending_answered) {
              const json answered = reported(local.wait_for("GET /answered-" + number + "?", 20s));
              if (answered != guard) {
                fail(row.address + ": the page's pending request was answered at " + answered.dump());
              }
            } else {
              script("main", "fetch('http://127.0.0.1:4310/where-" + number +
                                 "?r=' + encodeURIComponent(JSON.stringify(location.href)), "
                                 "{ mode: 'no-cors' })");
              if (const json where = reported(local.wait_for("GET /where-" + number + "?", 20s));
                  where != (row.shows.empty() ? guard : row.shows)) {
                fail(row.address + ": the window shows " + where.dump());
              }
            }
            // No failure of the row let WebKit's error page replace the page.
            for (const Decision& decision : since(decisions, decided_before)) {
              if (decision.request.stage == NavigationStage::top_level_failure && decision.proceeds) {
                fail(row.address + ": the error page of " + decision.request.url + " was let in");
              }
            }
            const std::vector<std::string> handed = since(opened, opened_before);
            const std::vector<std::string> want =
                row.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.opened};
            if (handed != want) {
              std::string seen;
              for (const std::string& url : handed) seen += url + "\n";
              fail(row.address + ": the browser got:\n" + seen);
            }
            table_opened.insert(table_opened.end(), handed.begin(), handed.end());
          }
          // WebKit opens a connection ahead of a load that the native side
          // starts, before any decision; nothing is sent on it.
          for (const std::string& line : unvisited.requests()) {
            if (!line.empty()) fail("the window itself requested the outside site: " + line);
          }

          // Pages that are not the local server's are refused: the scanner
          // window's blank page, a remote page in it, and a data page.
          script("scanner-worker", refused_probe("http://127.0.0.1:4310/blank-report"));
          const json both_refused = {refused, refused};
          if (const json blank = reported(local.wait_for("GET /blank-report?", 20s));
              blank != both_refused) {
            fail("blank page report: " + blank.dump());
          }
          script("scanner-worker", "window.location.href = '" + outside.origin() + "/remote.html'");
          if (const json remote = reported(outside.wait_for("GET /remote-report?", 20s));
              remote != both_refused) {
            fail("remote page report: " + remote.dump());
          }
          WindowConfig data_window;
          data_window.label = "data-probe";
          data_window.url = "data:text/html,<script>" +
                            refused_probe("http://127.0.0.1:4310/data-report") + "</script>";
          data_window.title = "Data";
          data_window.inner_size = {300, 200};
          data_window.initialization_script = std::string(kPreloadScript);
          data_window.on_command = command_handler(app);
          if (Status created = shell.create_window(data_window); !created) {
            fail("data window: " + created.error().message);
          }
          if (const json data = reported(local.wait_for("GET /data-report?", 20s));
              data != both_refused) {
            fail("data page report: " + data.dump());
          }

          {
            const std::vector<std::string> alerts = alert_log->snapshot();
            std::lock_guard lock(mutex);
            std::vector<std::string> want_opened{
                "https://outside.example/a", "https://outside.example/listing",
                "http://127.0.0.1:4310/auth/amazon-ads/?x=1", "https://outside.example/pop"};
            want_opened.insert(want_opened.end(), table_opened.begin(), table_opened.end());
            if (opened != want_opened) {
              std::string seen;
              for (const std::string& url : opened) seen += url + "\n";
              fail("opened in the browser:\n" + seen);
            }
            // The sales check's poll set the badge first; the sales monitor's
            // later polls set it again.
            const std::vector<std::string> want_alerts{"attention", "badge 3"};
            if (alerts.size() < 4 ||
                alerts[1].find("Vintage Beaver Woodcut Hoodie") == std::string::npos ||
                std::vector<std::string>(alerts.begin() + 2, alerts.begin() + 4) != want_alerts ||
                std::count(alerts.begin(), alerts.end(), "attention") != 1) {
              std::string seen;
              for (const std::string& alert : alerts) seen += alert + "\n";
              fail("alerts:\n" + seen);
            }
          }

          // The page closes its window, which ends the program.
          script("main", "window.quorvexDesktop.close()");
        });
      },
      [&] { exit_ran = true; });
  driver.join();
  stop_runtime(*runtime);

  EXPECT_TRUE(menu.ok()) << menu.error().message;
  EXPECT_TRUE(exit_ran);
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace quorvex::desktop
