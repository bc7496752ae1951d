#include "server/worker/supervisor.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/server/support/test_http.h"
#include "tests/server/support/temp_dir.h"
#include "tests/support/stand_in.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// How long a test lets the supervisor wait for the stand-in's health: a
// ceiling for a busy machine, where starting Node.js alone can take seconds.
const std::uint64_t kStartCeilingMs = static_cast<std::uint64_t>(quorvex::testing::kEventCeiling.count());

SupervisorTimings fast_timings() {
  SupervisorTimings t;
  t.probe_timeout = 500ms;
  t.port_check_timeout = 200ms;
  t.probe_pause = 50ms;
  t.watchdog_first_pause = 100ms;
  t.watchdog_period = 200ms;
  t.not_listening_threshold = 1s;
  t.hung_threshold = 2s;
  // A started worker gets as long to become healthy as a test waits for it:
  // a shorter wait would have the watchdog replace a worker that a busy
  // machine is still starting.
  t.watchdog_budget_ms = kStartCeilingMs;
  return t;
}

// A working folder that is an app folder, the stand-in as the runtime, and
// a record of every worker started. Environment and working folder are set
// before any thread starts and restored afterwards.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = quorvex::testing::make_app_folder(dir.path() / "app");
    cwd.emplace(app);
    set_env("QUORVEX_NODE_PATH", quorvex::testing::stand_in_runtime().string());
    set_env("QUORVEX_STAND_IN_RECORD", record.string());
    set_env("PLENK_MODE", std::nullopt);
    // Relative on purpose: the worker must get it made absolute.
    set_env("PLENK_DATA_DIR", "rel-data");
    set_env("PORT", "9");
  }
  void TearDown() override {
    io.reset();
    if (capturing) ::testing::internal::GetCapturedStdout();
    if (supervisor && supervisor->child) kill_and_reap(*supervisor->child);
    quorvex::testing::end_recorded_workers(record);
    while (!env.empty()) env.pop_back();  // restored newest first
    cwd.reset();
  }
  void set_env(const std::string& name, std::optional<std::string> value) {
    env.push_back(std::make_unique<testing::ScopedEnv>(name, std::move(value)));
  }
  std::shared_ptr<NodeSupervisor> make(bool external = false) {
    supervisor = NodeSupervisor::create(node_port, 4999, external, fast_timings());
    return supervisor;
  }
  std::vector<nlohmann::json> records() { return quorvex::testing::read_records(record); }
  // Starts a supervisor's watchdog with its log captured, and waits until
  // the worker it starts has answered a health probe (nothing but the
  // watchdog probes it), so that the watchdog's wait for the new worker is
  // over before the test harms it; that worker's process id.
  pid_t start_watchdog_and_its_first_worker() {
    capture_log();
    make()->start(io->io.get_executor());
    auto started = quorvex::testing::wait_for_records(record, 1);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(quorvex::testing::wait_for_port(node_port));
    EXPECT_TRUE(quorvex::testing::wait_until([this] {
      const auto answer = quorvex::testing::http_call(node_port, "GET", "/__stand-in/health");
      return answer.status == 200u && nlohmann::json::parse(answer.body()).value("healthyAnswers", 0) > 0;
    }));
    return started.empty() ? 0 : started[0]["pid"].get<pid_t>();
  }
  // Log lines go to standard output; these read them back, colours removed.
  void capture_log() {
    ::testing::internal::CaptureStdout();
    capturing = true;
  }
  std::string captured_log() {
    capturing = false;
    std::string text = ::testing::internal::GetCapturedStdout();
    RE2::GlobalReplace(&text, "\x1b\\[[0-9;]*m", "");
    return text;
  }
  bool capturing = false;

  TempDir dir;
  fs::path app;
  fs::path record = dir.path() / "record.jsonl";
  std::optional<testing::ScopedCwd> cwd;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  std::uint16_t node_port = quorvex::testing::free_port();
  std::shared_ptr<NodeSupervisor> supervisor;
  std::optional<quorvex::testing::IoThreads> io{std::in_place};
};

