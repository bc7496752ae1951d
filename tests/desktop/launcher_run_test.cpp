// The launcher, the watchdog and the exit path, run by the headless driver
// against the real quorvex-server and the stand-in worker.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/http_client.h"
#include "desktop/launcher_steps.h"
#include "desktop/server_launcher.h"
#include "tests/desktop/support/launcher_fixture.h"

namespace quorvex::desktop::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// After the desktop has ended: none of the workers it started runs and
// nothing listens on the ports where it started something.
void expect_nothing_left(LauncherRun& run) {
  // Holds only the workers the desktop started. In the first test, two processes that the test
  // starts itself leave the records empty.
  for (const auto& record : run.records()) {
    pid_t pid = record.at("pid").get<pid_t>();
    EXPECT_FALSE(process_alive(pid)) << "worker " << pid << " outlived the desktop";
  }
  // Both ports are checked even when a run used only one. The fallback mode never listens on the
  // worker port, so that check holds trivially there.
  EXPECT_TRUE(find_port_listeners(run.public_port).empty());
  EXPECT_TRUE(find_port_listeners(run.worker_port).empty());
}

// What the stand-in recorded of a worker the desktop started.
void expect_worker_started_by(const LauncherRun& run, const nlohmann::json& record,
                              std::uint16_t port) {
  // The worker must be a direct child of the desktop process that the driver runs, not of a shell
  // or some other launcher.
  EXPECT_EQ(record.at("ppid").get<pid_t>(), run.driver.pid);
  EXPECT_EQ(record.at("runtime"), run.runtime);
  // This JSON array comparison is order sensitive, so the runtime's arguments must appear exactly
  // in this sequence.
  EXPECT_EQ(record.at("argv"), (nlohmann::json{"--env-file-if-exists=.env",
                                               "--experimental-strip-types", "src/main.ts"}));
  // The worker runs from the app folder. `app_root` is dereferenced, so this helper only fits
  // layouts built with `with_app`.
  EXPECT_EQ(record.at("cwd"), run.app_root->string());
  const auto& env = record.at("env");
  // The caller picks the expected port: the worker port for a companion worker, and the public
  // port when the worker serves as the fallback server.
  EXPECT_EQ(env.at("PORT"), std::to_string(port));
  EXPECT_EQ(env.at("PLENK_PUBLIC_PORT"), std::to_string(run.public_port));
  EXPECT_EQ(env.at("NODE_WORKER_PORT"), std::to_string(run.worker_port));
  // Must agree with the ppid checked above: the desktop's own pid is both announced in the
  // environment and seen as the parent.
  EXPECT_EQ(env.at("PLENK_PARENT_PID"), std::to_string(run.driver.pid));
  EXPECT_EQ(env.at("PLENK_DATA_DIR"), run.data_root.string());
  EXPECT_EQ(env.at("HOME"), run.home.string());  // the rest of the desktop's environment
}

// Both ports are already served by healthy processes the test owns. The desktop must adopt them,
// start nothing, and stop nothing at exit.
TEST(LauncherRunTest, AdoptsAHealthyServerAndWorkerAndLeavesThemAtExit) {
  LauncherRun run({.with_server = true, .with_app = true});
  // A 404 from the health path counts as healthy.
  ChildProcess server =
      run.start_foreign_worker(run.public_port, {{"QUORVEX_STAND_IN_HEALTH_STATUS", "404"}});
  // No health override here, so this process answers its probe in the default way.
  ChildProcess worker = run.start_foreign_worker(run.worker_port);
  run.run();
  // On failure the desktop's standard error is printed, to show why start-up did not end as
  // started.
  ASSERT_TRUE(run.started()) << run.err_text();
  EXPECT_NE(run.out_text().find(run.line("Healthy server already active on port " +
                                         std::to_string(run.public_port))),
            std::string::npos);
  // A clean exit path returns status 0 even though it had nothing to stop.
  EXPECT_EQ(run.stop(), 0);
  // An empty record list means the desktop spawned no worker of its own.
  EXPECT_TRUE(run.records().empty());
  // No shutdown and no port reclaim: the exit path only touches processes the desktop itself
  // started.
  EXPECT_EQ(run.out_text().find("Shutting down"), std::string::npos);
  EXPECT_EQ(run.out_text().find("Reclaiming"), std::string::npos);
  EXPECT_TRUE(process_alive(server.pid));
  EXPECT_TRUE(process_alive(worker.pid));
  // Adopting healthy processes must not produce any warning at all.
  EXPECT_EQ(run.err_text(), "");
  // These processes belong to the test, so the test kills and reaps them itself.
  kill_and_reap(server);
  kill_and_reap(worker);
}

