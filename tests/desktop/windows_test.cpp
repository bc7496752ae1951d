/*
 * Tests window creation, navigation policy and page-process recovery against a FakeShell that
 * records each call it receives as a string such as "create main" or "open <url>", in order, along
 * with the first time each string appeared. The fixture builds an app over the fake and an
 * io_context that nothing runs until a test calls io.run(), so work a window function posts, such
 * as showing and focusing the main window, can be checked separately from what happens at once.
 * guard_main_navigation is called directly with a fresh fake per case, and the recovery counting
 * is driven both through the stored window callbacks and through after_page_process_ended with
 * fixed clock values.
 */
#include "desktop/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "desktop/setup.h"
#include "tests/desktop/support/fake_shell.h"

namespace quorvex::desktop {
namespace {

using ::testing::ElementsAre;
using testing::fake_shell_functions;
using testing::FakeShell;

// Each test gets its own fake and io_context, so recorded calls never carry over between tests;
// the Console discards both streams.
struct WindowsFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<FakeShell> fake = std::make_shared<FakeShell>();
  AppHandle app = make_app(fake_shell_functions(fake), io.get_executor(),
                           Console{[](std::string_view) {}, [](std::string_view) {}},
                           make_shared_state());
};

TEST_F(WindowsFixture, MainWindowIsCreatedHiddenOnTheDashboardAndShownLater) {
  Result<Window> window = create_main_window(app);
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->label, "main");
  // Before io.run only the creation is recorded, because the main window is created hidden and its
  // showing is posted.
  EXPECT_THAT(fake->recorder->snapshot(), ElementsAre("create main"));

  const WindowConfig& config = fake->windows.at("main");
  EXPECT_EQ(config.url, "http://127.0.0.1:4310/");
  EXPECT_EQ(config.title.rfind("Quorvex - ", 0), 0u) << config.title;
  EXPECT_NE(config.title.find(kMarketplaceProgramName), std::string::npos) << config.title;
  EXPECT_EQ(config.inner_size.width, 1440);
  EXPECT_EQ(config.inner_size.height, 940);
  ASSERT_TRUE(config.min_inner_size.has_value());
  EXPECT_EQ(config.min_inner_size->width, 1080);
  EXPECT_EQ(config.min_inner_size->height, 720);
  EXPECT_FALSE(config.visible);
  EXPECT_TRUE(config.closing_ends_program);
  EXPECT_FALSE(config.closing_hides);
  ASSERT_TRUE(config.on_navigation);
  EXPECT_THAT(config.top_level_origins,
              ElementsAre("http://127.0.0.1:4310", "http://localhost:4310"));
  EXPECT_EQ(config.instead_of_form_resubmission, "http://127.0.0.1:4310/");

  // run returns once the posted show and focus are done, and the delay elapses in real time, so
  // this test takes at least 600 ms.
  io.run();
  EXPECT_THAT(fake->recorder->snapshot(), ElementsAre("create main", "show main", "focus main"));
  auto& at = fake->recorder->first_at;
  // first_at maps each recorded string to the first time it was seen, so the difference measures
  // the delay from creation to showing.
  EXPECT_GE(at.at("show main") - at.at("create main"), std::chrono::milliseconds(600));

  // The stored guard is the main window's: it sends outside pages away.
  EXPECT_FALSE(config.on_navigation(
      {"https://www.example.com/", false, NavigationStage::top_level_answer, "GET"}));
  // The guard refuses the outside answer and hands its address to the shell's open, which is why
  // the latest recorded call is the open.
  EXPECT_EQ(fake->recorder->snapshot().back(), "open https://www.example.com/");
}

TEST_F(WindowsFixture, SecondMainWindowCallShowsAndFocusesTheFirst) {
  ASSERT_TRUE(create_main_window(app).ok());
  io.run();
  // A Boost.Asio io_context that ran out of work stays stopped until restarted; without this the
  // second run would return at once and the second show and focus would never appear.
  io.restart();
  // The second call creates nothing: it returns the existing "main" and only show and focus are
  // recorded again.
  Result<Window> again = create_main_window(app);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->label, "main");
  io.run();
  EXPECT_THAT(fake->recorder->snapshot(),
              ElementsAre("create main", "show main", "focus main", "show main", "focus main"));
}

