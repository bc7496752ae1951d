/*
 * Checks the desktop's startup and exit hooks against a fake shell. The launcher hooks and
 * background parts are replaced by lambdas that log to the fake's recorder, together with both
 * console streams. run_setup_hook does some work at once (menu, scanner window, scanner line) and
 * leaves the rest as tasks on the io_context, which run_tasks drains. The startup task calls
 * ensure_server_running. On success it starts the watchdog, then creates, shows and focuses the
 * main window; on failure it writes one error line and opens a startup-error window. If shutdown
 * is seen after the answer, the task does none of this.
 */
#include "desktop/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/desktop/support/fake_shell.h"

namespace quorvex::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using testing::fake_shell_functions;
using testing::FakeShell;

// One recorder sees the shell, the launcher, the background parts and both
// console streams, so the order across all of them can be checked.
struct SetupFixture : ::testing::Test {
  // The io_context runs no threads of its own, so tasks run only inside run_tasks. Checks made
  // before run_tasks see only the hook's immediate steps.
  boost::asio::io_context io;
  std::shared_ptr<FakeShell> fake = std::make_shared<FakeShell>();
  // This is the fake's own recorder, so the shell's window events and the lambdas' events land in
  // one ordered list.
  std::shared_ptr<testing::Recorder> events = fake->recorder;
  std::vector<std::string> out_lines;
  std::vector<std::string> err_lines;
  SharedState state = make_shared_state();
  // The answer ensure_server_running gives. Setting an Error takes the startup-failure path.
  Status server = ok_status();
  // Read by the hooks through shutting_down. One test flips it from inside ensure_server_running.
  bool shutting_down = false;
  AppHandle app;
  LauncherHooks launcher;
  BackgroundParts parts;

  SetupFixture() {
    Console console{
        .out = [this](std::string_view line) { out_lines.emplace_back(line); events->add("out"); },
        .err = [this](std::string_view line) { err_lines.emplace_back(line); events->add("err"); },
    };
    app = make_app(fake_shell_functions(fake), io.get_executor(), console, state);
    launcher = LauncherHooks{
        .ensure_server_running = [this]() -> asio::awaitable<Status> {
          events->add("ensure_server_running");
          co_return server;
        },
        .start_worker_watchdog = [this] { events->add("start_worker_watchdog"); },
        .stop_server = [this] { events->add("stop_server"); },
        .shutting_down = [this] { return shutting_down; },
    };
    parts = BackgroundParts{
        .install_menu = [this](const AppHandle&, bool show_zero_badge) -> Status {
          events->add(show_zero_badge ? "menu, zero badge on" : "menu, zero badge off");
          // The menu always fails here, yet the tests expect setup to go on with the scanner
          // window and the server.
          return Error{"menus are not supported here"};
        },
        .sales_monitor = [this](AppHandle got, SalesStateHandle sales,
                                ShowZeroBadgeHandle flag) -> asio::awaitable<void> {
          // The monitor must receive the same app and shared-state handles that setup was given.
          EXPECT_EQ(got, app);
          EXPECT_EQ(sales, state.sales);
          EXPECT_EQ(flag, state.show_zero_badge);
          events->add("sales_monitor");
          co_return;
        },
        .scanner_worker = [this](AppHandle got) -> asio::awaitable<void> {
          EXPECT_EQ(got, app);
          events->add("scanner_worker");
          co_return;
        },
    };
  }

  // Runs every task the setup spawned to its end.
  void run_tasks() { io.run(); }
};

TEST_F(SetupFixture, SetupRunsItsStepsInOrderThenStartsServerAndMainWindow) {
  run_setup_hook(app, launcher, parts, state);
  // Before any task has run: menu, scanner window, scanner line.
  EXPECT_THAT(events->snapshot(), ElementsAre("menu, zero badge on", "create scanner-worker", "out"));
  EXPECT_THAT(out_lines,
              ElementsAre("[Quorvex Desktop] Scanner background worker started (polling every 1000ms)"));

  run_tasks();
  EXPECT_THAT((std::vector<std::string>{"ensure_server_running", "start_worker_watchdog",
                                        "create main", "show main", "focus main"}),
              IsSubsetOf(events->snapshot()));
  // position gives all.size() for an event that is missing. The IsSubsetOf check above makes sure
  // each event is present, so these comparisons mean something.
  const auto all = events->snapshot();
  auto position = [&](const std::string& event) {
    return std::find(all.begin(), all.end(), event) - all.begin();
  };
  EXPECT_LT(position("ensure_server_running"), position("start_worker_watchdog"));
  EXPECT_LT(position("start_worker_watchdog"), position("create main"));
  EXPECT_LT(position("create main"), position("show main"));
  EXPECT_LT(position("show main"), position("focus main"));
  EXPECT_EQ(std::count(all.begin(), all.end(), "sales_monitor"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "scanner_worker"), 1);
  EXPECT_THAT(err_lines, IsEmpty());
}

TEST_F(SetupFixture, StartupFailureWritesOneLineAndShowsItInsteadOfTheMainWindow) {
  server = Error{"Neither quorvex-server nor src/main.ts could be located."};
  run_setup_hook(app, launcher, parts, state);
  run_tasks();
  const std::string line =
      "[Quorvex Desktop] Local server startup error: Neither quorvex-server nor src/main.ts could be located.";
  EXPECT_THAT(err_lines, ElementsAre(line));
  const auto all = events->snapshot();
  // On failure no watchdog starts and no main window is created.
  EXPECT_EQ(std::count(all.begin(), all.end(), "start_worker_watchdog"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "create main"), 0);
  EXPECT_FALSE(fake->windows.contains("main"));
  // The same line in a window that carries the menu, so the program can be
  // quit.
  ASSERT_TRUE(fake->windows.contains("startup-error"));
  EXPECT_EQ(fake->windows.at("startup-error").message, line);
  // The rest of the program keeps running.
  EXPECT_TRUE(fake->windows.contains("scanner-worker"));
  EXPECT_EQ(std::count(all.begin(), all.end(), "sales_monitor"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "scanner_worker"), 1);
}