// The public port is served but the worker port is empty. The desktop must keep the foreign server
// and start only a worker.
TEST(LauncherRunTest, AdoptedServerGetsItsWorkerRespawned) {
  LauncherRun run({.with_server = true, .with_app = true});
  ChildProcess server = run.start_foreign_worker(run.public_port);
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  // `line_index` returns -1 when no line matches. The "down" report is a warning, so it is looked
  // for on standard error.
  EXPECT_NE(line_index(run.err_text(), "Node worker is down on port " +
                                           std::to_string(run.worker_port)),
            -1);
  EXPECT_NE(run.out_text().find(run.line("Companion Node worker healthy at " +
                                         base(run.worker_port))),
            std::string::npos);
  auto records = run.records();
  // Exactly one spawn: the missing worker, not a second server.
  ASSERT_EQ(records.size(), 1u);
  expect_worker_started_by(run, records[0], run.worker_port);

  // The exit path stops the worker it spawned and leaves the adopted server alone.
  EXPECT_EQ(run.stop(), 0);
  EXPECT_NE(run.out_text().find(run.line("Shutting down companion Node worker...")),
            std::string::npos);
  EXPECT_EQ(run.out_text().find("Shutting down server process"), std::string::npos);
  EXPECT_TRUE(process_alive(server.pid));  // adopted: not ours to stop
  EXPECT_FALSE(process_alive(records[0].at("pid").get<pid_t>()));
  kill_and_reap(server);
}

// With a healthy server but no worker and no app folder, no worker can be spawned. The desktop
// then kills whatever holds the public port and starts the server program itself.
TEST(LauncherRunTest, ForcedRestartReclaimsThePortsAndStartsTheServerProgram) {
  // A healthy server, its worker down and no app folder to start one from.
  LauncherRun run({.with_server = true, .with_app = false});
  // A foreign process holds the public port. It is the one the desktop must reclaim.
  ChildProcess stale = run.start_foreign_worker(run.public_port);
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  std::string err = run.err_text();
  std::string out = run.out_text();
  // These messages are expected in this order: the missing app root forces a full restart, the
  // restart kills the public port, and the port's owner is reclaimed by its pid.
  EXPECT_NE(err.find(run.line("WARNING: cannot locate app root (src/main.ts not found); forcing "
                              "full restart…")),
            std::string::npos);
  EXPECT_NE(err.find(run.line("Node worker spawn failed — killing port " +
                              std::to_string(run.public_port) + " and restarting both servers…")),
            std::string::npos);
  EXPECT_NE(out.find(run.line("Reclaiming port " + std::to_string(run.public_port) +
                              " from orphaned PID " + std::to_string(stale.pid))),
            std::string::npos);
  // `wait_for_exit` gives nullopt if the process is still running after 10 s. The test owns this
  // child, so it reaps it here.
  auto status = wait_for_exit(stale, seconds(10));
  ASSERT_TRUE(status.has_value());
  // The reclaim used SIGKILL, not a polite SIGTERM.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // Even after the restart there is still no app folder, so the server comes up without a
  // companion worker and only warns.
  EXPECT_NE(err.find(run.line("WARNING: src/main.ts not found; companion Node worker not started. "
                              "Proxied routes will be unavailable.")),
            std::string::npos);
  EXPECT_NE(out.find(run.line("Quorvex server initialized and healthy at " +
                              base(run.public_port))),
            std::string::npos);

  // The server program answers now, started by the desktop.
  auto listeners = find_port_listeners(run.public_port);
  // Exactly one process holds the public port after the restart.
  ASSERT_EQ(listeners.size(), 1u);
  // The command line in /proc names quorvex-server. This proves the port is now served by the real
  // server program, not by the foreign process that was there before.
  EXPECT_NE(read_file("/proc/" + std::to_string(listeners[0]) + "/cmdline").find("quorvex-server"),
            std::string::npos);

  // The server the desktop started is shut down at exit, and nothing it started is left behind.
  EXPECT_EQ(run.stop(), 0);
  EXPECT_NE(run.out_text().find(run.line("Shutting down server process...")), std::string::npos);
  expect_nothing_left(run);
}