TEST_F(WindowsFixture, MainWindowFailureCarriesTheShellsError) {
  fake->refuse_creation["main"] = "display went away";
  Result<Window> window = create_main_window(app);
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error().message, "Failed creating main window: display went away");
  // A failed creation posts nothing, so even after running the context only the attempt is
  // recorded.
  io.run();
  EXPECT_THAT(fake->recorder->snapshot(), ElementsAre("create main"));
}

TEST_F(WindowsFixture, ScannerWindowIsCreatedOnceHiddenOnTheBlankPage) {
  ASSERT_TRUE(create_scanner_worker_window(app).ok());
  Result<Window> again = create_scanner_worker_window(app);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->label, "scanner-worker");
  // The second call neither creates again nor posts any show or focus, so one creation is all that
  // is recorded.
  io.run();
  EXPECT_THAT(fake->recorder->snapshot(), ElementsAre("create scanner-worker"));

  const WindowConfig& config = fake->windows.at("scanner-worker");
  EXPECT_FALSE(config.url.has_value());
  EXPECT_EQ(config.title, "Quorvex Scanner Worker");
  EXPECT_EQ(config.inner_size.width, 1280);
  EXPECT_EQ(config.inner_size.height, 800);
  EXPECT_FALSE(config.min_inner_size.has_value());
  EXPECT_FALSE(config.visible);
  // The scanner window carries no navigation guard, no allowed top-level origins and no
  // replacement page for form resubmission, unlike the main window.
  EXPECT_FALSE(config.on_navigation);
  EXPECT_TRUE(config.top_level_origins.empty());
  EXPECT_EQ(config.instead_of_form_resubmission, "");
  EXPECT_FALSE(config.closing_ends_program);
  EXPECT_TRUE(config.closing_hides);
}

TEST_F(WindowsFixture, ScannerWindowFailureCarriesTheShellsError) {
  fake->refuse_creation["scanner-worker"] = "out of windows";
  Result<Window> window = create_scanner_worker_window(app);
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error().message, "Failed creating scanner worker window: out of windows");
}

// Each case runs on a fresh fake, so the snapshot holds only what that one guard call opened; a
// null `opened` means the guard must open nothing.
TEST(GuardMainNavigation, OpensOutsideAddressesAndRefusesNewWindows) {
  struct Case {
    NavigationRequest request;
    bool proceeds;
    const char* opened;  // null: nothing opened
  };
  auto before = [](std::string url, bool new_window = false, std::string method = "GET") {
    return NavigationRequest{std::move(url), new_window, NavigationStage::request, std::move(method)};
  };
  auto answered = [](std::string url) {
    return NavigationRequest{std::move(url), false, NavigationStage::top_level_answer, "GET"};
  };
  auto failed = [](std::string url) {
    return NavigationRequest{std::move(url), false, NavigationStage::top_level_failure, "GET"};
  };
  auto redirected = [](std::string url) {
    return NavigationRequest{std::move(url), false, NavigationStage::request, "GET", true};
  };
  const Case cases[] = {
      {before("http://127.0.0.1:4310/dashboard"), true, nullptr},
      {answered("http://127.0.0.1:4310/dashboard"), true, nullptr},
      {before("about:blank"), true, nullptr},
      // An outside page may be a frame's until its answer says otherwise.
      {before("https://www.example.com/shirt?id=7"), true, nullptr},
      {answered("https://www.example.com/shirt?id=7"), false, "https://www.example.com/shirt?id=7"},
      {before("https://www.example.com/form", false, "POST"), false, "https://www.example.com/form"},
      // The sign-in page is never requested by the window, in any frame.
      {before("http://127.0.0.1:4310/auth/amazon-ads/?s=1"), false,
       "http://localhost:4310/auth/amazon-ads/?s=1"},
      // A new window is never opened, whether its page is local or not.
      {before("http://127.0.0.1:4310/report", true), false, nullptr},
      {before("https://www.example.com/", true), false, "https://www.example.com/"},
      // A failed top-level load keeps the page; an outside one (refused
      // before its request, or unreachable) goes to the browser, and the
      // local server's own failure shows so that it can be reloaded.
      {failed("https://unreachable.invalid/a?b#c"), false, "https://unreachable.invalid/a?b#c"},
      {failed("http://127.0.0.1/x"), false, "http://127.0.0.1/x"},
      {failed("ftp://files.example/shirt.png"), false, nullptr},
      {failed("http://localhost:4310/dashboard"), true, nullptr},
      // A redirect out of the web: refused, and no browser gets it.
      {redirected("file:///etc/hostname"), false, nullptr},
      {redirected("data:text/html,<p>x</p>"), false, nullptr},
      {redirected("http://localhost:4310/next"), true, nullptr},
      {redirected("https://www.example.com/after"), true, nullptr},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeShell>();
    Shell shell = fake_shell_functions(fake);
    EXPECT_EQ(guard_main_navigation(shell, c.request), c.proceeds)
        << c.request.url << " at stage " << static_cast<int>(c.request.stage);
    if (c.opened) {
      EXPECT_THAT(fake->recorder->snapshot(), ElementsAre(std::string("open ") + c.opened));
    } else {
      EXPECT_THAT(fake->recorder->snapshot(), ::testing::IsEmpty()) << c.request.url;
    }
  }
}

