// The real quorvex-desktop on a display of its own: it brings up the real
// server and the stand-in script worker through its launcher, shows the main
// window on the dashboard, hands an outside link to the system browser while
// the window stays on its page, lets the dashboard's own forms post while an
// outside site's form stays refused, keeps its page through redirects out of
// the web, gets the dashboard back when the page's process is killed (and
// shows a notice, which Reload Dashboard clears, when that keeps happening),
// fetches the page of a scanner job queued at the worker and posts it back,
// and on SIGTERM ends leaving no child behind. Its Reload Dashboard (Ctrl+R)
// never sends a form again, also on an answer that came back from the
// history, and brings back a page that spins; neither its Quit nor closing
// its window leaves a page process running. A challenge page shows the
// scanner window, which comes back after the user closes it and after its
// page's process is killed. On a data folder that refuses writes it shows
// its start-up error in a window whose menu quits it.
//
// Run through run_isolated.sh, which gives the test private network and
// process namespaces, a /tmp of its own and a private D-Bus session. The test starts its own
// Xvfb, and registers a recording program as the handler of http and https
// in a temporary home, in place of the system browser.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "common/json_instances.h"
#include "common/process.h"
#include "desktop/bundle.h"
#include "desktop/http_client.h"
#include "desktop/windows.h"
#include "tests/desktop/support/page_server.h"
#include "tests/desktop/support/x_screen.h"
#include "tests/support/build_tree.h"
#include "tests/support/waiting.h"

namespace quorvex::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quorvex::testing::build_dir;
using quorvex::testing::kEventCeiling;
using quorvex::testing::source_dir;
using quorvex::testing::wait_until;

// The dashboard the stand-in worker serves. Most of it is one link to an
// outside address, in a colour the test looks for; along its foot, from the
// left, 200 pixels each: a form that posts to the dashboard's own server and
// is sent back to the dashboard, a form whose post is answered with a
// redirect to an outside address, links that the server redirects to a file
// and to a data address, and a frame of an outside site whose form posts to
// the server. The page reports its load (with its own id) and, as long as it
// lives, a heartbeat whose every beat waits for the answer to the one
// before, and each load of the outside frame.
constexpr char kOutsideAddress[] = "https://outside.example/listing?asin=B0TEST0001&ref=gui";
constexpr char kAfterPostAddress[] = "https://outside.example/after-post";
constexpr unsigned long kDashboardColour = 0x1f6feb;
constexpr int kFootCell = 200;
enum FootCell { kOwnForm, kFormToOutside, kFileRedirect, kDataRedirect, kOutsideFrame };
// A scanner job for a page that the stand-in worker itself serves (its echo
// route), so the job's fetch stays on the test's private loopback.
constexpr char kScannerJobAddress[] = "http://127.0.0.1:4311/catalog/listing?asin=B0TEST0001";

std::string escaped(const std::string& text) {
  char* raw = g_uri_escape_string(text.c_str(), nullptr, false);
  std::string result = raw;
  g_free(raw);
  return result;
}

std::string redirect_to(const std::string& address) { return "/__stand-in/redirect?to=" + escaped(address); }

// The head of a dashboard page: its style, with the foot's cells, and the
// script by which it reports its load and its heartbeats.
constexpr char kDashboardHead[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title>
<style>html, body { margin: 0; height: 100%; }
#outside { position: fixed; left: 0; top: 0; right: 0; bottom: 200px; background: #1f6feb; }
#foot { position: fixed; left: 0; right: 0; bottom: 0; height: 200px; display: flex; }
#foot > *, button, #foot a { flex: none; display: block; width: 200px; height: 200px;
  margin: 0; padding: 0; border: 0; }</style>
<script>
const page = Math.random().toString(36).slice(2);
fetch('/page-loaded?page=' + page + '&' + location.search.slice(1));
(async () => {
  for (let beat = 0; ; ++beat) {
    try { await fetch('/alive?page=' + page + '&beat=' + beat); } catch (_) {}
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
})();
</script>)";

std::string dashboard_page(const std::string& outside_frame) {
  return std::string(kDashboardHead) + R"(<script>
let frameLoads = 0;
window.frameLoaded = () => fetch('/frame-loaded?page=' + page + '&n=' + (++frameLoads));
</script></head>
<body><a id="outside" href=")" + kOutsideAddress + R"(">Listing</a>
<div id="foot">
<form method="post" action=")" + redirect_to("/?posted=1") + R"("><button>Save</button></form>
<form method="post" action=")" + redirect_to(kAfterPostAddress) + R"("><button>Connect</button></form>
<a href=")" + redirect_to("file:///etc/hostname") + R"(">File</a>
<a href=")" + redirect_to("data:text/html,<p>data</p>") + R"(">Data</a>
<iframe src=")" + outside_frame + R"html(/form.html" onload="frameLoaded()"></iframe>
</div></body></html>
)html";
}

// A dashboard whose foot holds a form that the worker answers itself (its
// echo of the post), not with a redirect, and a button that makes the page
// spin for ever once it has said so.
enum SpinFootCell { kAnsweredForm, kSpin };
constexpr char kAnsweredFormTarget[] = "/settings/save";
const std::string kSpinningDashboard = std::string(kDashboardHead) + R"(</head>
<body><div id="outside"></div>
<div id="foot">
<form method="post" action=")" + kAnsweredFormTarget + R"("><input type="hidden" name="amount" value="1"><button>Save</button></form>
<button onclick="fetch('/spinning?page=' + page); for (;;) {}">Spin</button>
</div></body></html>
)";

// A dashboard that starts to spin for ever shortly after it has loaded,
// once it has said so.
constexpr char kDashboardThatSpins[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title>
<script>setTimeout(() => { fetch('/spinning'); for (;;) {} }, 400);</script></head><body></body></html>
)";

// A dashboard whose foot holds a form for each way by which the answer of
// its post (answer.html, which the worker serves for the post) moves to a
// history item of its own without a load: it adds an item to the history,
// or it moves to a fragment of itself. The answer reports once it has.
enum PathToAnswer { kAnswersOwnItem, kAnswersFragment };
constexpr unsigned long kAnswerColour = 0x2f9e44;
const std::string kHistoryDashboard = std::string(kDashboardHead) + R"(</head>
<body><div id="outside"></div>
<div id="foot">
<form method="post" action="/pages/answer.html?path=own-item"><input type="hidden" name="amount" value="1"><button>Own item</button></form>
<form method="post" action="/pages/answer.html?path=fragment"><input type="hidden" name="amount" value="1"><button>Fragment</button></form>
</div></body></html>
)";
constexpr char kAnswerPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Saved</title>
<style>html, body { margin: 0; height: 100%; background: #2f9e44; }</style>
<script>
const path = new URLSearchParams(location.search).get('path');
addEventListener('load', async () => {
  await fetch('/answer-loaded?path=' + path);
  if (path === 'own-item') history.pushState(null, '', location.pathname + '?path=own-item&item=own');
  else location.hash = 'moved';
  fetch('/answer-moved?path=' + path);
});
</script></head><body></body></html>
)";