// With no database under the data root yet, the worker is started and found healthy before the
// server program starts.
TEST(LauncherRunTest, FreshDataRootStartsTheWorkerBeforeTheServer) {
  LauncherRun run({.with_server = true, .with_app = true, .with_static = true});
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  std::string out = run.out_text();
  // Each milestone is located by line index. The `EXPECT_LT` checks below then prove the order,
  // and a missing line (-1) after the first one makes its comparison fail.
  long spawning = line_index(out, "Spawning companion Node worker on port " +
                                      std::to_string(run.worker_port) + ": \"" + run.runtime +
                                      "\" in \"" + run.app_root->string() + "\"");
  long worker_healthy = line_index(out, "Companion Node worker healthy at");
  long starting = line_index(out, "Starting quorvex-server: ");
  long healthy = line_index(out, "Quorvex server initialized and healthy at");
  // Guards the first index, so a run that never spawned shows its whole output instead of a
  // misleading order failure.
  ASSERT_NE(spawning, -1) << out;
  EXPECT_LT(spawning, worker_healthy);
  EXPECT_LT(worker_healthy, starting);
  EXPECT_LT(starting, healthy);
  // The worker's health must be reported only once, so it is not awaited a second time after the
  // server comes up.
  EXPECT_EQ(count_of(out, "Companion Node worker healthy"), 1u);
  // The logged start command carries the data root quoted.
  EXPECT_NE(out.find("PLENK_DATA_DIR=\"" + run.data_root.string() + "\""), std::string::npos);

  auto records = run.records();
  ASSERT_EQ(records.size(), 1u);
  expect_worker_started_by(run, records[0], run.worker_port);

  // The server program's own environment and working folder.
  auto listeners = find_port_listeners(run.public_port);
  ASSERT_EQ(listeners.size(), 1u);
  // Reads the live server's environment from /proc through its listening pid.
  auto env = process_environment(listeners[0]);
  EXPECT_EQ(env["PORT"], std::to_string(run.public_port));
  EXPECT_EQ(env["NODE_WORKER_PORT"], std::to_string(run.worker_port));
  // Tells the server that its worker is supervised from outside. The watchdog-restart test expects
  // the same value after a restart.
  EXPECT_EQ(env["PLENK_WORKER_SUPERVISOR"], "external");
  EXPECT_EQ(env["PLENK_DATA_DIR"], run.data_root.string());
  // The static folder lies under the app root because this layout was built `with_static`.
  EXPECT_EQ(env["PLENK_STATIC_DIR"], (*run.app_root / "assets/public").string());
  // The server program runs with the app root as its working folder.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(listeners[0]) + "/cwd"), *run.app_root);
  // It opened its database under the data root it was given.
  EXPECT_TRUE(eventually([&] { return fs::exists(run.data_root / "live/history.sqlite"); }));

  // Both children the desktop started are shut down at exit.
  EXPECT_EQ(run.stop(), 0);
  std::string after = run.out_text();
  EXPECT_NE(after.find(run.line("Shutting down server process...")), std::string::npos);
  EXPECT_NE(after.find(run.line("Shutting down companion Node worker...")), std::string::npos);
  expect_nothing_left(run);
}

