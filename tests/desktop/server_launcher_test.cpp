// The launcher's pieces in this process: child slots with real processes,
// port reclaiming and stray reaping on private ports and runtime paths,
// the command builders and the search rules (through the driver, which has
// its own executable folder, working folder and environment).

#include "desktop/launcher_steps.h"
#include "desktop/server_launcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/http_client.h"
#include "tests/desktop/support/launcher_fixture.h"

namespace quorvex::desktop::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A launcher on free ports whose lines are kept for the test.
struct RecordingLauncher {
  std::mutex mutex;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::shared_ptr<Launcher> launcher;

  // The console callbacks capture this. The mutex member makes the struct neither copyable nor
  // movable, so that pointer keeps naming these vectors. Pass on_free_ports() as the settings for
  // any test that listens on the launcher's ports.
  explicit RecordingLauncher(LauncherSettings settings = {}) {
    launcher = make_launcher(
        settings, Console{.out =
                              [this](std::string_view line) {
                                // Lines can arrive from a thread other than the test's, such as
                                // the one start_worker_watchdog starts, so each append takes the
                                // lock.
                                std::lock_guard lock(mutex);
                                out.emplace_back(line);
                              },
                          .err =
                              [this](std::string_view line) {
                                std::lock_guard lock(mutex);
                                err.emplace_back(line);
                              }});
  }
};

// free_port is called again for the worker until the two differ. Two calls with nothing bound in
// between can hand back the same port, and the tests need two separate ports.
LauncherSettings on_free_ports() {
  LauncherSettings settings;
  settings.public_port = quorvex::testing::free_port();
  do {
    settings.worker_port = quorvex::testing::free_port();
  } while (settings.worker_port == settings.public_port);
  return settings;
}

// sleep 60 gives a child that outlives any single test. EXPECT is used rather than ASSERT because
// gtest's ASSERT macros only work in functions returning void.
ChildProcess start_sleeper() {
  SpawnRequest request;
  request.program = "sleep";
  request.arguments = {"60"};
  auto child = spawn_process(request);
  EXPECT_TRUE(child.ok());
  return std::move(child).value();
}

// Storing into a full slot must end the earlier child without writing a line. Only stop_child on a
// held child announces itself.
TEST(ServerLauncherTest, StoringReplacesAndReapsTheEarlierChildSilently) {
  RecordingLauncher recording;
  Launcher& launcher = *recording.launcher;
  ChildProcess first = start_sleeper();
  ChildProcess second = start_sleeper();
  // The pids are copied before the moves, because the ChildProcess objects are emptied into the
  // slot.
  pid_t first_pid = first.pid;
  pid_t second_pid = second.pid;
  store_child(launcher, launcher.node_worker_child, std::move(first));
  store_child(launcher, launcher.node_worker_child, std::move(second));
  EXPECT_FALSE(process_alive(first_pid));  // killed and reaped: no zombie either
  EXPECT_TRUE(process_alive(second_pid));
  EXPECT_TRUE(recording.out.empty());

  // stop_child writes "Shutting down <label>..." with the label given here, ends the child and
  // clears the slot.
  stop_child(launcher, launcher.node_worker_child, "companion Node worker");
  EXPECT_FALSE(process_alive(second_pid));
  EXPECT_FALSE(launcher.node_worker_child.child.has_value());
  stop_child(launcher, launcher.node_worker_child, "companion Node worker");  // empty: no line
  // Exactly one line across both stop_child calls. The second call, on an empty slot, adds
  // nothing.
  EXPECT_EQ(recording.out,
            std::vector<std::string>{"[Quorvex Desktop] Shutting down companion Node worker..."});
}