// A dashboard for the ways back and forward to the answer of a form's post
// (saved.html, which the worker serves for the post), each from a button
// along its foot (kReturnCell pixels each, from the left): posts of the form
// for each way, then buttons that go back one page, back two pages and
// forward one. On the ways "back-N" the answer goes on through N further
// pages (next.html), the last of which goes back N, to the answer; on the
// way "forward" through three, the last of which goes back to the
// dashboard, which then goes forward to the answer; on the way "hung" the
// answer spins for ever once it has said so. Each page reports each time it
// shows, and each move in the history before it asks for it; a page that is
// still shown a while after its move says so.
constexpr int kReturnCell = 120;
enum ReturnCell { kPostBack2, kPostBack3, kPostBack4, kPostBack5, kPostForward, kPostHung, kGoBack, kGoBackTwo, kGoForward };
const std::string kReturnsDashboard = std::string(kDashboardHead) + R"html(
<style>#outside { bottom: 120px; } #foot { height: 120px; } #foot > * { width: 120px; height: 120px; }</style>
<script>
async function move(way, by) {
  await fetch('/moving?way=' + way + '&by=' + by);
  history.go(by);
}
function post(way) {
  const form = document.forms[0];
  form.action = '/pages/saved.html?way=' + way;
  form.submit();
}
addEventListener('pageshow', async (event) => {
  await fetch('/dashboard-shown?restored=' + event.persisted);
  if (sessionStorage.getItem('then') !== 'forward') return;
  sessionStorage.removeItem('then');
  move('forward', 1);
});
</script></head>
<body><div id="outside"></div>
<form method="post"><input type="hidden" name="amount" value="1"></form>
<div id="foot">
<button onclick="post('back-2')"></button><button onclick="post('back-3')"></button>
<button onclick="post('back-4')"></button><button onclick="post('back-5')"></button>
<button onclick="post('forward')"></button><button onclick="post('hung')"></button>
<button onclick="move('button', -1)"></button><button onclick="move('button', -2)"></button>
<button onclick="move('button', 1)"></button>
</div></body></html>
)html";
// The answer acts only the first time it shows for its way: a window that
// sent the form again shows it once more, and stays there.
constexpr char kSavedPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Saved</title>
<style>html, body { margin: 0; height: 100%; background: #2f9e44; }</style>
<script>
const way = new URLSearchParams(location.search).get('way');
addEventListener('pageshow', async (event) => {
  await fetch('/saved-shown?way=' + way + '&restored=' + event.persisted);
  if (event.persisted || sessionStorage.getItem('acted-' + way)) return;
  sessionStorage.setItem('acted-' + way, '1');
  if (way === 'hung') {
    await fetch('/spinning?way=' + way);
    for (;;) {}
  }
  const further = way === 'forward' ? 3 : Number(way.slice('back-'.length));
  if (way === 'forward') sessionStorage.setItem('then', 'forward');
  const by = way === 'forward' ? -(further + 1) : -further;
  location.href = '/pages/next.html?way=' + way + '&left=' + further + '&by=' + by;
});
</script></head><body></body></html>
)html";
constexpr char kNextPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Next</title>
<style>html, body { margin: 0; height: 100%; background: #7048e8; }</style>
<script>
const query = new URLSearchParams(location.search);
const way = query.get('way'), left = Number(query.get('left')), by = Number(query.get('by'));
addEventListener('pageshow', async (event) => {
  if (event.persisted) return;
  // Once the load is over: a page that moves on while it loads takes the
  // place of its own history item.
  await fetch('/next-shown?way=' + way + '&left=' + left);
  if (left > 1) {
    location.href = '/pages/next.html?way=' + way + '&left=' + (left - 1) + '&by=' + by;
    return;
  }
  await fetch('/moving?way=' + way + '&by=' + by);
  history.go(by);
  setTimeout(() => fetch('/stayed?way=' + way), 3000);
});
</script></head><body></body></html>
)html";

// A marketplace challenge page as the scanner sees it (its phrase is in the
// title, which the window does not draw): all one colour that the test looks
// for, and all one button that posts the user's answer (to saved.html, on the
// way "back-3").
constexpr unsigned long kChallengeColour = 0xf08c00;
constexpr char kChallengePage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Robot Check</title>
<style>html, body, form, button { display: block; margin: 0; padding: 0; border: 0; width: 100%; height: 100%;
  background: #f08c00; }</style></head>
<body><form method="post" action="/pages/saved.html?way=back-3"><input type="hidden" name="answer" value="1">
<button></button></form></body></html>
)";

// The outside site's page in the dashboard's frame: under no-referrer, as
// any site may choose, its form posts to the server with "Origin: null".
const std::string kOutsideFormPage = std::string(R"(<!doctype html>
<html><head><meta charset="utf-8"><meta name="referrer" content="no-referrer">
<style>html, body, form { margin: 0; height: 100%; } button { display: block; width: 100%; height: 100%; }</style>
</head><body><form method="post" action="http://127.0.0.1:4310)") + redirect_to("/framed?from=outside") +
                                      R"("><button>Post</button></form></body></html>
)";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
  }
}

// The parent process id of `pid`, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Alive, and not a zombie waiting for its reaper.
bool is_running(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<ProcessInfo> descendants_of(pid_t ancestor) {
  std::vector<ProcessInfo> all = list_processes();
  std::set<pid_t> family{ancestor};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const ProcessInfo& process : all) {
      if (!family.contains(process.pid) && family.contains(parent_of(process.pid))) {
        family.insert(process.pid);
        grew = true;
      }
    }
  }
  std::vector<ProcessInfo> found;
  for (const ProcessInfo& process : all) {
    if (process.pid != ancestor && family.contains(process.pid)) found.push_back(process);
  }
  return found;
}

// What the dashboard's pages reported to the stand-in worker, read from its
// log of requests.
struct PageReports {
  std::vector<std::string> targets;  // "METHOD target", in order

  static PageReports read() {
    PageReports reports;
    auto answer = http_get("http://127.0.0.1:4311/__stand-in/requests", 5s);
    if (!answer.ok()) return reports;
    const nlohmann::json seen = nlohmann::json::parse(answer->body, nullptr, false);
    if (!seen.is_array()) return reports;
    for (const nlohmann::json& request : seen) {
      reports.targets.push_back(request.value("method", "") + " " + request.value("target", ""));
    }
    return reports;
  }
  // The ids of the dashboard's loads, in order, with what their address asked.
  std::vector<std::pair<std::string, std::string>> loads() const {
    std::vector<std::pair<std::string, std::string>> found;
    constexpr std::string_view kLoaded = "GET /page-loaded?page=";
    for (const std::string& target : targets) {
      if (!target.starts_with(kLoaded)) continue;
      const std::string rest = target.substr(kLoaded.size());
      const auto amp = rest.find('&');
      found.emplace_back(rest.substr(0, amp), amp == std::string::npos ? "" : rest.substr(amp + 1));
    }
    return found;
  }
  // How many heartbeats of page `page` were sent.
  int beats(const std::string& page) const {
    const std::string prefix = "GET /alive?page=" + page + "&";
    return static_cast<int>(std::count_if(targets.begin(), targets.end(),
                                          [&](const std::string& target) { return target.starts_with(prefix); }));
  }
  // How many requests begin with `prefix`.
  static std::ptrdiff_t count(std::string_view prefix) {
    const std::vector<std::string> seen = read().targets;
    return std::count_if(seen.begin(), seen.end(),
                         [&](const std::string& target) { return target.starts_with(prefix); });
  }
  bool has(std::string_view prefix) const {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& target) { return target.starts_with(prefix); });
  }
  bool mentions(std::string_view text) const {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& target) { return target.find(text) != std::string::npos; });
  }
};