// A database already exists, so the server program must be up before the worker is awaited. A
// `PLENK_STATIC_DIR` that is set must be passed through untouched, even when it is empty.
TEST(LauncherRunTest, ExistingDatabaseStartsTheServerFirstAndKeepsAGivenStaticDir) {
  LauncherRun run({.with_server = true, .with_app = true, .with_static = true});
  // The folder must exist first, because sqlite3 creates the database file but not its parent
  // folders.
  fs::create_directories(run.data_root / "live");
  {
    // Seeds a real database with one table and one row, so the data root counts as existing.
    SpawnRequest create;
    create.program = "sqlite3";
    create.arguments = {(run.data_root / "live/history.sqlite").string(),
                        "CREATE TABLE Seed(x); INSERT INTO Seed VALUES (1);"};
    auto child = spawn_process(create);
    ASSERT_TRUE(child.ok());
    // No time limit here: sqlite3 is expected to end quickly by itself.
    wait_for_exit(*child);
  }
  // Present in the desktop's environment, even empty: passed through as is.
  run.extra_env = {{"PLENK_STATIC_DIR", ""}};
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  std::string out = run.out_text();
  // The worker is still spawned first, but its health is awaited only after the server is healthy.
  // This is the reverse of the order in the fresh-data-root test.
  long spawning = line_index(out, "Spawning companion Node worker on port");
  long starting = line_index(out, "Starting quorvex-server: ");
  long healthy = line_index(out, "Quorvex server initialized and healthy at");
  long worker_healthy = line_index(out, "Companion Node worker healthy at");
  // A missing worker-healthy line would make every order check below meaningless, so it is
  // asserted first.
  ASSERT_NE(worker_healthy, -1) << out;
  EXPECT_LT(spawning, starting);
  EXPECT_LT(starting, healthy);
  EXPECT_LT(healthy, worker_healthy);

  auto listeners = find_port_listeners(run.public_port);
  ASSERT_EQ(listeners.size(), 1u);
  auto env = process_environment(listeners[0]);
  // The key's presence is asserted with `count` first, because `env[...]` would insert an empty
  // entry and make the next check pass on its own.
  ASSERT_EQ(env.count("PLENK_STATIC_DIR"), 1u);
  EXPECT_EQ(env["PLENK_STATIC_DIR"], "");
  EXPECT_EQ(run.stop(), 0);
  expect_nothing_left(run);
}

// A worker that answers its health probe with 500 only triggers a warning. Start-up still
// succeeds.
TEST(LauncherRunTest, AWorkerThatNeverGetsHealthyIsOnlyReported) {
  LauncherRun run({.with_server = true, .with_app = true});
  // Goes into the desktop's environment, which the worker inherits, so the worker's health probe
  // answers 500.
  run.extra_env = {{"QUORVEX_STAND_IN_HEALTH_STATUS", "500"}};
  // Timings are passed as "name=value" strings. A 1500 ms worker limit appears in the warning as
  // "1.5s".
  auto timings = fast_timings();
  timings.push_back("worker_ready_limit=1500");
  run.run(timings);
  ASSERT_TRUE(run.started()) << run.err_text();
  EXPECT_NE(run.err_text().find(run.line("WARNING: companion Node worker did not respond at " +
                                         base(run.worker_port) +
                                         "/api/health within 1.5s. Proxied routes may fail.")),
            std::string::npos);
  // The server program comes up healthy despite the failing worker.
  EXPECT_NE(run.out_text().find("Quorvex server initialized and healthy"), std::string::npos);
  EXPECT_EQ(run.stop(), 0);
  expect_nothing_left(run);
}

