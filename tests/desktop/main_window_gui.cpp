// The real quorvex-desktop on a display of its own: it brings up the real
// server and the stand-in script worker through its launcher, shows the main
// window on the dashboard, hands an outside link to the system browser while
// the window stays on its page, fetches the page of a scanner job queued at
// the worker and posts it back, and on SIGTERM ends leaving no child behind.
//
// Run through run_isolated.sh, which gives the test private network and
// process namespaces and a private D-Bus session. The test starts its own
// Xvfb, and registers a recording program as the handler of http and https
// in a temporary home, in place of the system browser.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "desktop/bundle.h"
#include "desktop/http_client.h"
#include "desktop/windows.h"
#include "tests/desktop/support/x_screen.h"
#include "tests/support/build_tree.h"

namespace quorvex::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quorvex::testing::build_dir;
using quorvex::testing::source_dir;

// The dashboard the stand-in worker serves: one link to an outside address
// that fills the whole page in a colour the test looks for.
constexpr char kOutsideAddress[] = "https://outside.example/listing?asin=B0TEST0001&ref=gui";
constexpr unsigned long kDashboardColour = 0x1f6feb;
// A scanner job for a page that the stand-in worker itself serves (its echo
// route), so the job's fetch stays on the test's private loopback.
constexpr char kScannerJobAddress[] = "http://127.0.0.1:4311/catalog/listing?asin=B0TEST0001";

const std::string kDashboardPage = std::string(R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title>
<style>html, body { margin: 0; height: 100%; }
a { display: block; width: 100%; height: 100%; background: #1f6feb; }</style></head>
<body><a href=")") + kOutsideAddress + R"(">Listing</a></body></html>
)";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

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

// A child that is killed and reaped when the test leaves, however it leaves.
struct OwnedChild {
  ChildProcess child;
  ~OwnedChild() { kill_and_reap(child); }
};