// The desktop program started on a display of its own, in a temporary home
// whose handler of http and https is a recording program, with the
// stand-in worker as its Node.js runtime.
class DesktopOnADisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(desktop_program)) << desktop_program;
    ASSERT_TRUE(fs::exists(build_dir() / "bin" / "quorvex-server"));
    ASSERT_TRUE(fs::exists(stand_in_runtime)) << stand_in_runtime;
    char pattern[] = "/tmp/quorvex-gui-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp = pattern;
    write_text(app_folder() / "src/main.ts", "");
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);

    // The recording "browser": one line per address it is handed.
    write_text(temp / "record-url", "#!/bin/sh\nfor url in \"$@\"; do printf '%s\\n' \"$url\" >> '" +
                                        opened_log().string() + "'; done\n",
               true);
    write_text(home() / ".local/share/applications/recording-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" +
                   (temp / "record-url").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_text(home() / ".config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
               "x-scheme-handler/https=recording-browser.desktop\n");

    Result<testing::Xvfb> started = testing::start_xvfb((temp / "xvfb.log").string());
    ASSERT_TRUE(started.ok()) << started.error().message;
    xvfb.emplace(std::move(started).value());
    screen = testing::open_x_screen(xvfb->display_name);
    ASSERT_TRUE(screen) << xvfb->display_name;
  }

  void TearDown() override {
    // A test that stopped half-way ends the desktop as the user would, so
    // that it stops its children too, and the next test finds the ports free.
    if (desktop && kill(desktop->pid, SIGTERM) == 0) (void)wait_for_exit(*desktop, kEventCeiling);
    if (desktop) kill_and_reap(*desktop);
    screen.reset();
    if (!temp.empty()) fs::remove_all(temp);
  }

  fs::path home() const { return temp / "home"; }
  fs::path app_folder() const { return temp / "app"; }
  fs::path runtime_dir() const { return temp / "runtime"; }
  fs::path data_root() const { return temp / "data"; }
  fs::path opened_log() const { return temp / "opened.txt"; }
  fs::path out_log() const { return temp / "desktop.out"; }
  fs::path err_log() const { return temp / "desktop.err"; }

  // Starts the desktop with these variables besides its own, through
  // `wrapper` (a command that runs the rest of its line) when given.
  void start_desktop(std::vector<std::pair<std::string, std::string>> extra,
                     std::vector<std::string> wrapper = {}) {
    const int out_fd = open(out_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out_fd, 0);
    ASSERT_GE(err_fd, 0);
    std::vector<std::pair<std::string, std::string>> environment{
        {"DISPLAY", xvfb->display_name},
        {"HOME", home().string()},
        {"XDG_DATA_HOME", (home() / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home() / ".config").string()},
        {"XDG_CACHE_HOME", (home() / ".cache").string()},
        {"XDG_STATE_HOME", (home() / ".local/state").string()},
        {"XDG_RUNTIME_DIR", runtime_dir().string()},
        {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
        {"XDG_CONFIG_DIRS", "/etc/xdg"},
        {"QUORVEX_NODE_PATH", stand_in_runtime.string()},
        {"PLENK_DATA_DIR", data_root().string()},
        // The GUI libraries keep allocations for the life of the process;
        // leak checking of our own code is the unit tests'. The path is
        // quoted: the sanitizers split their options at blanks and colons.
        {"ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=0"},
        {"LSAN_OPTIONS", "suppressions='" + (source_dir() / "tests/desktop/support/lsan_gui.supp").string() + "'"},
    };
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::string program = desktop_program.string();
    std::vector<std::string> arguments;
    if (!wrapper.empty()) {
      program = wrapper.front();
      arguments.assign(wrapper.begin() + 1, wrapper.end());
      arguments.push_back(desktop_program.string());
    }
    Result<ChildProcess> started = spawn_process(SpawnRequest{
        .program = program,
        .arguments = arguments,
        .working_dir = app_folder(),
        .environment = environment,
        .stdin_fd = -1,
        .stdout_fd = out_fd,
        .stderr_fd = err_fd,
    });
    close(out_fd);
    close(err_fd);
    ASSERT_TRUE(started.ok()) << started.error().message;
    desktop = std::move(started).value();
  }

  std::string logs() const {
    return "--- desktop stdout\n" + read_file(out_log()) + "--- desktop stderr\n" + read_file(err_log());
  }

  // Starts the desktop on `dashboard` with the further pages `pages` (name
  // and text each) and returns its main window once it shows.
  std::optional<testing::TopLevel> open_dashboard(const std::string& dashboard,
                                                  const std::vector<std::pair<std::string, std::string>>& pages) {
    write_text(temp / "dashboard.html", dashboard);
    for (const auto& [name, text] : pages) write_text(temp / "pages" / name, text);
    start_desktop({{"QUORVEX_STAND_IN_DASHBOARD", (temp / "dashboard.html").string()},
                   {"QUORVEX_STAND_IN_PAGES", (temp / "pages").string()}});
    if (HasFatalFailure()) return std::nullopt;
    return wait_for_window("Quorvex - ");
  }

  std::optional<testing::TopLevel> wait_for_window(std::string_view title_prefix) {
    std::optional<testing::TopLevel> window;
    wait_until(
        [&] { return (window = testing::find_viewable_window(*screen, kBundleIdentifier, title_prefix)).has_value(); },
        kEventCeiling, testing::kScreenPoll);
    return window;
  }

  // Kills the web processes behind the desktop's pages, as the system does
  // when memory runs out (which process serves which window, WebKit does
  // not tell); returns how many.
  int kill_page_processes() {
    int killed = 0;
    for (const ProcessInfo& process : descendants_of(desktop->pid)) {
      if (process.command.find("WebKitWebProcess") == std::string::npos) continue;
      killed += kill(process.pid, SIGKILL) == 0;
    }
    return killed;
  }

  // Waits for the desktop to end and checks that it ended cleanly, once,
  // leaving none of `children` and no listener on the fixed ports.
  void expect_clean_end(const std::vector<ProcessInfo>& children) {
    std::optional<int> status = wait_for_exit(*desktop, kEventCeiling);
    ASSERT_TRUE(status.has_value()) << "the desktop did not end\n" << logs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << logs();
    desktop.reset();
    const std::string out = read_file(out_log());
    const std::string exit_line = "[Quorvex Desktop] Application exiting. Cleaning up child processes...\n";
    const auto first = out.find(exit_line);
    EXPECT_NE(first, std::string::npos) << logs();
    EXPECT_EQ(out.find(exit_line, first + 1), std::string::npos) << "exit line written twice";
    EXPECT_TRUE(wait_until(
        [&] {
          return std::none_of(children.begin(), children.end(),
                              [](const ProcessInfo& process) { return is_running(process.pid); });
        },
        kEventCeiling, testing::kScreenPoll))
        << "a child of the desktop outlived it: " << [&] {
             std::string running;
             for (const ProcessInfo& process : children) {
               if (is_running(process.pid)) running += process.command + "\n";
             }
             return running;
           }();
    EXPECT_TRUE(find_port_listeners(4310).empty());
    EXPECT_TRUE(find_port_listeners(4311).empty());
  }

  void close_while_the_page_spins(const std::string& how,
                                  const std::function<void(const testing::TopLevel&)>& end);

  // The web processes among `children`.
  static std::vector<pid_t> page_processes(const std::vector<ProcessInfo>& children) {
    std::vector<pid_t> pages;
    for (const ProcessInfo& process : children) {
      if (process.command.find("WebKitWebProcess") != std::string::npos) pages.push_back(process.pid);
    }
    return pages;
  }

  // After expect_clean_end, with this process the reaper of whatever
  // outlived the program (PR_SET_CHILD_SUBREAPER): each of `pages` that did
  // was ended by the program (SIGKILL), not left to end on its own, which a
  // page that spins does only seconds later.
  static void expect_ended_by_the_program(const std::vector<pid_t>& pages, const std::string& how) {
    for (const pid_t page : pages) {
      int status = 0;
      // The program reaped it (it ended first), or it is ours to reap once
      // all its threads have ended, which may be after it shows as a zombie.
      pid_t reaped = 0;
      wait_until([&] { return (reaped = waitpid(page, &status, WNOHANG)) != 0; }, kEventCeiling);
      if (reaped != page) continue;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << how << ": a page process outlived the program and ended on its own: wait status " << status;
    }
  }

  const fs::path desktop_program = build_dir() / "bin" / "quorvex-desktop";
  const fs::path stand_in_runtime = source_dir() / "tests/support/stand_in_worker/node";
  fs::path temp;
  std::optional<testing::Xvfb> xvfb;
  std::shared_ptr<testing::XScreen> screen;
  std::optional<ChildProcess> desktop;
};