TEST_F(SupervisorTest, EnsureRunningStartsTheWorkerWithItsCommandLineAndEnvironment) {
  auto s = make();
  ASSERT_FALSE(s->external);
  EXPECT_TRUE(io->run(s->ensure_running(kStartCeilingMs)));
  auto started = records();
  ASSERT_EQ(started.size(), 1u);
  const auto& worker = started[0];
  EXPECT_EQ(worker["argv"], nlohmann::json({"--env-file-if-exists=.env", "--experimental-strip-types", "src/main.ts"}));
  EXPECT_EQ(worker["runtime"], quorvex::testing::stand_in_runtime().string());
  EXPECT_EQ(worker["cwd"], app.string());
  EXPECT_EQ(worker["ppid"], ::getpid());
  const auto& environment = worker["env"];
  EXPECT_EQ(environment["PORT"], std::to_string(node_port)) << "PORT always equals the worker port";
  EXPECT_EQ(environment["NODE_WORKER_PORT"], std::to_string(node_port));
  EXPECT_EQ(environment["PLENK_PUBLIC_PORT"], "4999");
  EXPECT_EQ(environment["PLENK_DATA_DIR"], (app / "rel-data/live").string());
  EXPECT_EQ(environment["QUORVEX_STAND_IN_RECORD"], record.string()) << "the server's environment is inherited";
  ASSERT_TRUE(s->child.has_value());
  EXPECT_EQ(s->child->pid, worker["pid"].get<pid_t>());

  // Healthy now: nothing more is started.
  EXPECT_TRUE(io->run(s->ensure_running(kStartCeilingMs)));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(SupervisorTest, ConcurrentCallersStartOneWorker) {
  auto s = make();
  auto first = boost::asio::co_spawn(io->io, s->ensure_running(kStartCeilingMs), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io->io, s->ensure_running(kStartCeilingMs), boost::asio::use_future);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(SupervisorTest, ExternalSupervisionOnlyWaitsAndRunsNoWatchdog) {
  auto s = make(/*external=*/true);
  ASSERT_TRUE(s->external);
  s->start(io->io.get_executor());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(io->run(s->ensure_running(300)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  // Nothing may start within several watchdog periods: the window is the
  // subject here, not a wait for an event.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(quorvex::testing::port_accepts(node_port));
}

TEST_F(SupervisorTest, WaitHealthyWithNoBudgetProbesOnce) {
  auto s = make();
  EXPECT_FALSE(io->run(s->wait_healthy(0)));
  EXPECT_FALSE(io->run(s->probe()));
  EXPECT_FALSE(io->run(s->port_open()));
}

TEST_F(SupervisorTest, WatchdogStartsAMissingWorkerAndReplacesAKilledOne) {
  const pid_t first = start_watchdog_and_its_first_worker();
  ASSERT_GT(first, 0);

  ::kill(first, SIGKILL);
  auto started = quorvex::testing::wait_for_records(record, 2);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[1]["pid"].get<pid_t>(), first);
  ASSERT_TRUE(quorvex::testing::wait_for_port(node_port));
  EXPECT_EQ(quorvex::testing::http_call(node_port, "GET", "/api/health").status, 200u);

  const std::string log = captured_log();
  const std::vector<std::string> lines = {
      "  INFO quorvex_server::supervisor: Supervisor: Node worker absent at startup \u2014 spawning\u2026\n",
      "  INFO quorvex_server::supervisor: Supervisor: spawning Node worker on port " + std::to_string(node_port),
      "  WARN quorvex_server::supervisor: Supervisor watchdog: Node worker not listening \u2014 respawning\u2026\n",
      "  INFO quorvex_server::supervisor: Supervisor: spawning Node worker on port " + std::to_string(node_port),
  };
  std::size_t from = 0;
  for (const auto& line : lines) {
    const std::size_t at = log.find(line, from);
    ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << log;
    from = at + line.size();
  }
}

TEST_F(SupervisorTest, WatchdogReplacesAWorkerThatListensButStaysUnhealthy) {
  const pid_t first = start_watchdog_and_its_first_worker();
  ASSERT_GT(first, 0);
  ASSERT_EQ(quorvex::testing::http_call(node_port, "GET", "/__stand-in/health?status=500").status, 200u);

  auto started = quorvex::testing::wait_for_records(record, 2);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[1]["pid"].get<pid_t>(), first);
  EXPECT_FALSE(quorvex::testing::is_stand_in_process(first)) << "the hung worker was killed";
  ASSERT_TRUE(quorvex::testing::wait_for_port(node_port));
  EXPECT_EQ(quorvex::testing::http_call(node_port, "GET", "/api/health").status, 200u);
  EXPECT_NE(captured_log().find(
                "  WARN quorvex_server::supervisor: Supervisor watchdog: Node worker hung \u2014 replacing\u2026\n"),
            std::string::npos);
}

TEST_F(SupervisorTest, AHealthAnswerBelow500CountsAsHealthy) {
  set_env("QUORVEX_STAND_IN_HEALTH_STATUS", "404");
  auto s = make();
  EXPECT_TRUE(io->run(s->ensure_running(kStartCeilingMs)));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(SupervisorTest, SpawnFreesThePortOfPlausibleListenersOnlyAndReplacesItsWorker) {
  // Stub lsof and kill first on the search path: they record their arguments.
  const fs::path stubs = dir.path() / "stubs";
  const std::string listing = "PID\n\n  +123  \n0\n4294967295\nabc\n" + std::to_string(::getpid()) + "\n" +
                              std::to_string(::getppid()) + "\n456\r\n";
  testing::write_file(stubs / "listing", listing);
  testing::write_file(stubs / "lsof", "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "lsof-args").string() +
                                                   "'\ncat '" + (stubs / "listing").string() + "'\n");
  testing::write_file(stubs / "kill",
                               "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "kill-args").string() + "'\n");
  fs::permissions(stubs / "lsof", fs::perms::owner_all);
  fs::permissions(stubs / "kill", fs::perms::owner_all);
  set_env("PATH", stubs.string() + ":" + ::getenv("PATH"));

  auto s = make();
  s->spawn_worker();
  ASSERT_EQ(quorvex::testing::wait_for_records(record, 1).size(), 1u);
  s->spawn_worker();
  std::ifstream lsof_args(dir.path() / "lsof-args");
  std::string line;
  std::getline(lsof_args, line);
  EXPECT_EQ(line, "-nP -iTCP:" + std::to_string(node_port) + " -sTCP:LISTEN -t");
  std::ifstream kill_args(dir.path() / "kill-args");
  std::vector<std::string> kills;
  while (std::getline(kill_args, line)) kills.push_back(line);
  EXPECT_EQ(kills, (std::vector<std::string>{"-9 123", "-9 456", "-9 123", "-9 456"}));

  auto started = quorvex::testing::wait_for_records(record, 2);
  ASSERT_EQ(started.size(), 2u);
  ASSERT_TRUE(s->child.has_value());
  EXPECT_EQ(s->child->pid, started[1]["pid"].get<pid_t>());
  EXPECT_FALSE(quorvex::testing::is_stand_in_process(started[0]["pid"])) << "the previous worker was stopped";
}

TEST_F(SupervisorTest, NothingStartsWithoutAnAppFolderOrARunnableRuntime) {
  auto s = make();
  const fs::path empty = dir.path() / "empty/a/b/c";
  fs::create_directories(empty);
  cwd.emplace(empty);
  s->spawn_worker();
  EXPECT_FALSE(s->child.has_value());

  cwd.emplace(app);
  testing::write_file(dir.path() / "not-runnable", "");
  set_env("QUORVEX_NODE_PATH", (dir.path() / "not-runnable").string());
  s->spawn_worker();
  EXPECT_FALSE(s->child.has_value());
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace quorvex::server