// SIGTERM while the start-up waits for a process that never gets healthy:
// the waits end with the exit path, the start-up writes nothing more and
// starts nothing more, and the desktop is gone within moments, not after
// the wait's limit.
TEST(LauncherRunTest, EndingDuringAStartThatNeverGetsHealthyIsPromptAndLeavesNothing) {
  // Each case names the log line after which the start-up is in its long wait, and says which port
  // the awaited process listens on.
  const struct {
    const char* name;
    Installation layout;
    const char* waiting_after;  // the start-up is in its long wait after this line
    bool worker_port;           // the process awaited listens on the worker port
  } cases[] = {
      {"worker awaited before the server program", {.with_server = true, .with_app = true},
       "Spawning companion Node worker on port", true},
      {"the fallback awaited as the public server", {.with_server = false, .with_app = true},
       "Spawning Node server fallback", false},
  };
  // Each case uses a fresh run, so its ports and records do not mix with those of the other case.
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case's name.
    SCOPED_TRACE(c.name);
    LauncherRun run(c.layout);
    // Every process the desktop starts answers its health probe with 500 and so never gets
    // healthy.
    run.extra_env = {{"QUORVEX_STAND_IN_HEALTH_STATUS", "500"}};
    // The driver is spawned directly rather than through `run()`, so the test can signal it while
    // start-up is still waiting.
    std::vector<std::string> arguments = {"run", std::to_string(run.public_port),
                                          std::to_string(run.worker_port)};
    for (const auto& timing : fast_timings()) arguments.push_back(timing);
    // Limits far beyond the test's patience: only the exit path ends them.
    arguments.push_back("worker_ready_limit=600000");
    // Both limits are raised, so whichever wait the case reaches cannot end by its own timeout.
    arguments.push_back("server_ready_limit=600000");
    // Returns without waiting for start-up to finish.
    run.spawn(arguments);
    // In the fallback case the awaited process listens on the public port instead of the worker
    // port.
    std::uint16_t awaited_port = c.worker_port ? run.worker_port : run.public_port;
    // Both conditions must hold: the spawn line has been written, and the process's port is open.
    // Only then is the desktop inside its health wait.
    ASSERT_TRUE(eventually([&] {
      return run.out_text().find(c.waiting_after) != std::string::npos &&
             !find_port_listeners(awaited_port).empty();
    })) << run.out_text() << run.err_text();
    std::this_thread::sleep_for(milliseconds(500));  // a few failed probes into the wait

    // The time is taken just before the signal, so the measured time covers only the exit path.
    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(run.driver.pid, SIGTERM), 0);
    // Gives nullopt if the driver has not exited within 10 s. The assertion below then fails with
    // its output.
    auto status = wait_for_exit(run.driver, seconds(10));
    // The time is printed for the record, but only the 10 s bound is asserted.
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM\n"
                                    << run.out_text() << run.err_text();
    std::cout << "[ measured ] " << c.name << ": ended " << took.count() << " ms after SIGTERM"
              << std::endl;
    // The desktop handles SIGTERM through its exit path and exits normally with status 0, rather
    // than being killed by the signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    std::string out = run.out_text();
    std::string err = run.err_text();
    // The start-up never reports its outcome, either as started or as not started.
    EXPECT_EQ(out.find("launcher_driver: started"), std::string::npos);
    EXPECT_EQ(out.find("launcher_driver: not started"), std::string::npos);
    EXPECT_EQ(out.find("start-up still running"), std::string::npos) << out;
    EXPECT_NE(out.find("launcher_driver: stopped"), std::string::npos) << out;
    // After the exit line: only the exit path's own lines.
    long exit_line = line_index(out, "Application exiting. Cleaning up child processes...");
    ASSERT_NE(exit_line, -1) << out;
    auto lines = lines_of(out);
    // Only shutdown and reclaim lines, lines from the worker process, and the driver's final
    // "stopped" line may follow.
    for (size_t i = static_cast<size_t>(exit_line) + 1; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].find("Shutting down ") != std::string::npos ||
                  lines[i].find("Reclaiming port ") != std::string::npos ||
                  lines[i].find("stand-in worker") != std::string::npos ||
                  lines[i] == "launcher_driver: stopped")
          << "written after the exit line: " << lines[i];
    }
    // The abandoned wait must produce neither a start-up error nor a health warning.
    EXPECT_EQ(err.find("Local server startup error"), std::string::npos) << err;
    EXPECT_EQ(err.find("did not respond"), std::string::npos) << err;
    // In the first case the server program would have started after the worker; the signal stops
    // that from happening.
    EXPECT_EQ(out.find("Starting quorvex-server"), std::string::npos) << out;
    // Only the awaited process was ever started, and `expect_nothing_left` shows it did not
    // outlive the desktop.
    ASSERT_EQ(run.records().size(), 1u);
    expect_nothing_left(run);
  }
}

// Without the server program, the worker itself is started as the public server.
TEST(LauncherRunTest, WithoutTheServerProgramTheWorkerServesThePublicPort) {
  LauncherRun run({.with_server = false, .with_app = true});
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  EXPECT_NE(run.out_text().find(run.line("Spawning Node server fallback: \"" + run.runtime +
                                         "\" in \"" + run.app_root->string() + "\"")),
            std::string::npos);
  auto records = run.records();
  ASSERT_EQ(records.size(), 1u);
  // Here the worker's PORT is the public port.
  expect_worker_started_by(run, records[0], run.public_port);
  // In the fallback mode no one listens on the worker port.
  EXPECT_TRUE(find_port_listeners(run.worker_port).empty());
  EXPECT_EQ(run.stop(), 0);
  // At exit the fallback is shut down as the server process.
  EXPECT_NE(run.out_text().find(run.line("Shutting down server process...")), std::string::npos);
  expect_nothing_left(run);
}

// Having neither a server program nor an app folder is a start-up error.
TEST(LauncherRunTest, NeitherServerProgramNorAppFolderIsAnError) {
  LauncherRun run({.with_server = false, .with_app = false});
  run.run();
  EXPECT_FALSE(run.started());
  // Standard error holds exactly this single line and nothing more.
  EXPECT_EQ(run.err_text(),
            run.line("Local server startup error: Neither quorvex-server nor src/main.ts could be "
                     "located.") +
                "\n");
  // The exit path still ends with status 0 after a failed start-up.
  EXPECT_EQ(run.stop(), 0);
  // Nothing was spawned.
  EXPECT_TRUE(run.records().empty());
}