using MainWindowOnADisplay = DesktopOnADisplay;

TEST_F(MainWindowOnADisplay, ShowsTheDashboardKeepsItsPageAndEndsCleanly) {
  // An outside site on another loopback address: another site than the
  // dashboard's to the web view, a host the server does not admit.
  testing::PageServer outside_site(0, "127.0.0.2");
  ASSERT_TRUE(outside_site.listening());
  outside_site.page("/form.html", kOutsideFormPage);
  write_text(temp / "dashboard.html", dashboard_page(outside_site.origin()));
  start_desktop({
      {"QUORVEX_STAND_IN_DASHBOARD", (temp / "dashboard.html").string()},
      {"QUORVEX_STAND_IN_SCANNER_JOBS",
       nlohmann::json::array({{{"id", "gui-1"}, {"kind", nullptr}, {"url", kScannerJobAddress}}}).dump()},
  });
  if (HasFatalFailure()) return;

  // The launcher brings the server and the worker up before the window opens.
  std::optional<testing::TopLevel> window = wait_for_window("Quorvex - ");
  ASSERT_TRUE(window.has_value()) << logs();
  EXPECT_EQ(window->title, kMainWindowTitle);
  EXPECT_GE(window->width, 1080);
  EXPECT_GE(window->height, 720);

  const int centre_x = window->width / 2, centre_y = window->height / 2;
  auto shows_dashboard = [&] { return testing::pixel_at(*screen, *window, centre_x, centre_y) == kDashboardColour; };
  ASSERT_TRUE(wait_until(shows_dashboard,
      kEventCeiling, testing::kScreenPoll)) << "the dashboard never showed\n" << logs();

  const fs::path artifacts = build_dir() / "test-artifacts";
  fs::create_directories(artifacts);
  EXPECT_TRUE(testing::save_png(*screen, *window, artifacts / "main_window.png"));

  const std::vector<ProcessInfo> children = descendants_of(desktop->pid);
  auto started_one = [&](std::string_view marker) {
    return std::any_of(children.begin(), children.end(), [&](const ProcessInfo& process) {
      return process.command.find(marker) != std::string::npos;
    });
  };
  EXPECT_TRUE(started_one("quorvex-server"));
  EXPECT_TRUE(started_one("src/main.ts"));

  // The page that the window shows now, once it beats.
  std::string page;
  ASSERT_TRUE(wait_until(
      [&] {
        const PageReports reports = PageReports::read();
        const auto loads = reports.loads();
        if (loads.empty()) return false;
        page = loads.back().first;
        return reports.beats(page) > 0;
      },
      kEventCeiling, testing::kScreenPoll))
      << logs();
  // The page lives on: it beats a few times more, with no load since.
  auto page_lives_on = [&](const std::string& what) {
    const PageReports before = PageReports::read();
    const std::size_t loads = before.loads().size();
    const int beats = before.beats(page);
    EXPECT_TRUE(wait_until([&] { return PageReports::read().beats(page) >= beats + 4; },
        kEventCeiling, testing::kScreenPoll))
        << what << ": the page stopped beating\n" << logs();
    EXPECT_EQ(PageReports::read().loads().size(), loads) << what << ": the window loaded a page";
  };
  auto click_foot = [&](FootCell cell) {
    testing::click_at(*screen, *window, kFootCell * cell + kFootCell / 2, window->height - kFootCell / 2);
  };
  auto opened = [&] { return read_file(opened_log()); };

  // An outside link goes to the browser; the window keeps its page.
  testing::click_at(*screen, *window, centre_x, centre_y);
  ASSERT_TRUE(wait_until([&] { return !opened().empty(); }, kEventCeiling, testing::kScreenPoll))
      << "the outside link never reached the browser\n" << logs();
  page_lives_on("outside link");
  EXPECT_EQ(opened(), std::string(kOutsideAddress) + "\n");
  EXPECT_TRUE(shows_dashboard()) << "the window left its page";

  // The dashboard's own form posts (with "Origin: null", under the
  // server's no-referrer) and is answered: sent back to the dashboard.
  click_foot(kOwnForm);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto loads = PageReports::read().loads();
        return !loads.empty() && loads.back().second == "posted=1";
      },
      kEventCeiling, testing::kScreenPoll))
      << "the dashboard's own form was not answered\n" << logs();
  EXPECT_TRUE(PageReports::read().has("POST " + redirect_to("/?posted=1")));
  page = PageReports::read().loads().back().first;
  ASSERT_TRUE(wait_until(shows_dashboard, kEventCeiling, testing::kScreenPoll)) << logs();

  // A post answered with a redirect to an outside address: the browser
  // gets that address once, and the window keeps its page.
  click_foot(kFormToOutside);
  EXPECT_TRUE(wait_until([&] { return opened().find(kAfterPostAddress) != std::string::npos; },
      kEventCeiling, testing::kScreenPoll))
      << "the redirect after the post never reached the browser\n" << logs();
  page_lives_on("post redirected outside");
  EXPECT_EQ(opened(), std::string(kOutsideAddress) + "\n" + kAfterPostAddress + "\n");

  // A redirect to a data address loads nothing and opens nothing: the page
  // lives on.
  const std::string data_address = "data:text/html,<p>data</p>";
  click_foot(kDataRedirect);
  EXPECT_TRUE(wait_until([&] { return PageReports::read().has("GET " + redirect_to(data_address)); },
      kEventCeiling, testing::kScreenPoll))
      << "the link to the data redirect was not followed\n" << logs();
  page_lives_on(data_address);
  EXPECT_TRUE(shows_dashboard()) << data_address;

  // A redirect to a file ends the page's process (WebKit's own doing, before
  // it asks the window): the window shows the dashboard again, and opens
  // nothing.
  const std::size_t loads_before_file = PageReports::read().loads().size();
  click_foot(kFileRedirect);
  EXPECT_TRUE(wait_until(
      [&] {
        const PageReports reports = PageReports::read();
        if (!reports.has("GET " + redirect_to("file:///etc/hostname"))) return false;
        const auto loads = reports.loads();
        return loads.size() > loads_before_file && reports.beats(loads.back().first) >= 2;
      },
      kEventCeiling, testing::kScreenPoll))
      << "the dashboard did not come back after the redirect to a file\n" << logs();
  page = PageReports::read().loads().back().first;
  EXPECT_TRUE(wait_until(shows_dashboard, kEventCeiling, testing::kScreenPoll)) << logs();
  EXPECT_EQ(opened(), std::string(kOutsideAddress) + "\n" + kAfterPostAddress + "\n");

  // The outside site's form posts to the server from its frame, and is
  // answered (its frame loads again) without reaching the worker.
  ASSERT_TRUE(wait_until([&] { return PageReports::read().has("GET /frame-loaded?page=" + page + "&n=1"); },
      kEventCeiling, testing::kScreenPoll))
      << "the outside frame never loaded\n" << logs();
  click_foot(kOutsideFrame);
  EXPECT_TRUE(wait_until([&] { return PageReports::read().has("GET /frame-loaded?page=" + page + "&n=2"); },
      kEventCeiling, testing::kScreenPoll))
      << "the outside form's post was never answered\n" << logs() << [&] {
           std::string lines;
           for (const std::string& line : outside_site.requests()) lines += line + "\n";
           return lines;
         }();
  EXPECT_FALSE(PageReports::read().mentions("from%3Doutside")) << "the outside form's post reached the worker";
  EXPECT_FALSE(PageReports::read().mentions("from=outside")) << "the outside form's post reached the worker";

  // The scanner took the queued job through the server, fetched its page as
  // a browser would and posted the page back.
  nlohmann::json results;
  EXPECT_TRUE(wait_until(
      [&] {
        auto answer = http_get("http://127.0.0.1:4311/__stand-in/scanner/results", 5s);
        if (!answer.ok()) return false;
        results = nlohmann::json::parse(answer->body, nullptr, false);
        return results.is_array() && !results.empty();
      },
      kEventCeiling, testing::kScreenPoll))
      << "no scanner result arrived\n" << logs();
  if (results.is_array() && results.size() == 1) {
    const nlohmann::json& result = results[0]["result"];
    EXPECT_EQ(result["id"], "gui-1");
    EXPECT_EQ(result["url"], kScannerJobAddress);
    const nlohmann::json fetched = nlohmann::json::parse(result.value("html", ""), nullptr, false);
    ASSERT_TRUE(fetched.is_object()) << result.dump();
    EXPECT_EQ(fetched["target"], "/catalog/listing?asin=B0TEST0001");
    EXPECT_NE(fetched["headers"].dump().find("Chrome/131.0.0.0"), std::string::npos);
  }
  const std::string scanner_out = read_file(out_log());
  EXPECT_NE(scanner_out.find("[Quorvex Desktop] Scanner background worker started (polling every 1000ms)\n"),
            std::string::npos);
  EXPECT_NE(scanner_out.find(std::string("[Quorvex Desktop Scanner] Picked up job gui-1 (general): ") +
                             kScannerJobAddress + "\n"),
            std::string::npos)
      << logs();

  // The page's process is killed, as the system does when memory runs
  // out: the window loads the dashboard again, whose fetches are answered.
  // Whether a load of the dashboard after the first `loads_before` beats.
  auto dashboard_back_after = [&](std::size_t loads_before) {
    return wait_until(
        [&] {
          const PageReports reports = PageReports::read();
          const auto loads = reports.loads();
          return loads.size() > loads_before && reports.beats(loads.back().first) >= 2;
        },
        kEventCeiling, testing::kScreenPoll);
  };
  ASSERT_GT(kill_page_processes(), 0);
  EXPECT_TRUE(dashboard_back_after(PageReports::read().loads().size()))
      << "the dashboard did not come back after its process was killed\n" << logs();
  EXPECT_TRUE(wait_until(shows_dashboard, kEventCeiling, testing::kScreenPoll)) << logs();

  // A process that keeps ending right after each load is not loaded again
  // and again: after a few tries (the ends above count, when they came
  // soon enough) the window shows a notice in dark text where the dashboard
  // is all blue, and the menu's Reload Dashboard tries again.
  auto notice_shows = [&] { return testing::has_dark_pixels(*screen, *window, 24, 40, 400, 60); };
  int reloads = 0;
  for (;;) {
    const std::size_t loads_before = PageReports::read().loads().size();
    ASSERT_GT(kill_page_processes(), 0);
    bool reloaded = false;
    ASSERT_TRUE(wait_until(
        [&] {
          const PageReports reports = PageReports::read();
          const auto loads = reports.loads();
          reloaded = loads.size() > loads_before && reports.beats(loads.back().first) >= 2;
          return reloaded || (loads.size() == loads_before && notice_shows());
        },
        kEventCeiling, testing::kScreenPoll))
        << "neither the dashboard nor the notice came back\n" << logs();
    if (!reloaded) break;
    ASSERT_LT(++reloads, kPageReloadsInARow) << "the window keeps loading a page whose process keeps ending";
  }
  const std::size_t loads_at_notice = PageReports::read().loads().size();
  EXPECT_TRUE(testing::save_png(*screen, *window, artifacts / "page_process_notice.png"));
  testing::click_at(*screen, *window, 175, 12);  // the View menu's title
  testing::press_key(*screen, "Down");  // its first item, Reload Dashboard
  testing::press_key(*screen, "Return");
  EXPECT_TRUE(dashboard_back_after(loads_at_notice)) << "Reload Dashboard did not bring the dashboard back\n"
                                                     << logs();
  EXPECT_EQ(PageReports::read().loads().size(), loads_at_notice + 1) << "the window loaded the dashboard on its own";
  EXPECT_TRUE(wait_until(shows_dashboard, kEventCeiling, testing::kScreenPoll)) << logs();

  ASSERT_EQ(kill(desktop->pid, SIGTERM), 0);
  expect_clean_end(children);
}