// stop_server must write nothing when both slots are empty and must leave alone a listener that no
// slot holds. Once it has run, the launcher refuses new children.
TEST(ServerLauncherTest, StopServerWithEmptySlotsDoesNothingAndRefusesLaterChildren) {
  LauncherSettings settings = on_free_ports();
  RecordingLauncher recording(settings);
  Launcher& launcher = *recording.launcher;
  // Something else on the public port: not the desktop's, not reclaimed.
  auto other = quorvex::testing::start_stand_in(settings.public_port);
  ASSERT_TRUE(quorvex::testing::wait_for_port(settings.public_port));

  // A process that only listens on the public port is not the launcher's, so stop_server has
  // nothing to stop here.
  stop_server(launcher);
  EXPECT_TRUE(recording.out.empty());
  EXPECT_TRUE(process_alive(other.pid));

  // A restart that was under way when the exit path ran leaves nothing.
  ChildProcess late = start_sleeper();
  pid_t late_pid = late.pid;
  // After stop_server, store_child ends the incoming child at once instead of keeping it.
  store_child(launcher, launcher.native_server_child, std::move(late));
  EXPECT_FALSE(process_alive(late_pid));
  EXPECT_FALSE(launcher.native_server_child.child.has_value());
  SpawnRequest command;
  command.program = "sleep";
  command.arguments = {"60"};
  // spawn_into_slot fails outright rather than spawning and then killing, and the slot stays
  // empty.
  EXPECT_FALSE(spawn_into_slot(launcher, launcher.node_worker_child, command).ok());
  EXPECT_FALSE(launcher.node_worker_child.child.has_value());
  // The launcher never owned this process, so the test ends it itself.
  kill_and_reap(other);
}

TEST(ServerLauncherTest, StopServerStopsTheWorkerAndReclaimsOnlyItsPort) {
  LauncherSettings settings = on_free_ports();
  RecordingLauncher recording(settings);
  Launcher& launcher = *recording.launcher;
  auto other = quorvex::testing::start_stand_in(settings.public_port);
  auto worker = quorvex::testing::start_stand_in(settings.worker_port);
  ASSERT_TRUE(quorvex::testing::wait_for_port(settings.public_port));
  ASSERT_TRUE(quorvex::testing::wait_for_port(settings.worker_port));
  pid_t worker_pid = worker.pid;
  // The worker-port listener is put in the Node worker slot, so stop_server treats it as its own.
  store_child(launcher, launcher.node_worker_child, std::move(worker));

  stop_server(launcher);
  EXPECT_EQ(recording.out,
            std::vector<std::string>{"[Quorvex Desktop] Shutting down companion Node worker..."});
  // Only the slot's process is ended. The listener on the public port, held by no slot, is still
  // alive two lines down.
  EXPECT_FALSE(process_alive(worker_pid));
  EXPECT_TRUE(process_alive(other.pid));
  // stop_server leaves shutting_down set. The later waits, the watchdog and store_child all rely
  // on this flag.
  EXPECT_TRUE(launcher.shutting_down.load());
  kill_and_reap(other);
}

TEST(ServerLauncherTest, WatchdogStartsOnceAndEndsItsPauseOnceShuttingDown) {
  LauncherSettings settings = on_free_ports();
  // With an hour's pause, the watchdog can only finish inside the ten-second limit below if
  // stop_server cuts the pause short.
  settings.timings.watchdog_pause = std::chrono::hours(1);
  RecordingLauncher recording(settings);
  start_worker_watchdog(recording.launcher);
  // watchdog_started marks the first start, and the second call returns without starting another.
  start_worker_watchdog(recording.launcher);  // starts nothing more
  EXPECT_TRUE(recording.launcher->watchdog_started.load());
  stop_server(*recording.launcher);
  // The hour's pause ends with the exit path, well before the limit here.
  EXPECT_TRUE(wait_for_watchdog_end(*recording.launcher, seconds(10)));
  // It saw the flag and probed nothing: nothing listens on these ports, so
  // a probe would have led to a restart line.
  EXPECT_TRUE(recording.out.empty());
  EXPECT_TRUE(recording.err.empty());
}