// A server that ends during start-up, here because its data folder is a
// read-only mount, is reported at once with the reason it gave, which
// reaches the desktop's standard error once: inside the start-up error.
TEST(LauncherRunTest, AServerEndingAtStartUpIsReportedWithItsOwnReason) {
  // A bind mount inside a private mount namespace needs root.
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  LauncherRun run({.with_server = true, .with_app = true});
  // The folder is created before the read-only mount, so it exists there but refuses new files.
  fs::create_directories(run.data_root / "live");
  // The desktop and its children in a mount namespace of their own, where
  // the data root is a read-only bind mount of itself.
  run.wrapper = {"unshare", "--mount", "--propagation", "private", "--",
                 "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", run.data_root.string()};
  // The long limit means a fast report can only come from noticing that the server exited, not
  // from the health wait running out.
  auto timings = fast_timings();
  timings.push_back("server_ready_limit=120000");  // far beyond the start's own end
  run.run(timings);
  EXPECT_FALSE(run.started());
  const std::string folder = (run.data_root / "live").string();
  // The server's own message, expected word for word.
  const std::string reason = "Error: cannot open the database \"" + folder + "/history.sqlite\" for writing: " +
                             "its folder \"" + folder + "\" refuses writes (Read-only file system)";
  const auto lines = lines_of(run.err_text());
  std::size_t mentions = 0;
  // Counts non-overlapping occurrences by moving past each match.
  for (std::size_t at = 0; (at = run.err_text().find(reason, at)) != std::string::npos; at += reason.size()) {
    ++mentions;
  }
  // The reason must appear exactly once. It is not echoed separately from the start-up error.
  EXPECT_EQ(mentions, 1u) << run.err_text();
  // A whole line: the start-up error, the exit status, and then the server's reason.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      run.line("Local server startup error: quorvex-server did not answer its health check at " +
                               base(run.public_port) + "/api/health: it exited with status 1: " + reason)),
            lines.end())
      << run.err_text();
  // The failed open left no partial database file behind.
  EXPECT_TRUE(fs::is_empty(run.data_root / "live"));
  EXPECT_EQ(run.stop(), 0);
  expect_nothing_left(run);
}

// A worker that dies after start-up is noticed by the watchdog and spawned again.
TEST(LauncherRunTest, WatchdogRespawnsAKilledWorker) {
  LauncherRun run({.with_server = true, .with_app = true});
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  auto first = run.records();
  ASSERT_EQ(first.size(), 1u);
  // Kills the worker the desktop started, so its port closes at once.
  kill(first[0].at("pid").get<pid_t>(), SIGKILL);

  // Waits for the watchdog's report rather than for a fixed delay.
  ASSERT_TRUE(eventually([&] {
    return run.out_text().find("Watchdog: Node worker respawned successfully.") !=
           std::string::npos;
  })) << run.out_text() << run.err_text();
  EXPECT_NE(run.err_text().find(run.line("Watchdog: Node worker is down — respawning…")),
            std::string::npos);
  // The dead worker's handle is cleaned up through the normal shutdown, tagged as coming from the
  // watchdog.
  EXPECT_NE(run.out_text().find(run.line("Shutting down companion Node worker (watchdog)...")),
            std::string::npos);
  auto records = run.records();
  // The original start and the respawn; `records[1]` is the new worker, with the same settings as
  // the first.
  ASSERT_EQ(records.size(), 2u);
  expect_worker_started_by(run, records[1], run.worker_port);
  // The respawned worker answers its health check within 2 s.
  EXPECT_TRUE(is_server_ready(base(run.worker_port) + "/api/health", seconds(2)));
  EXPECT_EQ(run.stop(), 0);
  expect_nothing_left(run);
}