// Reload Dashboard (Ctrl+R) on the answer of a form post loads the dashboard
// instead of sending the form again; on a page that spins it brings the
// dashboard back all the same; and Quit (Ctrl+Q) while a page spins leaves
// no page process running.
TEST_F(MainWindowOnADisplay, ReloadNeverSendsAFormAgainAndBringsBackAPageThatSpins) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  write_text(temp / "dashboard.html", kSpinningDashboard);
  start_desktop({{"QUORVEX_STAND_IN_DASHBOARD", (temp / "dashboard.html").string()}});
  if (HasFatalFailure()) return;
  std::optional<testing::TopLevel> window = wait_for_window("Quorvex - ");
  ASSERT_TRUE(window.has_value()) << logs();
  const int centre_x = window->width / 2, centre_y = window->height / 2;
  auto shows_dashboard = [&] { return testing::pixel_at(*screen, *window, centre_x, centre_y) == kDashboardColour; };
  auto click_foot = [&](SpinFootCell cell) {
    testing::click_at(*screen, *window, kFootCell * cell + kFootCell / 2, window->height - kFootCell / 2);
  };
  const std::string post = std::string("POST ") + kAnsweredFormTarget;
  auto posts = [&] {
    const std::vector<std::string> targets = PageReports::read().targets;
    return std::count(targets.begin(), targets.end(), post);
  };
  // Whether a load of the dashboard after the first `loads_before` beats;
  // `page` is then its id.
  std::string page;
  auto beats_after = [&](std::size_t loads_before) {
    const PageReports reports = PageReports::read();
    const auto loads = reports.loads();
    if (loads.size() <= loads_before || reports.beats(loads.back().first) < 2) return false;
    page = loads.back().first;
    return true;
  };
  auto spin = [&] {
    click_foot(kSpin);
    return wait_until([&] { return PageReports::read().has("GET /spinning?page=" + page); },
                      kEventCeiling, testing::kScreenPoll);
  };
  ASSERT_TRUE(wait_until([&] { return beats_after(0) && shows_dashboard(); }, kEventCeiling, testing::kScreenPoll))
      << "the dashboard never showed\n" << logs();

  // The worker answers the post itself: the window shows its answer.
  click_foot(kAnsweredForm);
  ASSERT_TRUE(wait_until([&] { return posts() == 1 && !shows_dashboard(); }, kEventCeiling, testing::kScreenPoll))
      << "the form's answer never showed\n" << logs();
  // Each press loads the dashboard by GET (the first in place of the
  // answer, the others again), and the form is never sent again.
  for (int press = 1; press <= 3; ++press) {
    const std::size_t loads_before = PageReports::read().loads().size();
    testing::press_key(*screen, "Control_L+r");
    ASSERT_TRUE(wait_until([&] { return posts() > 1 || beats_after(loads_before); }, kEventCeiling,
                           testing::kScreenPoll))
        << "Ctrl+R number " << press << " loaded nothing\n" << logs();
    EXPECT_EQ(posts(), 1) << "Ctrl+R number " << press << " sent the form again";
  }
  EXPECT_EQ(PageReports::read().loads().back().second, "") << "Reload loaded another page than the dashboard";
  EXPECT_TRUE(wait_until(shows_dashboard, kEventCeiling, testing::kScreenPoll)) << logs();

  // The page spins, its process alive but answering nothing: Ctrl+R still
  // brings the dashboard back, asked of the server again (WebKit would
  // answer from its cache the load that follows the end of the process).
  ASSERT_TRUE(spin()) << "the page did not start to spin\n" << logs();
  auto dashboard_requests = [] {
    const std::vector<std::string> targets = PageReports::read().targets;
    return std::count(targets.begin(), targets.end(), "GET /");
  };
  const auto requests_before = dashboard_requests();
  std::size_t loads_before = PageReports::read().loads().size();
  testing::press_key(*screen, "Control_L+r");
  EXPECT_TRUE(wait_until([&] { return beats_after(loads_before); }, kEventCeiling, testing::kScreenPoll))
      << "Ctrl+R did not bring back the page that spins\n" << logs();
  EXPECT_GT(dashboard_requests(), requests_before) << "the server was not asked for the page again";
  EXPECT_TRUE(wait_until(shows_dashboard, kEventCeiling, testing::kScreenPoll)) << logs();

  // Quit while the page spins: the program ends every page process itself
  // (a process left to itself runs on for seconds, then ends on its own).
  // This process is their reaper once the program has ended, so the wait
  // status of each that outlived it tells how it ended.
  ASSERT_TRUE(spin()) << "the page did not start to spin again\n" << logs();
  const std::vector<ProcessInfo> children = descendants_of(desktop->pid);
  const std::vector<pid_t> pages = page_processes(children);
  ASSERT_FALSE(pages.empty());
  testing::press_key(*screen, "Control_L+q");
  expect_clean_end(children);
  expect_ended_by_the_program(pages, "Quit");
}