TEST(ServerLauncherTest, ReclaimsAPortFromAnOrphanedListener) {
  RecordingLauncher recording;
  std::uint16_t port = quorvex::testing::free_port();
  auto orphan = quorvex::testing::start_stand_in(port);
  ASSERT_TRUE(quorvex::testing::wait_for_port(port));
  // An unowned process listening on the port is killed, and a line names the port and its pid.
  kill_orphaned_plenk_processes(*recording.launcher, port);
  EXPECT_EQ(recording.out, std::vector<std::string>{"[Quorvex Desktop] Reclaiming port " +
                                                    std::to_string(port) + " from orphaned PID " +
                                                    std::to_string(orphan.pid)});
  auto status = wait_for_exit(orphan, seconds(10));
  ASSERT_TRUE(status.has_value());
  // SIGKILL, not a gentler signal, is what the test expects the orphan to die of.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

  recording.out.clear();
  kill_orphaned_plenk_processes(*recording.launcher, port);  // nothing listens: nothing said
  EXPECT_TRUE(recording.out.empty());
}

// The table pins the rule. A stray's first word is exactly the runtime path, with leading spaces
// allowed (102), and src/main.ts follows. A bare "node" (103), no script (104), a longer name
// (105), another script (106) or another case (107) do not count. Neither do pids held in a slot
// (108), this process, another user's processes, or a command whose first word is another program
// (110).
TEST(ServerLauncherTest, StrayWorkerRule) {
  const std::string runtime = "/opt/node/bin/node";
  const uid_t me = getuid();
  const pid_t own = getpid();
  const struct {
    pid_t pid;
    uid_t uid;
    std::string command;
    bool stray;
  } cases[] = {
      {101, me, "/opt/node/bin/node --experimental-strip-types src/main.ts", true},
      {102, me, "   /opt/node/bin/node src/main.ts", true},
      {103, me, "node --env-file-if-exists=.env --experimental-strip-types src/main.ts", false},
      {104, me, "/opt/node/bin/node", false},
      {105, me, "/opt/node/bin/node-extra src/main.ts", false},
      {106, me, "/opt/node/bin/node other.ts", false},
      {107, me, "/OPT/node/bin/node src/main.ts", false},
      {108, me, "/opt/node/bin/node src/main.ts", false},  // held in a slot
      {own, me, "/opt/node/bin/node src/main.ts", false},  // this process
      {109, me + 1, "/opt/node/bin/node src/main.ts", false},  // another user
      {110, me, "/usr/bin/quorvex-server /opt/node/bin/node src/main.ts", false},
  };
  std::vector<ProcessInfo> processes;
  std::vector<pid_t> expected;
  // expected keeps the input order, so the result is compared in that order too.
  for (const auto& c : cases) {
    processes.push_back(ProcessInfo{c.pid, c.uid, c.command});
    if (c.stray) expected.push_back(c.pid);
  }
  // The third argument holds the pids held in slots, and the fourth is the user whose processes
  // may count.
  EXPECT_EQ(find_stray_workers(processes, runtime, {108}, me), expected);
}