// When the server program dies, the watchdog starts it again while leaving the worker alone.
TEST(LauncherRunTest, WatchdogRestartsAServerProgramThatWentDown) {
  LauncherRun run({.with_server = true, .with_app = true});
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  // The one listener is the server program the desktop started.
  auto listeners = find_port_listeners(run.public_port);
  ASSERT_EQ(listeners.size(), 1u);
  pid_t first = listeners[0];
  kill(first, SIGKILL);

  ASSERT_TRUE(eventually([&] {
    return run.out_text().find("Watchdog: server restarted.") != std::string::npos;
  })) << run.out_text() << run.err_text();
  EXPECT_NE(run.err_text().find(run.line("Watchdog: server on port " +
                                         std::to_string(run.public_port) +
                                         " is down — restarting…")),
            std::string::npos);
  EXPECT_NE(run.out_text().find(run.line("Shutting down server process (watchdog)...")),
            std::string::npos);
  listeners = find_port_listeners(run.public_port);
  ASSERT_EQ(listeners.size(), 1u);
  // The port is held by a new process, not by the one that was killed.
  EXPECT_NE(listeners[0], first);
  // The restarted server gets the same supervisor setting as the first start.
  EXPECT_EQ(process_environment(listeners[0])["PLENK_WORKER_SUPERVISOR"], "external");
  // The worker was left alone.
  EXPECT_EQ(run.records().size(), 1u);
  EXPECT_EQ(run.stop(), 0);
  expect_nothing_left(run);
}

TEST(LauncherRunTest, WatchdogReplacesAHungPublicServer) {
  // In the fallback mode the public server is the stand-in, which can be
  // told to answer its health probe with 500 while its port stays open.
  LauncherRun run({.with_server = false, .with_app = true});
  run.run();
  ASSERT_TRUE(run.started()) << run.err_text();
  // The request must succeed; after it, the port stays open while the health check fails.
  ASSERT_TRUE(http_get(base(run.public_port) + "/__stand-in/health?status=500", seconds(5)).ok());

  ASSERT_TRUE(eventually([&] {
    return run.out_text().find("Watchdog: server restarted.") != std::string::npos;
  })) << run.out_text() << run.err_text();
  // The "hung" message is for an open port that fails its health check, unlike the "down" message
  // used for a closed port.
  EXPECT_NE(run.err_text().find(run.line("Watchdog: server on port " +
                                         std::to_string(run.public_port) +
                                         " is hung — restarting…")),
            std::string::npos);
  // The first public server and its replacement.
  auto records = run.records();
  ASSERT_EQ(records.size(), 2u);
  // The hung server was stopped before it was replaced.
  EXPECT_FALSE(process_alive(records[0].at("pid").get<pid_t>()));
  // The replacement is started the same way, again on the public port.
  expect_worker_started_by(run, records[1], run.public_port);
  EXPECT_TRUE(is_server_ready(base(run.public_port) + "/api/health", seconds(2)));
  // In the fallback mode the worker port is never watched.
  EXPECT_EQ(run.err_text().find("Node worker is"), std::string::npos);
  EXPECT_EQ(run.stop(), 0);
  expect_nothing_left(run);
}