TEST_F(SetupFixture, StartupAnsweredAfterTheExitBeganOpensAndWritesNothing) {
  // The exit path marks shutdown while the launcher is still at work; the
  // launcher then gives up with an error, or had just succeeded.
  for (Status answer : {Status(Error{"the desktop is shutting down"}), ok_status()}) {
    SCOPED_TRACE(answer.ok() ? "success" : "failure");
    // The fixture lives across both rounds, so the recorder and error lines are cleared each time.
    events->events.clear();
    err_lines.clear();
    server = answer;
    // The flag turns true during the launcher call, before the task acts on its answer, just as an
    // exit arriving mid-start would.
    launcher.ensure_server_running = [this]() -> asio::awaitable<Status> {
      events->add("ensure_server_running");
      shutting_down = true;
      co_return server;
    };
    // io.restart lets run work again after an earlier run ran out of tasks.
    io.restart();
    // Only the startup task is spawned, so ensure_server_running is the one event expected.
    spawn_task(app, run_startup_task(app, launcher));
    run_tasks();
    EXPECT_THAT(events->snapshot(), ElementsAre("ensure_server_running"));
    EXPECT_THAT(err_lines, IsEmpty());
    EXPECT_THAT(out_lines, IsEmpty());
    shutting_down = false;
  }
}

TEST_F(SetupFixture, MainWindowFailureIsWrittenAndTheWatchdogStays) {
  // The fake refuses to create "main" with this text. The error line wraps it behind two prefixes.
  fake->refuse_creation["main"] = "display went away";
  run_setup_hook(app, launcher, parts, state);
  run_tasks();
  EXPECT_THAT(err_lines, ElementsAre("[Quorvex Desktop] Failed to create main window: "
                                     "Failed creating main window: display went away"));
  const auto all = events->snapshot();
  // The watchdog starts before the window is attempted, so a window failure leaves it running.
  EXPECT_EQ(std::count(all.begin(), all.end(), "start_worker_watchdog"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "show main"), 0);
}

TEST_F(SetupFixture, ScannerLineIsWrittenEvenWhenItsWindowFails) {
  fake->refuse_creation["scanner-worker"] = "out of windows";
  run_setup_hook(app, launcher, parts, state);
  run_tasks();
  // The scanner line is written even though its window failed, and that failure writes no error
  // line.
  EXPECT_THAT(out_lines,
              ElementsAre("[Quorvex Desktop] Scanner background worker started (polling every 1000ms)"));
  EXPECT_THAT(err_lines, IsEmpty());
  EXPECT_TRUE(fake->windows.contains("main"));
}

TEST_F(SetupFixture, PartsThatAreMissingAreNeitherStartedNorAnnounced) {
  // With no parts there is no menu, monitor, scanner task or scanner line, but the scanner window
  // is still created.
  run_setup_hook(app, launcher, BackgroundParts{}, state);
  run_tasks();
  EXPECT_THAT(out_lines, IsEmpty());
  EXPECT_THAT(events->snapshot(), ElementsAre("create scanner-worker", "ensure_server_running",
                                              "start_worker_watchdog", "create main", "show main",
                                              "focus main"));
}

TEST_F(SetupFixture, MenuIsBuiltWithTheBadgeSwitchAsItStands) {
  state.show_zero_badge->on = false;
  run_setup_hook(app, launcher, parts, state);
  // The menu is built with the badge switch as it stands when setup runs.
  EXPECT_EQ(events->snapshot().front(), "menu, zero badge off");
}

TEST_F(SetupFixture, ExitHandlerWritesItsLineThenStopsTheChildren) {
  run_exit_handler(app, launcher);
  // The line is written before stop_server is called.
  EXPECT_THAT(events->snapshot(), ElementsAre("out", "stop_server"));
  EXPECT_THAT(out_lines,
              ElementsAre("[Quorvex Desktop] Application exiting. Cleaning up child processes..."));
}

TEST(MakeApp, RegistersSalesStateAndBadgeSwitchOnceByType) {
  boost::asio::io_context io;
  SharedState state = make_shared_state();
  AppHandle app = make_app(Shell{}, io.get_executor(), Console{}, state);
  // make_app registers the state's own handles by type, so lookups return the same pointers.
  EXPECT_EQ(managed<SharedSalesState>(app->managed), state.sales);
  EXPECT_EQ(managed<ShowZeroBadge>(app->managed), state.show_zero_badge);
  // Registering a second object of a type already held is refused, and the first stays.
  EXPECT_FALSE(manage(app->managed, std::make_shared<SharedSalesState>()));
  EXPECT_EQ(managed<SharedSalesState>(app->managed), state.sales);

  // Fresh state: nothing recorded yet, the "0" badge on.
  EXPECT_FALSE(state.sales->value.initialized);
  EXPECT_EQ(state.sales->value.figures.todayUnits, 0);
  EXPECT_TRUE(state.show_zero_badge->on.load());
}

}  // namespace
}  // namespace quorvex::desktop