TEST(ServerLauncherTest, ReapsStrayWorkersOfTheRuntimeOnly) {
  // LauncherRun supplies a runtime path that only this test's workers run, so no other Node
  // process on the machine can match.
  LauncherRun setup({});  // for its private runtime path
  RecordingLauncher recording;
  Launcher& launcher = *recording.launcher;
  std::uint16_t stray_port = quorvex::testing::free_port();
  std::uint16_t held_port = quorvex::testing::free_port();
  ChildProcess stray = setup.start_foreign_worker(stray_port);
  ChildProcess held = setup.start_foreign_worker(held_port);
  pid_t held_pid = held.pid;
  store_child(launcher, launcher.node_worker_child, std::move(held));

  // The workers' commands begin with the full runtime path, so the bare name matches none of them
  // and nothing is written.
  kill_stray_workers(launcher, "node");  // a bare name reaps nothing
  EXPECT_TRUE(recording.out.empty());

  // Only the unheld worker is reaped and named. The one in the Node worker slot is passed over.
  kill_stray_workers(launcher, setup.runtime);
  EXPECT_EQ(recording.out, std::vector<std::string>{"[Quorvex Desktop] Reaping stray Node worker PID " +
                                                    std::to_string(stray.pid)});
  auto status = wait_for_exit(stray, seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_TRUE(process_alive(held_pid));
  // stop_server ends the held worker so it does not outlive the test.
  stop_server(launcher);
}

TEST(ServerLauncherTest, ReadinessAndPortProbes) {
  std::uint16_t port = quorvex::testing::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // With nothing listening, the port check and both HTTP probes must fail within their limits
  // rather than hang.
  EXPECT_FALSE(port_is_open(port, milliseconds(500)));
  EXPECT_FALSE(is_server_ready(base + "/api/health", milliseconds(400)));
  EXPECT_FALSE(probe_health(base, milliseconds(400)));

  auto worker = quorvex::testing::start_stand_in(port);
  ASSERT_TRUE(quorvex::testing::wait_for_port(port));
  EXPECT_TRUE(port_is_open(port, milliseconds(500)));
  // Any answer below 500 counts as ready, even 404 or 499. A 5xx answer, or one slower than the
  // 400 ms limit, does not.
  const struct {
    const char* path;
    bool ready;
  } cases[] = {
      {"/__stand-in/status?code=200", true},
      {"/__stand-in/status?code=404", true},
      {"/__stand-in/status?code=499", true},
      {"/__stand-in/status?code=500", false},
      {"/__stand-in/status?code=503", false},
      {"/__stand-in/delay?ms=2000", false},  // slower than the probe's limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_server_ready(base + c.path, milliseconds(400)), c.ready) << c.path;
  }
  // probe_health takes the bare base URL, while is_server_ready takes a full URL with its path.
  EXPECT_TRUE(probe_health(base, milliseconds(3000)));
  LauncherSettings settings;
  // With polls every 20 ms, the 200 ms limit below allows about ten probes of the 500 endpoint
  // before giving up.
  settings.timings.poll_interval = milliseconds(20);
  RecordingLauncher recording(settings);
  EXPECT_FALSE(check_server_ready(*recording.launcher, base + "/__stand-in/status?code=500",
                                  milliseconds(200)));
  // A limit of zero still succeeds, so check_server_ready probes at least once before looking at
  // its limit.
  EXPECT_TRUE(check_server_ready(*recording.launcher, base + "/api/health", milliseconds(0)));
  kill_and_reap(worker);
}

TEST(ServerLauncherTest, WaitsEndOnceShutdownIsMarkedAndSayNothing) {
  // Nothing listens on these ports: every wait would run to its limit.
  LauncherSettings settings = on_free_ports();
  // An hour's limit means wait_for_worker can only end soon if shutdown ends it.
  settings.timings.worker_ready_limit = std::chrono::hours(1);
  RecordingLauncher recording(settings);
  Launcher& launcher = *recording.launcher;
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  // wait is captured by copy because the argument dies when in_thread returns. The counters and
  // launcher are taken by reference.
  auto in_thread = [&](std::function<bool()> wait) {
    return std::thread([&, wait] {
      ++waiting;
      EXPECT_FALSE(wait());
      ++ended;
    });
  };
  std::vector<std::thread> waits;
  waits.push_back(in_thread([&] { return wait_for_worker(launcher); }));
  waits.push_back(in_thread([&] {
    return check_server_ready(launcher, base_url(settings.public_port) + "/api/health",
                              std::chrono::hours(1));
  }));
  waits.push_back(
      in_thread([&] { return pause_unless_shutting_down(launcher, std::chrono::hours(1)); }));
  // waiting reaching 3 only shows that each thread has started. The sleep after it gives each one
  // time to be inside its wait.
  ASSERT_TRUE(eventually([&] { return waiting == 3; }));
  std::this_thread::sleep_for(milliseconds(200));  // let them settle into their waits
  EXPECT_EQ(ended, 0);

  stop_server(launcher);
  const bool all_ended = eventually([&] { return ended == 3; }, seconds(10));
  // Joining a thread that never ended would hang the test, so in that case they are detached and
  // the assertion below reports the failure.
  for (auto& wait : waits) all_ended ? wait.join() : wait.detach();
  ASSERT_TRUE(all_ended) << "a wait went on after shutdown was marked";
  // Once shutting down, waits are over at once, and no warning is written.
  EXPECT_FALSE(pause_unless_shutting_down(launcher, std::chrono::hours(1)));
  EXPECT_FALSE(check_server_ready(launcher, base_url(settings.public_port), std::chrono::hours(1)));
  EXPECT_TRUE(recording.out.empty());
  EXPECT_TRUE(recording.err.empty());
}

TEST(ServerLauncherTest, WorkerCommandCarriesPortsParentAndAbsoluteDataRoot) {
  LauncherSettings settings;
  settings.public_port = 5310;
  settings.worker_port = 5311;
  // The fourth argument is a port and the fifth is the data root.
  auto command = node_server_command(settings, "/rt/node", "/app", 5311, "relative/data");
  EXPECT_EQ(command.program, "/rt/node");
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"--env-file-if-exists=.env",
                                                         "--experimental-strip-types",
                                                         "src/main.ts"}));
  EXPECT_EQ(command.working_dir, fs::path("/app"));
  using Env = std::vector<std::pair<std::string, std::string>>;
  // A relative data root is made absolute against the current folder. PLENK_PARENT_PID is this
  // process's own pid.
  EXPECT_EQ(command.environment,
            (Env{{"PORT", "5311"},
                 {"PLENK_PUBLIC_PORT", "5310"},
                 {"NODE_WORKER_PORT", "5311"},
                 {"PLENK_PARENT_PID", std::to_string(getpid())},
                 {"PLENK_DATA_DIR", (fs::current_path() / "relative/data").string()}}));
  // An empty data root stays an empty string instead of becoming the current folder.
  EXPECT_EQ(node_server_command(settings, "node", "/app", 5310, "").environment.back(),
            (std::pair<std::string, std::string>{"PLENK_DATA_DIR", ""}));
}