// The program's own ports, 4310 and 4311, in a private network and process
// namespace: an orphaned listener on 4310 and a stray worker are cleared, the
// server program and the worker come up on the fixed ports, and the exit
// path leaves nothing listening.
TEST(LauncherNamespaceTest, FixedPortsAreReclaimedUsedAndFreedAgain) {
  // Checks whether unshare can create private network and pid namespaces here, by running `true`
  // inside them.
  SpawnRequest probe;
  probe.program = "unshare";
  probe.arguments = {"--net", "--pid", "--fork", "--mount-proc", "true"};
  auto probe_child = spawn_process(probe);
  // Gives nullopt when the probe could not even be spawned.
  auto probe_status = probe_child.ok() ? wait_for_exit(*probe_child) : std::nullopt;
  // Skips unless the probe started and exited with status 0.
  if (!probe_status || !WIFEXITED(*probe_status) || WEXITSTATUS(*probe_status) != 0) {
    GTEST_SKIP() << "no private namespaces here (unshare needs privileges)";
  }

  // The run supplies the installation, the paths and the environment, but the script starts the
  // driver with no ports, so the program's fixed ports are used.
  LauncherRun run({.with_server = true, .with_app = true});
  // Inside the namespace, the script brings up loopback and starts two foreign workers that record
  // into a separate file. One listens on 4310 and answers health with 500; the other listens on
  // 4399. Once both listen, it starts the driver and waits for its first result line. It then
  // notes whether both ports are served, sends SIGTERM, and writes the driver's exit status and
  // any listener left afterwards.
  const char* script = R"(
set -u
ip link set lo up
worker() { "$RUNTIME" --env-file-if-exists=.env --experimental-strip-types src/main.ts; }
listening() { grep -q ":$1 00000000:0000 0A" /proc/net/tcp; }
QUORVEX_STAND_IN_RECORD="$DIR/orphans.jsonl" PORT=4310 QUORVEX_STAND_IN_HEALTH_STATUS=500 \
  worker >/dev/null 2>&1 &
QUORVEX_STAND_IN_RECORD="$DIR/orphans.jsonl" PORT=4399 worker >/dev/null 2>&1 &
until listening 10D6 && listening 112F; do sleep 0.05; done
"$DRIVER" run >"$DIR/out.txt" 2>"$DIR/err.txt" &
driver=$!
until grep -q 'launcher_driver: ' "$DIR/out.txt"; do sleep 0.1; done
listening 10D6 && listening 10D7 && echo "both ports served" >"$DIR/during.txt"
kill -TERM $driver
wait $driver
echo "desktop exit $?" >"$DIR/after.txt"
if listening 10D6 || listening 10D7; then echo "still listening" >>"$DIR/after.txt"; fi
)";
  SpawnRequest request;
  request.program = "unshare";
  // `--mount-proc` gives the namespace its own /proc, so the pids the desktop reads and reports
  // are the namespace's own.
  request.arguments = {"--net", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script};
  request.working_dir = run.working_dir;
  // RUNTIME, DRIVER and DIR are added for the script on top of the run's environment.
  request.environment = run.environment();
  request.environment.emplace_back("RUNTIME", run.runtime);
  request.environment.emplace_back("DRIVER", (run.exe_dir / "launcher_driver").string());
  request.environment.emplace_back("DIR", run.dir.path.string());
  auto child = spawn_process(request);
  ASSERT_TRUE(child.ok());
  // If the namespace run hangs, it is killed and reaped before the assertion fails.
  auto status = wait_for_exit(*child, std::chrono::seconds(120));
  if (!status) kill_and_reap(*child);
  ASSERT_TRUE(status.has_value()) << "the namespace run did not end";

  std::string out = run.out_text();
  // The two foreign workers wrote here, not to the run's own record file.
  auto orphans = quorvex::testing::read_records(run.dir.path / "orphans.jsonl");
  ASSERT_EQ(orphans.size(), 2u) << out << run.err_text();
  // Their record order is not fixed, so each pid is picked out by the port it recorded.
  std::string orphan_pid = std::to_string(orphans[0].at("port") == 4310
                                              ? orphans[0].at("pid").get<pid_t>()
                                              : orphans[1].at("pid").get<pid_t>());
  std::string stray_pid = std::to_string(orphans[0].at("port") == 4399
                                             ? orphans[0].at("pid").get<pid_t>()
                                             : orphans[1].at("pid").get<pid_t>());
  // The unhealthy listener on 4310 is reclaimed by its pid.
  EXPECT_NE(out.find(run.line("Reclaiming port 4310 from orphaned PID " + orphan_pid)),
            std::string::npos) << out;
  // The other foreign worker is reaped as a stray, although it held neither of the program's
  // ports.
  EXPECT_NE(out.find(run.line("Reaping stray Node worker PID " + stray_pid)), std::string::npos);
  EXPECT_NE(out.find(run.line("Spawning companion Node worker on port 4311: ")),
            std::string::npos);
  EXPECT_NE(out.find(run.line("Quorvex server initialized and healthy at http://127.0.0.1:4310")),
            std::string::npos);
  EXPECT_NE(out.find(run.line("Companion Node worker healthy at http://127.0.0.1:4311")),
            std::string::npos);
  // This file exists only if both fixed ports were served after the driver reported its start-up.
  EXPECT_EQ(read_file(run.dir.path / "during.txt"), "both ports served\n");
  EXPECT_NE(out.find(run.line("Shutting down server process...")), std::string::npos);
  EXPECT_NE(out.find(run.line("Shutting down companion Node worker...")), std::string::npos);
  // The exit status is 0, and no "still listening" line was appended.
  EXPECT_EQ(read_file(run.dir.path / "after.txt"), "desktop exit 0\n");
  auto records = run.records();
  // Only the companion worker the desktop spawned is in the run's records, on 4311 with 4310 as
  // its public port.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("env").at("PORT"), "4311");
  EXPECT_EQ(records[0].at("env").at("PLENK_PUBLIC_PORT"), "4310");
}

}  // namespace
}  // namespace quorvex::desktop::testing
