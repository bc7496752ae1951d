#pragma once
// A desktop installation in a temporary folder for launcher tests: the
// headless launcher_driver placed in its own executable folder, optionally
// with quorvex-server beside it and an app folder, a private runtime path
// (a copy of the stand-in worker's wrapper, so that process listings of this
// test's workers carry a path no other test uses), a data root, HOME and a
// working folder. Runs end with SIGTERM so the exit path runs; whatever a
// run left behind is ended in the destructor, and only that.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/support/build_tree.h"
#include "tests/support/files.h"
#include "tests/support/stand_in.h"
#include "tests/support/text_lines.h"

namespace quorvex::desktop::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its
// contents at the end.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvex-launcher-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path path;
};

using quorvex::testing::read_file;
using quorvex::testing::write_file;

inline fs::path binary_dir() { return quorvex::testing::build_dir() / "bin"; }

using quorvex::testing::lines_of;

// Position of the first line containing `needle`, or -1.
inline long line_index(const std::string& text, const std::string& needle) {
  auto lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

inline pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  long parent = 0;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// Timings for test runs: short watchdog cycles and limits.
inline std::vector<std::string> fast_timings() {
  return {"watchdog_pause=300",   "watchdog_probe_timeout=1000", "down_after=600",
          "hung_after=2000",      "worker_ready_limit=20000",    "server_ready_limit=40000",
          "restart_ready_limit=40000"};
}

struct Installation {
  bool with_server = false;  // quorvex-server beside the executable
  bool with_app = false;     // an app folder ("app" beside the executable)
  bool with_static = false;  // the app folder holds assets/public
};

class LauncherRun {
 public:
  explicit LauncherRun(Installation layout) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    exe_dir = dir.path / "Quorvex";
    fs::create_directories(exe_dir);
    std::error_code linked;
    fs::create_hard_link(binary_dir() / "launcher_driver", exe_dir / "launcher_driver", linked);
    if (linked) fs::copy_file(binary_dir() / "launcher_driver", exe_dir / "launcher_driver");
    if (layout.with_server) {
      fs::create_symlink(binary_dir() / "quorvex-server", exe_dir / "quorvex-server");
    }
    if (layout.with_app) {
      quorvex::testing::make_app_folder(exe_dir / "app");
      app_root = fs::canonical(exe_dir / "app");
      if (layout.with_static) fs::create_directories(*app_root / "assets/public");
    }
    // The wrapper finds worker.js beside itself; this copy gives the
    // workers of this test their own runtime path.
    fs::path stand_in = quorvex::testing::stand_in_runtime();
    fs::create_directories(dir.path / "runtime");
    fs::copy_file(stand_in, dir.path / "runtime/node");
    fs::create_symlink(stand_in.parent_path() / "worker.js", dir.path / "runtime/worker.js");
    runtime = (dir.path / "runtime/node").string();
    data_root = dir.path / "data";
    home = dir.path / "home";
    working_dir = dir.path / "cwd";
    fs::create_directories(home);
    fs::create_directories(working_dir);
    record = dir.path / "record.jsonl";
    public_port = quorvex::testing::free_port();
    do {
      worker_port = quorvex::testing::free_port();
    } while (worker_port == public_port);
  }

  ~LauncherRun() {
    if (driver.pid > 0 && !driver.reaped) {
      kill(driver.pid, SIGTERM);
      if (!wait_for_exit(driver, std::chrono::seconds(20))) kill_and_reap(driver);
    }
    quorvex::testing::end_recorded_workers(record);
    quorvex::testing::end_recorded_workers(dir.path / "foreign.jsonl");
    // What a desktop that did not end cleanly left on its ports: orphans
    // that came to this process (a subreaper), and only those.
    for (auto port : {public_port, worker_port}) {
      for (pid_t pid : find_port_listeners(port)) {
        if (parent_of(pid) != getpid()) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  // The environment of the desktop under test.
  std::vector<std::pair<std::string, std::string>> environment() const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.string()},
        {"QUORVEX_NODE_PATH", runtime},
        {"QUORVEX_STAND_IN_RECORD", record.string()},
    };
    if (set_data_dir) env.emplace_back("PLENK_DATA_DIR", data_root.string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
  }

  // Starts the driver with `arguments`.
  void spawn(std::vector<std::string> arguments) {
    SpawnRequest request;
    request.program = (exe_dir / "launcher_driver").string();
    request.arguments = std::move(arguments);
    if (!wrapper.empty()) {
      request.arguments.insert(request.arguments.begin(), request.program);
      request.arguments.insert(request.arguments.begin(), wrapper.begin() + 1, wrapper.end());
      request.program = wrapper.front();
    }
    request.working_dir = working_dir;
    request.environment = environment();
    int out = open((dir.path / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir.path / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    request.stdout_fd = out;
    request.stderr_fd = err;
    auto child = spawn_process(request);
    close(out);
    close(err);
    ASSERT_TRUE(child.ok()) << child.error().message;
    driver = std::move(child).value();
  }

  // Starts the driver with `arguments` and waits for its start-up to end
  // (the "started" or "not started" line).
  void start(std::vector<std::string> arguments) {
    spawn(std::move(arguments));
    ASSERT_GT(driver.pid, 0);
    ASSERT_TRUE(eventually([&] { return out_text().find("launcher_driver: ") != std::string::npos; },
                           std::chrono::seconds(90)))
        << "start-up did not end\n" << out_text() << err_text();
  }

  void run(std::vector<std::string> extra = fast_timings()) {
    std::vector<std::string> arguments = {"run", std::to_string(public_port),
                                          std::to_string(worker_port)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    start(std::move(arguments));
  }

  bool started() { return out_text().find("launcher_driver: started") != std::string::npos; }

  // Ends the desktop as the system does (SIGTERM); gives its exit status.
  int stop() {
    kill(driver.pid, SIGTERM);
    auto status = wait_for_exit(driver, std::chrono::seconds(30));
    if (!status) {
      kill_and_reap(driver);
      ADD_FAILURE() << "the desktop did not end on SIGTERM";
      return -1;
    }
    return *status;
  }

  std::string out_text() const { return read_file(dir.path / "out.txt"); }
  std::string err_text() const { return read_file(dir.path / "err.txt"); }

  std::vector<nlohmann::json> records() const { return quorvex::testing::read_records(record); }

  // A stand-in worker started by the test itself (not by the desktop) on
  // `port`, through this test's runtime path.
  ChildProcess start_foreign_worker(std::uint16_t port,
                                    std::vector<std::pair<std::string, std::string>> env = {}) {
    SpawnRequest request;
    request.program = runtime;
    request.arguments = {"--env-file-if-exists=.env", "--experimental-strip-types", "src/main.ts"};
    env.emplace_back("PORT", std::to_string(port));
    env.emplace_back("QUORVEX_STAND_IN_RECORD", (dir.path / "foreign.jsonl").string());
    request.environment = std::move(env);
    auto child = spawn_process(request);
    EXPECT_TRUE(child.ok());
    EXPECT_TRUE(quorvex::testing::wait_for_port(port));
    return child.ok() ? std::move(child).value() : ChildProcess{};
  }

  std::string line(const std::string& message) const { return "[Quorvex Desktop] " + message; }

  TempDir dir;
  fs::path exe_dir;
  std::optional<fs::path> app_root;
  std::string runtime;
  fs::path data_root;
  fs::path home;
  fs::path working_dir;
  fs::path record;
  std::uint16_t public_port = 0;
  std::uint16_t worker_port = 0;
  std::vector<std::pair<std::string, std::string>> extra_env;
  bool set_data_dir = true;  // PLENK_DATA_DIR names data_root
  // A command the desktop is started through, its path and arguments
  // appended; it must end by exec'ing them, so the desktop keeps its pid.
  std::vector<std::string> wrapper;
  ChildProcess driver;
};

// The environment of a running process, as NAME -> value.
inline std::map<std::string, std::string> process_environment(pid_t pid) {
  std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::map<std::string, std::string> env;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string entry = raw.substr(start, end - start);
    if (auto equals = entry.find('='); equals != std::string::npos) {
      env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    start = end + 1;
  }
  return env;
}

}  // namespace quorvex::desktop::testing