TEST(MainWindowOnADisplay, ShowsTheDashboardSendsOutsideLinksToTheBrowserAndEndsCleanly) {
  const fs::path desktop_program = build_dir() / "bin" / "quorvex-desktop";
  const fs::path stand_in_runtime = source_dir() / "tests/support/stand_in_worker/node";
  ASSERT_TRUE(fs::exists(desktop_program)) << desktop_program;
  ASSERT_TRUE(fs::exists(build_dir() / "bin" / "quorvex-server"));
  ASSERT_TRUE(fs::exists(stand_in_runtime)) << stand_in_runtime;

  char pattern[] = "/tmp/quorvex-gui-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path temp = pattern;
  struct RemoveTree {
    fs::path path;
    ~RemoveTree() { fs::remove_all(path); }
  } remove_temp{temp};

  const fs::path home = temp / "home";
  const fs::path data_home = home / ".local/share";
  const fs::path config_home = home / ".config";
  const fs::path runtime_dir = temp / "runtime";
  const fs::path app_folder = temp / "app";
  const fs::path opened_log = temp / "opened.txt";
  write_text(app_folder / "src/main.ts", "");
  write_text(temp / "dashboard.html", kDashboardPage);
  fs::create_directories(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);

  // The recording "browser": one line per address it is handed.
  write_text(temp / "record-url", "#!/bin/sh\nfor url in \"$@\"; do printf '%s\\n' \"$url\" >> '" +
                                      opened_log.string() + "'; done\n",
             true);
  write_text(data_home / "applications/recording-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Recording browser\nExec=" +
                 (temp / "record-url").string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_text(config_home / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\n"
             "x-scheme-handler/https=recording-browser.desktop\n");

  Result<testing::Xvfb> xvfb = testing::start_xvfb((temp / "xvfb.log").string());
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  const std::string display_name = xvfb->display_name;
  std::shared_ptr<testing::XScreen> screen = testing::open_x_screen(display_name);
  ASSERT_TRUE(screen) << display_name;
  auto find_main_window = [&] {
    return testing::find_viewable_window(*screen, kBundleIdentifier, "Quorvex - ");
  };

  const fs::path out_log = temp / "desktop.out";
  const fs::path err_log = temp / "desktop.err";
  const int out_fd = open(out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  OwnedChild desktop;
  {
    Result<ChildProcess> started = spawn_process(SpawnRequest{
        .program = desktop_program.string(),
        .arguments = {},
        .working_dir = app_folder,
        .environment =
            {
                {"DISPLAY", display_name},
                {"HOME", home.string()},
                {"XDG_DATA_HOME", data_home.string()},
                {"XDG_CONFIG_HOME", config_home.string()},
                {"XDG_CACHE_HOME", (home / ".cache").string()},
                {"XDG_STATE_HOME", (home / ".local/state").string()},
                {"XDG_RUNTIME_DIR", runtime_dir.string()},
                {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                {"XDG_CONFIG_DIRS", "/etc/xdg"},
                {"QUORVEX_NODE_PATH", stand_in_runtime.string()},
                {"PLENK_DATA_DIR", (temp / "data").string()},
                {"QUORVEX_STAND_IN_DASHBOARD", (temp / "dashboard.html").string()},
                {"QUORVEX_STAND_IN_SCANNER_JOBS",
                 nlohmann::json::array({{{"id", "gui-1"}, {"kind", nullptr}, {"url", kScannerJobAddress}}})
                     .dump()},
                // The GUI libraries keep allocations for the life of the
                // process; leak checking of our own code is the unit tests'.
                {"ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=0"},
                {"LSAN_OPTIONS",
                 "suppressions=" + (source_dir() / "tests/desktop/support/lsan_gui.supp").string()},
            },
        .stdin_fd = -1,
        .stdout_fd = out_fd,
        .stderr_fd = err_fd,
    });
    close(out_fd);
    close(err_fd);
    ASSERT_TRUE(started.ok()) << started.error().message;
    desktop.child = std::move(started).value();
  }
  auto logs = [&] {
    return "--- desktop stdout\n" + read_file(out_log) + "--- desktop stderr\n" +
           read_file(err_log);
  };

  // The launcher brings the server and the worker up before the window opens.
  std::optional<testing::TopLevel> window;
  ASSERT_TRUE(eventually([&] { return (window = find_main_window()).has_value(); },
                         90s))
      << logs();
  EXPECT_EQ(window->title, kMainWindowTitle);
  EXPECT_GE(window->width, 1080);
  EXPECT_GE(window->height, 720);

  const int centre_x = window->width / 2, centre_y = window->height / 2;
  ASSERT_TRUE(eventually(
      [&] { return testing::pixel_at(*screen, *window, centre_x, centre_y) == kDashboardColour; },
      60s))
      << "the dashboard never showed\n" << logs();

  const fs::path artifacts = build_dir() / "test-artifacts";
  fs::create_directories(artifacts);
  EXPECT_TRUE(testing::save_png(*screen, *window, artifacts / "main_window.png"));

  const std::vector<ProcessInfo> children = descendants_of(desktop.child.pid);
  auto started_one = [&](std::string_view marker) {
    return std::any_of(children.begin(), children.end(), [&](const ProcessInfo& process) {
      return process.command.find(marker) != std::string::npos;
    });
  };
  EXPECT_TRUE(started_one("quorvex-server"));
  EXPECT_TRUE(started_one("src/main.ts"));

  testing::click_at(*screen, *window, centre_x, centre_y);
  ASSERT_TRUE(eventually([&] { return !read_file(opened_log).empty(); }, 20s))
      << "the outside link never reached the browser\n" << logs();
  // Give a navigation that should not happen the time to happen.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_file(opened_log), std::string(kOutsideAddress) + "\n");
  std::optional<testing::TopLevel> after = find_main_window();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(testing::pixel_at(*screen, *after, centre_x, centre_y), kDashboardColour)
      << "the window left its page";

  // The scanner took the queued job through the server, fetched its page as
  // a browser would and posted the page back.
  nlohmann::json results;
  EXPECT_TRUE(eventually(
      [&] {
        auto answer = http_get("http://127.0.0.1:4311/__stand-in/scanner/results", 5s);
        if (!answer.ok()) return false;
        results = nlohmann::json::parse(answer->body, nullptr, false);
        return results.is_array() && !results.empty();
      },
      30s))
      << "no scanner result arrived\n" << logs();
  if (results.is_array() && results.size() == 1) {
    const nlohmann::json& result = results[0]["result"];
    EXPECT_EQ(result["id"], "gui-1");
    EXPECT_EQ(result["url"], kScannerJobAddress);
    const nlohmann::json page = nlohmann::json::parse(result.value("html", ""), nullptr, false);
    ASSERT_TRUE(page.is_object()) << result.dump();
    EXPECT_EQ(page["target"], "/catalog/listing?asin=B0TEST0001");
    EXPECT_NE(page["headers"].dump().find("Chrome/131.0.0.0"), std::string::npos);
  }
  const std::string scanner_out = read_file(out_log);
  EXPECT_NE(scanner_out.find("[Quorvex Desktop] Scanner background worker started (polling every 1000ms)\n"),
            std::string::npos);
  EXPECT_NE(scanner_out.find(std::string("[Quorvex Desktop Scanner] Picked up job gui-1 (general): ") +
                             kScannerJobAddress + "\n"),
            std::string::npos)
      << logs();

  ASSERT_EQ(kill(desktop.child.pid, SIGTERM), 0);
  std::optional<int> status = wait_for_exit(desktop.child, 60s);
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM\n" << logs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << "\n" << logs();

  const std::string out = read_file(out_log);
  const std::string exit_line =
      "[Quorvex Desktop] Application exiting. Cleaning up child processes...\n";
  const auto first = out.find(exit_line);
  EXPECT_NE(first, std::string::npos) << logs();
  EXPECT_EQ(out.find(exit_line, first + 1), std::string::npos) << "exit line written twice";

  EXPECT_TRUE(eventually(
      [&] {
        return std::none_of(children.begin(), children.end(),
                            [](const ProcessInfo& process) { return is_running(process.pid); });
      },
      15s))
      << "a child of the desktop outlived it";
  EXPECT_TRUE(find_port_listeners(4310).empty());
  EXPECT_TRUE(find_port_listeners(4311).empty());
}

}  // namespace
}  // namespace quorvex::desktop