TEST(ServerLauncherTest, ServerCommandSetsStaticDirOnlyWhenTheAppHasOne) {
  TempDir dir;
  LauncherSettings settings;
  using Env = std::vector<std::pair<std::string, std::string>>;
  // With default settings the expected ports are 4310 and 4311. PLENK_WORKER_SUPERVISOR is always
  // "external" here.
  const Env base_env = {{"PORT", "4310"},
                        {"NODE_WORKER_PORT", "4311"},
                        {"PLENK_WORKER_SUPERVISOR", "external"},
                        {"PLENK_DATA_DIR", "/data"}};
  // The test's own environment must lack PLENK_STATIC_DIR before checking when the builder adds
  // it.
  ASSERT_EQ(std::getenv("PLENK_STATIC_DIR"), nullptr);

  auto without_app = native_server_command(settings, "/bin/quorvex-server", std::nullopt, "/data");
  EXPECT_EQ(without_app.program, "/bin/quorvex-server");
  EXPECT_TRUE(without_app.arguments.empty());
  EXPECT_FALSE(without_app.working_dir.has_value());
  EXPECT_EQ(without_app.environment, base_env);

  // An app root without assets/public sets the working folder but adds no static folder.
  auto app_without_assets = native_server_command(settings, "/bin/quorvex-server", dir.path, "/data");
  EXPECT_EQ(app_without_assets.working_dir, dir.path);
  EXPECT_EQ(app_without_assets.environment, base_env);

  fs::create_directories(dir.path / "assets/public");
  auto app_with_assets = native_server_command(settings, "/bin/quorvex-server", dir.path, "/data");
  Env with_static = base_env;
  with_static.emplace_back("PLENK_STATIC_DIR", (dir.path / "assets/public").string());
  // PLENK_STATIC_DIR goes last, after the four base entries.
  EXPECT_EQ(app_with_assets.environment, with_static);
}