TEST_F(WindowsFixture, AnEndedPageProcessReloadsTheDashboardUntilItKeepsEnding) {
  ASSERT_TRUE(create_main_window(app).ok());
  const WindowConfig& config = fake->windows.at("main");
  ASSERT_TRUE(config.on_page_process_ended);
  // last reads only the newest recorded call, so each check sees what the most recent end caused.
  auto last = [&] { return fake->recorder->snapshot().back(); };
  const std::string dashboard = "load main http://127.0.0.1:4310/";
  config.on_page_process_ended();
  EXPECT_EQ(last(), dashboard);
  // The loop starts at 1 because one end has already loaded; with kPageReloadsInARow of 3, ends
  // one to three each load the dashboard and the fourth gives the notice.
  for (int end = 1; end < kPageReloadsInARow; ++end) {
    config.on_page_process_ended();
    EXPECT_EQ(last(), dashboard);
  }
  // Ending soon after each load: no more loads, a notice instead.
  config.on_page_process_ended();
  EXPECT_EQ(last(), "message main: " + std::string(kPageGaveUpNotice));
  // After giving up, last would still read the notice whatever happened, so silence is checked by
  // the number of recorded calls staying the same.
  const std::size_t events = fake->recorder->snapshot().size();
  config.on_page_process_ended();
  EXPECT_EQ(fake->recorder->snapshot().size(), events);
  // Reload tries again, and counts anew; a page that answered a form post
  // gives way to the dashboard.
  reload_main_window(app);
  EXPECT_EQ(last(), dashboard);
  // The first reload after giving up loads the dashboard outright; the next one goes through the
  // shell's reload with the dashboard named as the page to use instead.
  reload_main_window(app);
  EXPECT_EQ(last(), "reload main instead http://127.0.0.1:4310/");
  config.on_page_process_ended();
  // The count started anew with the reload, so an end now loads again rather than staying silent.
  EXPECT_EQ(last(), dashboard);
}

TEST_F(WindowsFixture, TheShownScannerWindowReloadsItsPageUntilItKeepsEndingAndEachChallengeCountsAnew) {
  ASSERT_TRUE(create_scanner_worker_window(app).ok());
  const WindowConfig& config = fake->windows.at("scanner-worker");
  ASSERT_TRUE(config.on_page_process_ended);
  auto last = [&] { return fake->recorder->snapshot().back(); };
  const std::string notice = "message scanner-worker: " + std::string(kChallengePageGaveUpNotice);
  // Hidden, nobody waits for its page: nothing is loaded, nothing counted.
  config.on_page_process_ended();
  // While the scanner window is hidden an end records nothing at all, so the creation is still the
  // latest call.
  EXPECT_EQ(last(), "create scanner-worker");
  ASSERT_TRUE(app->shell.show_window("scanner-worker").ok());
  for (int round = 0; round < 2; ++round) {
    // Each round takes kPageReloadsInARow reloads of the current page, then one notice, then
    // silence; restarting recovery makes the second round repeat the first exactly.
    for (int end = 0; end < kPageReloadsInARow; ++end) {
      config.on_page_process_ended();
      EXPECT_EQ(last(), "reload scanner-worker") << "round " << round << ", end " << end;
    }
    config.on_page_process_ended();
    EXPECT_EQ(last(), notice) << "round " << round;
    const std::size_t events = fake->recorder->snapshot().size();
    config.on_page_process_ended();
    EXPECT_EQ(fake->recorder->snapshot().size(), events);
    // The next challenge loaded in the window.
    start_scanner_page_recovery_anew(app);
  }
}