// Reload Dashboard (Ctrl+R) on the answer of a form post that has moved to
// a history item of its own without a load (one it added, a fragment) loads
// the dashboard by GET, pressed once or again and again, and never sends
// the form again. (Going back or forward to an answer never shows it again:
// see the next test.)
TEST_F(MainWindowOnADisplay, ReloadNeverSendsAFormAgainWhicheverItemOfItsAnswerShows) {
  std::optional<testing::TopLevel> window = open_dashboard(kHistoryDashboard, {{"answer.html", kAnswerPage}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window.has_value()) << logs();
  const int centre_x = window->width / 2, centre_y = window->height / 2;
  auto shows = [&](unsigned long colour) { return testing::pixel_at(*screen, *window, centre_x, centre_y) == colour; };
  // Posts of the form count wherever the answer's own item has moved its
  // address.
  const auto count = PageReports::count;
  // Whether a load of the dashboard after the first `loads_before` beats.
  auto beats_after = [&](std::size_t loads_before) {
    const PageReports reports = PageReports::read();
    const auto loads = reports.loads();
    return loads.size() > loads_before && reports.beats(loads.back().first) >= 2;
  };
  ASSERT_TRUE(wait_until([&] { return beats_after(0) && shows(kDashboardColour); }, kEventCeiling,
                         testing::kScreenPoll))
      << "the dashboard never showed\n" << logs();

  const struct {
    PathToAnswer path;
    std::string name;
    int presses;
  } cases[] = {
      {kAnswersOwnItem, "own-item", 1}, {kAnswersOwnItem, "own-item", 3},
      {kAnswersFragment, "fragment", 1}, {kAnswersFragment, "fragment", 3},
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path.name + ", " + std::to_string(path.presses) + " presses");
    const std::string post = "POST /pages/answer.html?path=" + path.name;
    const std::string moved = "GET /answer-moved?path=" + path.name;
    const auto posts_before = count(post);
    const auto moved_before = count(moved);
    testing::click_at(*screen, *window, kFootCell * path.path + kFootCell / 2, window->height - kFootCell / 2);
    ASSERT_TRUE(wait_until([&] { return count(moved) > moved_before && shows(kAnswerColour); },
                           kEventCeiling, testing::kScreenPoll))
        << "the answer did not move to an item of its own\n" << logs();
    ASSERT_EQ(count(post), posts_before + 1);
    for (int press = 1; press <= path.presses; ++press) {
      const std::size_t loads_before = PageReports::read().loads().size();
      testing::press_key(*screen, "Control_L+r");
      ASSERT_TRUE(wait_until([&] { return count(post) > posts_before + 1 || beats_after(loads_before); },
                             kEventCeiling, testing::kScreenPoll))
          << "Ctrl+R number " << press << " loaded nothing\n" << logs();
      ASSERT_EQ(count(post), posts_before + 1) << "Ctrl+R number " << press << " sent the form again";
      EXPECT_EQ(PageReports::read().loads().back().second, "") << "Ctrl+R number " << press << " loaded another page";
    }
    ASSERT_TRUE(wait_until([&] { return shows(kDashboardColour); }, kEventCeiling, testing::kScreenPoll)) << logs();
  }
}