// A history.sqlite counts only directly in the root, in live/ or in demo/, and only when it is a
// non-empty file.
TEST(ServerLauncherTest, DatabaseCountsOnlyWhenNotEmpty) {
  const struct {
    const char* file;
    std::string content;
    bool counts;
  } cases[] = {
      {"live/history.sqlite", "x", true},
      {"demo/history.sqlite", "x", true},
      {"history.sqlite", "x", true},
      {"live/history.sqlite", "", false},
      {"other/history.sqlite", "x", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so files from earlier cases cannot make a later one count.
    TempDir dir;
    write_file(dir.path / c.file, c.content);
    EXPECT_EQ(database_already_initialised(dir.path), c.counts) << c.file;
  }
  TempDir dir;
  // A folder with the database's name is not a file and so does not count.
  fs::create_directories(dir.path / "live/history.sqlite");  // a folder of that name
  EXPECT_FALSE(database_already_initialised(dir.path));
}

// ---- The search rules, seen from a driver in its own folders ----

nlohmann::json resolve_in(LauncherRun& run) {
  // The resolve command must exit with 0 within 30 s and print JSON on its first line. If there is
  // no output, a null json is returned so the caller's checks fail instead of throwing.
  run.spawn({"resolve"});
  auto status = wait_for_exit(run.driver, seconds(30));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  auto lines = lines_of(run.out_text());
  EXPECT_FALSE(lines.empty()) << run.err_text();
  return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines[0]);
}

// In each row, the path in found must win over every other place filled. For example, bin/ beats
// resources/bin/, and anything beside the executable beats the working folder.
TEST(ServerLauncherTest, FindsTheServerProgramInItsSearchOrder) {
  const struct {
    std::vector<std::string> beside_exe;  // where quorvex-server is placed
    std::string in_working_dir;           // or under the working folder
    std::string found;                    // which one is taken
  } cases[] = {
      {{"quorvex-server", "bin/quorvex-server"}, "", "quorvex-server"},
      {{"bin/quorvex-server", "resources/bin/quorvex-server"}, "", "bin/quorvex-server"},
      {{"../Resources/bin/quorvex-server", "resources/bin/quorvex-server"}, "",
       "../Resources/bin/quorvex-server"},
      {{"resources/bin/quorvex-server"}, "target/release/quorvex-server",
       "resources/bin/quorvex-server"},
      {{}, "target/debug/quorvex-server", "cwd:target/debug/quorvex-server"},
      {{}, "target/release/quorvex-server", "cwd:target/release/quorvex-server"},
  };
  for (const auto& c : cases) {
    LauncherRun run({});
    for (const auto& place : c.beside_exe) {
      write_file(run.exe_dir / place, "#!/bin/sh\n");
    }
    if (!c.in_working_dir.empty()) {
      write_file(run.working_dir / c.in_working_dir, "#!/bin/sh\n");
    }
    // A "cwd:" prefix marks a path under the working folder, and substr(4) strips those four
    // characters. Without the prefix, the path is beside the executable.
    fs::path expected = c.found.starts_with("cwd:") ? run.working_dir / c.found.substr(4)
                                                    : run.exe_dir / c.found;
    auto found = resolve_in(run);
    // The resolved path comes back canonical, so the expectation is canonicalised too. This
    // matters for the "../Resources" row.
    EXPECT_EQ(found["target"], (nlohmann::json{{"native", fs::canonical(expected).string()}}))
        << c.found;
  }
}