TEST(PageRecovery, OnlyEndsSoonAfterEachLoadCountTowardsGivingUp) {
  using Clock = std::chrono::steady_clock;
  // A value-initialized time point is the clock's epoch, so every moment below is a plain offset
  // from it and the test never reads the real clock.
  const Clock::time_point start{};
  PageRecovery recovery;
  auto at = [&](std::chrono::seconds since) { return after_page_process_ended(recovery, start + since); };
  EXPECT_EQ(at(std::chrono::seconds(0)), PageRecoveryStep::load_again);
  EXPECT_EQ(at(std::chrono::seconds(5)), PageRecoveryStep::load_again);
  // Long after the last load: a fresh count.
  EXPECT_EQ(at(std::chrono::seconds(5) + kSoonAfterReload), PageRecoveryStep::load_again);
  EXPECT_EQ(recovery.quick_ends, 0);
  const auto base = std::chrono::seconds(5) + kSoonAfterReload;
  // Counting from the end at base, the next kPageReloadsInARow - 1 quick ends still load again and
  // the one after them gives the notice.
  for (int quick = 1; quick < kPageReloadsInARow; ++quick) {
    EXPECT_EQ(at(base + std::chrono::seconds(quick)), PageRecoveryStep::load_again);
  }
  EXPECT_EQ(at(base + std::chrono::seconds(kPageReloadsInARow)), PageRecoveryStep::show_notice);
  // Once the notice is given, every later end yields nothing, even one an hour after the last
  // load.
  EXPECT_EQ(at(base + std::chrono::hours(1)), PageRecoveryStep::nothing);
}

TEST_F(WindowsFixture, StartupErrorWindowShowsItsLineWithTheMenuAndEndsTheProgram) {
  ASSERT_TRUE(create_startup_error_window(app, "[Quorvex Desktop] Local server startup error: <no> & more").ok());
  const WindowConfig& config = fake->windows.at("startup-error");
  EXPECT_EQ(config.url, std::nullopt);
  // The message is stored exactly as given, with its angle brackets and ampersand left unescaped
  // in the config.
  EXPECT_EQ(config.message, "[Quorvex Desktop] Local server startup error: <no> & more");
  EXPECT_TRUE(config.visible);
  EXPECT_TRUE(config.shows_application_menu);
  EXPECT_TRUE(config.closing_ends_program);
  EXPECT_FALSE(config.on_command);

  fake->refuse_creation["startup-error"] = "no display";
  fake->windows.clear();
  Result<Window> refused = create_startup_error_window(app, "x");
  ASSERT_FALSE(refused.ok());
  // A refused creation carries the shell's reason after the window's own prefix, like the main and
  // scanner windows.
  EXPECT_EQ(refused.error().message, "Failed creating start-up error window: no display");
}

TEST(GuardMainNavigation, RefusesEvenWhenTheBrowserCannotBeOpened) {
  auto fake = std::make_shared<FakeShell>();
  fake->refuse_open_url = "no application handles https";
  Shell shell = fake_shell_functions(fake);
  EXPECT_FALSE(guard_main_navigation(
      shell, {"https://www.example.com/", false, NavigationStage::top_level_answer, "GET"}));
  // The guard still refuses when the browser cannot be opened, so a failure to open never lets the
  // outside page load in the window; the attempt to open is still recorded.
  EXPECT_THAT(fake->recorder->snapshot(), ElementsAre("open https://www.example.com/"));
}

}  // namespace
}  // namespace quorvex::desktop