// Going back or forward to the answer of a form's post never sends the
// form again: within WebKit's page cache (the answer, two pages further,
// back to it), beyond it (three to five pages further and back; or back to
// the dashboard and forward to it), and after its page's process was ended
// (an answer that spins, which Reload Dashboard replaces by the dashboard,
// then Back, back two pages and Forward), the window refuses the move and
// shows the dashboard. Each row counts the posts that reached the worker; a
// row that leaves another page than the dashboard is followed by Reload
// Dashboard, so that the next row starts from it.
TEST_F(MainWindowOnADisplay, GoingBackOrForwardNeverSendsAFormAgain) {
  std::optional<testing::TopLevel> window =
      open_dashboard(kReturnsDashboard, {{"saved.html", kSavedPage}, {"next.html", kNextPage}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(window.has_value()) << logs();
  const int centre_x = window->width / 2, centre_y = window->height / 2;
  auto shows = [&](unsigned long colour) { return testing::pixel_at(*screen, *window, centre_x, centre_y) == colour; };
  const auto count = PageReports::count;
  // Whether a report that begins with `shown` came after the last one that
  // begins with `marker`.
  auto after = [](const std::string& marker, const std::string& shown) {
    const std::vector<std::string> targets = PageReports::read().targets;
    const auto last = std::find_if(targets.rbegin(), targets.rend(),
                                   [&](const std::string& target) { return target.starts_with(marker); });
    return last != targets.rend() &&
           std::any_of(targets.rbegin(), last, [&](const std::string& target) { return target.starts_with(shown); });
  };
  auto click_cell = [&](ReturnCell cell) {
    testing::click_at(*screen, *window, kReturnCell * cell + kReturnCell / 2, window->height - kReturnCell / 2);
  };
  const std::string kPost = "POST /pages/saved.html";
  const std::string kDashboardShown = "GET /dashboard-shown?";
  ASSERT_TRUE(wait_until([&] { return count(kDashboardShown) > 0 && shows(kDashboardColour); }, kEventCeiling,
                         testing::kScreenPoll))
      << "the dashboard never showed\n" << logs();

  // Each row: what the user does (false when it could not be done), how
  // many posts that sends, and the report after which the window has
  // carried it out once the dashboard shows.
  struct Row {
    std::string name;
    std::function<bool()> act;
    int posts;
    std::string marker;
  };
  auto click = [&](ReturnCell cell) {
    return [&, cell] {
      click_cell(cell);
      return true;
    };
  };
  const Row rows[] = {
      {"back 2 pages, within the cache", click(kPostBack2), 1, "GET /moving?way=back-2&"},
      {"back 3 pages, beyond the cache", click(kPostBack3), 1, "GET /moving?way=back-3&"},
      {"back 4 pages", click(kPostBack4), 1, "GET /moving?way=back-4&"},
      {"back 5 pages", click(kPostBack5), 1, "GET /moving?way=back-5&"},
      {"forward from the dashboard, beyond the cache", click(kPostForward), 1, "GET /moving?way=forward&by=1"},
      {"an answer that spins, then Reload Dashboard",
       [&] {
         click_cell(kPostHung);
         if (!wait_until([&] { return count("GET /spinning?way=hung") > 0; }, kEventCeiling, testing::kScreenPoll)) {
           return false;
         }
         testing::press_key(*screen, "Control_L+r");
         return true;
       },
       1, "GET /spinning?way=hung"},
      {"then Back", click(kGoBack), 0, "GET /moving?way=button&by=-1"},
      {"then back two pages", click(kGoBackTwo), 0, "GET /moving?way=button&by=-2"},
      {"then Forward", click(kGoForward), 0, "GET /moving?way=button&by=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto posts_before = count(kPost);
    ASSERT_TRUE(row.act()) << logs();
    const bool done = wait_until(
        [&] { return count(kPost) > posts_before + row.posts || after(row.marker, kDashboardShown); }, kEventCeiling,
        testing::kScreenPoll);
    EXPECT_TRUE(done) << "the window showed nothing after the move\n" << logs() << [] {
      std::string seen = "--- reports\n";
      for (const std::string& target : PageReports::read().targets) seen += target + "\n";
      return seen;
    }();
    EXPECT_EQ(count(kPost) - posts_before, row.posts) << "posts at the worker";
    EXPECT_TRUE(wait_until([&] { return shows(kDashboardColour); }, kEventCeiling, testing::kScreenPoll));
    if (!shows(kDashboardColour)) {
      const auto shown_before = count(kDashboardShown);
      testing::press_key(*screen, "Control_L+r");
      ASSERT_TRUE(wait_until([&] { return count(kDashboardShown) > shown_before && shows(kDashboardColour); },
                             kEventCeiling, testing::kScreenPoll))
          << "Reload Dashboard did not bring the dashboard back\n" << logs();
    }
  }
}

// However the window is closed while its page spins, the program ends the
// process behind that page before it exits, as Quit does above. `end`
// closes the window.
void DesktopOnADisplay::close_while_the_page_spins(const std::string& how,
                                                   const std::function<void(const testing::TopLevel&)>& end) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  write_text(temp / "dashboard.html", kDashboardThatSpins);
  start_desktop({{"QUORVEX_STAND_IN_DASHBOARD", (temp / "dashboard.html").string()}});
  if (HasFatalFailure()) return;
  std::optional<testing::TopLevel> window = wait_for_window("Quorvex - ");
  ASSERT_TRUE(window.has_value()) << logs();
  ASSERT_TRUE(wait_until([] { return PageReports::read().has("GET /spinning"); }, kEventCeiling, testing::kScreenPoll))
      << "the page did not start to spin\n" << logs();
  const std::vector<ProcessInfo> children = descendants_of(desktop->pid);
  const std::vector<pid_t> pages = page_processes(children);
  ASSERT_FALSE(pages.empty());
  end(*window);
  expect_clean_end(children);
  expect_ended_by_the_program(pages, how);
}

TEST_F(MainWindowOnADisplay, ItsCloseButtonEndsThePageProcessOfAPageThatSpins) {
  close_while_the_page_spins("the close button", [&](const testing::TopLevel& window) {
    testing::request_close(*screen, window);
  });
}

TEST_F(MainWindowOnADisplay, CloseWindowEndsThePageProcessOfAPageThatSpins) {
  close_while_the_page_spins("Close Window", [&](const testing::TopLevel& window) {
    // The keys go to the window under the pointer.
    testing::click_at(*screen, window, window.width / 2, window.height / 2);
    testing::press_key(*screen, "Control_L+w");
  });
}

// On a data folder that refuses writes the server cannot start: the start-up
// error shows in a window with the menu bar, and its Quit ends the program
// and the worker it had started.
TEST_F(MainWindowOnADisplay, AStartUpErrorShowsInAWindowWhoseMenuQuits) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  fs::create_directories(data_root() / "live");
  // The desktop and its children in a mount namespace of their own, where
  // the data root is a read-only bind mount of itself.
  start_desktop({}, {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                     "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", data_root().string()});
  if (HasFatalFailure()) return;

  std::optional<testing::TopLevel> window = wait_for_window(kStartupErrorWindowTitle);
  ASSERT_TRUE(window.has_value()) << "no start-up error window\n" << logs();
  const std::string folder = (data_root() / "live").string();
  const std::string reason = "Error: cannot open the database \"" + folder + "/history.sqlite\" for writing: " +
                             "its folder \"" + folder + "\" refuses writes (Read-only file system)";
  const std::string err = read_file(err_log());
  EXPECT_NE(err.find("[Quorvex Desktop] Local server startup error: quorvex-server did not answer its health "
                     "check at http://127.0.0.1:4310/api/health: it exited with status 1: " +
                     reason + "\n"),
            std::string::npos)
      << logs();
  EXPECT_EQ(err.find(reason), err.rfind(reason)) << "the server's reason was written twice\n" << logs();
  // The line shows as text in the window.
  EXPECT_TRUE(wait_until([&] { return testing::has_dark_pixels(*screen, *window, 24, 30, 600, 60); },
      kEventCeiling, testing::kScreenPoll))
      << "the window shows no text\n" << logs();
  EXPECT_TRUE(testing::save_png(*screen, *window, build_dir() / "test-artifacts" / "startup_error_window.png"));

  const std::vector<ProcessInfo> children = descendants_of(desktop->pid);
  ASSERT_TRUE(std::any_of(children.begin(), children.end(), [](const ProcessInfo& process) {
    return process.command.find("src/main.ts") != std::string::npos;
  })) << "the worker was not started\n" << logs();

  // The first title of the menu bar opens the application menu; its last
  // item is Quit.
  const int windows_before = testing::viewable_root_children(*screen);
  testing::click_at(*screen, *window, 20, 10);
  ASSERT_TRUE(wait_until([&] { return testing::viewable_root_children(*screen) > windows_before; },
      kEventCeiling, testing::kScreenPoll))
      << "the application menu never opened\n" << logs();
  testing::press_key(*screen, "Up");
  testing::press_key(*screen, "Return");
  expect_clean_end(children);
}

// The desktop started, then given a challenge job, for a page of a
// marketplace on a loopback address of its own: its scanner window shows
// that page.
class ScannerWindowOnADisplay : public DesktopOnADisplay {
 protected:
  void SetUp() override {
    DesktopOnADisplay::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(marketplace.listening());
    marketplace.page("/captcha", kChallengePage);
    start_desktop({});
    if (HasFatalFailure()) return;
    // Once the main window shows, so that the scanner window opens above it.
    ASSERT_TRUE(wait_for_window("Quorvex - ").has_value()) << logs();
    show_challenge("c1");
  }

  // Queues challenge job `id` and waits until the scanner window shows its
  // page.
  void show_challenge(const std::string& id) {
    queue_challenge(id);
    if (HasFatalFailure()) return;
    scanner = wait_for_window(kScannerWindowTitle);
    ASSERT_TRUE(scanner.has_value()) << "challenge " << id << " did not show the scanner window\n" << logs();
    ASSERT_TRUE(wait_until([&] { return window_loads(id) == 1 && shows_challenge(); }, kEventCeiling,
                           testing::kScreenPoll))
        << "the scanner window did not show challenge " << id << "\n" << logs();
  }

  nlohmann::json challenge_job(const std::string& id) const {
    return {{"id", id}, {"kind", nullptr}, {"url", marketplace.origin() + "/captcha?job=" + id}};
  }

  // Queues a challenge job at the worker; the scanner takes it once its
  // pause after the last challenge (15 s) is over.
  void queue_challenge(const std::string& id) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:4311/__stand-in/scanner/jobs";
    request.headers = {{"content-type", "application/json"}};
    request.body = challenge_job(id).dump();
    request.timeout = std::chrono::seconds(5);
    Result<HttpResponse> answer = http_send(request);
    ASSERT_TRUE(answer.ok() && answer->status == 200) << (answer.ok() ? answer->body : answer.error().message);
  }

  // How often the scanner window asked for job `id`'s page: every request
  // for it but the scanner's own fetch.
  int window_loads(const std::string& id) const {
    return static_cast<int>(marketplace.count("GET /captcha?job=" + id)) - 1;
  }

  bool shows_challenge() { return testing::pixel_at(*screen, *scanner, 640, 400) == kChallengeColour; }

  testing::PageServer marketplace{0, "127.0.0.3"};
  std::optional<testing::TopLevel> scanner;
};