TEST(ServerLauncherTest, FallsBackToTheAppFolderThenFails) {
  {
    // with_app gives the run an app folder, and Resources/app is added beside it. Resolution takes
    // Resources/app.
    LauncherRun run({.with_app = true});
    // Both the bundle's Resources/app and app hold src/main.ts: the first wins.
    quorvex::testing::make_app_folder(run.dir.path / "Resources/app");
    auto found = resolve_in(run);
    std::string app = fs::canonical(run.dir.path / "Resources/app").string();
    EXPECT_EQ(found["appRoot"], app);
    // When no server program is found, the target names the runtime and the app root to run with
    // it.
    EXPECT_EQ(found["target"], (nlohmann::json{{"runtime", run.runtime}, {"appRoot", app}}));
  }
  {
    LauncherRun run({});
    // working_dir/.. canonicalises to run.dir.path, so the appRoot is that folder.
    quorvex::testing::make_app_folder(run.working_dir / "..");  // "..": the last candidate
    auto found = resolve_in(run);
    EXPECT_EQ(found["appRoot"], fs::canonical(run.dir.path).string());
  }
  {
    LauncherRun run({});
    auto found = resolve_in(run);
    EXPECT_TRUE(found["appRoot"].is_null());
    // With neither a program nor an app, the target carries only the error and appRoot is null.
    EXPECT_EQ(found["target"],
              (nlohmann::json{{"error", "Neither quorvex-server nor src/main.ts could be located."}}));
  }
}

TEST(ServerLauncherTest, FindsTheRuntime) {
  {
    // QUORVEX_NODE_PATH naming an existing relative path: used as written.
    LauncherRun run({});
    write_file(run.working_dir / "tools/node", "");
    run.extra_env = {{"QUORVEX_NODE_PATH", "tools/node"}};
    // The relative value comes back exactly as written, not canonicalised.
    EXPECT_EQ(resolve_in(run)["node"], "tools/node");
  }
  {
    // A missing one is passed over; the bundle's bin folder comes next.
    LauncherRun run({});
    write_file(run.exe_dir / "bin/node", "");
    write_file(run.exe_dir / "node", "");
    run.extra_env = {{"QUORVEX_NODE_PATH", (run.dir.path / "missing/node").string()}};
    // bin/node beside the executable is taken before the node placed directly beside it.
    EXPECT_EQ(resolve_in(run)["node"], fs::canonical(run.exe_dir / "bin/node").string());
  }
}

TEST(ServerLauncherTest, DataRootFromEnvironmentOrPerUserFolderOrLegacyLink) {
  {
    LauncherRun run({});
    // PLENK_DATA_DIR set, even to an empty string, is taken as the data root.
    run.extra_env = {{"PLENK_DATA_DIR", ""}};
    EXPECT_EQ(resolve_in(run)["dataRoot"], "");
  }
  const std::string per_user_tail = "Library/Application Support/Quorvex/data";
  {
    // No per-user root, a legacy database in the working folder: the
    // per-user root becomes a link to it.
    LauncherRun run({});
    run.set_data_dir = false;
    write_file(run.working_dir / ".local/live/history.sqlite", "x");
    auto found = resolve_in(run);
    fs::path per_user = run.home / per_user_tail;
    EXPECT_EQ(found["dataRoot"], per_user.string());
    EXPECT_TRUE(fs::is_symlink(per_user));
    // The link points at the canonical legacy .local folder, and databaseExists reflects the
    // database behind it.
    EXPECT_EQ(fs::read_symlink(per_user), fs::canonical(run.working_dir / ".local"));
    EXPECT_EQ(found["databaseExists"], true);
  }
  {
    // An existing per-user root, even empty, is kept and the legacy folder
    // is not used.
    LauncherRun run({});
    run.set_data_dir = false;
    write_file(run.working_dir / ".local/live/history.sqlite", "x");
    fs::path per_user = run.home / per_user_tail;
    fs::create_directories(per_user);
    auto found = resolve_in(run);
    EXPECT_EQ(found["dataRoot"], per_user.string());
    EXPECT_FALSE(fs::is_symlink(per_user));
    // The existing root holds no database, so databaseExists is false even though the legacy
    // folder has one.
    EXPECT_EQ(found["databaseExists"], false);
  }
  {
    // Nothing anywhere: the per-user root is created.
    LauncherRun run({});
    run.set_data_dir = false;
    auto found = resolve_in(run);
    EXPECT_EQ(found["dataRoot"], (run.home / per_user_tail).string());
    // The per-user root is created as a real folder, not a link.
    EXPECT_TRUE(fs::is_directory(run.home / per_user_tail));
  }
}

}  // namespace
}  // namespace quorvex::desktop::testing