// Closing the scanner window hides it: the next challenge shows it again,
// on that challenge's page.
TEST_F(ScannerWindowOnADisplay, ComesBackWithTheNextChallengeAfterTheUserClosesIt) {
  testing::request_close(*screen, *scanner);
  ASSERT_TRUE(wait_until([&] { return !testing::find_viewable_window(*screen, kBundleIdentifier, kScannerWindowTitle); },
                         kEventCeiling, testing::kScreenPoll))
      << "the scanner window did not close\n" << logs();
  show_challenge("c2");
  if (HasFatalFailure()) return;
  EXPECT_NE(read_file(out_log()).find("Amazon CAPTCHA challenge detected for job c2"), std::string::npos) << logs();

  const std::vector<ProcessInfo> children = descendants_of(desktop->pid);
  ASSERT_EQ(kill(desktop->pid, SIGTERM), 0);
  expect_clean_end(children);
}

// When the process behind the challenge page is killed, the scanner window
// loads the page again; when that keeps happening right after each load, it
// shows a notice instead, and the next challenge counts anew.
TEST_F(ScannerWindowOnADisplay, LoadsItsPageAgainWhenItsProcessEnds) {
  auto notice_shows = [&] { return !shows_challenge() && testing::has_dark_pixels(*screen, *scanner, 24, 16, 500, 60); };
  int reloads = 0;
  for (;;) {
    const int loads_before = window_loads("c1");
    ASSERT_GT(kill_page_processes(), 0);
    bool reloaded = false;
    ASSERT_TRUE(wait_until(
        [&] {
          const int loads = window_loads("c1");
          reloaded = loads > loads_before;
          return reloaded || (loads == loads_before && notice_shows());
        },
        kEventCeiling, testing::kScreenPoll))
        << "the scanner window neither loaded its page again nor showed its notice\n" << logs();
    if (!reloaded) break;
    ASSERT_LE(++reloads, kPageReloadsInARow) << "the window keeps loading a page whose process keeps ending";
  }
  EXPECT_EQ(reloads, kPageReloadsInARow);
  fs::create_directories(build_dir() / "test-artifacts");
  EXPECT_TRUE(testing::save_png(*screen, *scanner, build_dir() / "test-artifacts" / "challenge_page_notice.png"));

  show_challenge("c2");
  if (HasFatalFailure()) return;
  ASSERT_GT(kill_page_processes(), 0);
  EXPECT_TRUE(wait_until([&] { return window_loads("c2") == 2; }, kEventCeiling, testing::kScreenPoll))
      << "after the next challenge, the window did not load its page again\n" << logs();
  EXPECT_TRUE(wait_until([&] { return shows_challenge(); }, kEventCeiling, testing::kScreenPoll)) << logs();

  const std::vector<ProcessInfo> children = descendants_of(desktop->pid);
  ASSERT_EQ(kill(desktop->pid, SIGTERM), 0);
  expect_clean_end(children);
}

// The scanner window's own history: the challenge's answer, three pages
// further and back to it, beyond WebKit's page cache, does not send the
// user's answer again; the window keeps the page it shows.
TEST_F(ScannerWindowOnADisplay, GoingBackNeverSendsTheChallengesFormAgain) {
  marketplace.page("/pages/saved.html", kSavedPage);
  marketplace.page("/pages/next.html", kNextPage);
  testing::click_at(*screen, *scanner, 640, 400);
  ASSERT_TRUE(wait_until([&] { return marketplace.count("GET /moving?way=back-3&") > 0; }, kEventCeiling,
                         testing::kScreenPoll))
      << "the answer never went on three pages\n" << logs();
  const bool done = wait_until(
      [&] { return marketplace.count("POST /") > 1 || marketplace.count("GET /stayed?way=back-3") > 0; },
      kEventCeiling, testing::kScreenPoll);
  EXPECT_TRUE(done) << logs();
  EXPECT_EQ(marketplace.count("POST /"), 1) << "posts at the marketplace";
  EXPECT_EQ(marketplace.count("GET /saved-shown?"), 1) << "the answer showed again";
}

}  // namespace
}  // namespace quorvex::desktop
