// The native commands against the recording shell: who may call them, what
// each answers and does, and the errors a page sees.

#include "desktop/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/sales_monitor.h"
#include "desktop/setup.h"
#include "tests/desktop/support/fake_shell.h"
#include "tests/desktop/support/recording_alerts.h"
#include "tests/desktop/support/stub_http_server.h"

namespace quorvex::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kDashboard[] = "http://127.0.0.1:4310/dashboard";
constexpr char kInitialState[] =
    R"({"initialized":false,"totalUnits":0,"todayUnits":0,"totalCancelled":0,)"
    R"("todayCancelled":0,"totalReturned":0,"todayReturned":0,"todayRoyalties":0.0,)"
    R"("latestSaleObservedAt":"","latestCancelObservedAt":"","latestReturnObservedAt":""})";

struct CommandsFixture : ::testing::Test, testing::RecordingApp {
  // Calls `command` from the main window's dashboard and runs the runtime
  // until every task has ended. None: the command was not handled; an
  // unanswered call fails the test.
  std::optional<Result<std::string>> call(const std::string& command,
                                          const std::string& arguments = "{}",
                                          const std::string& page = kDashboard,
                                          std::optional<std::string> document = std::nullopt) {
    std::optional<Result<std::string>> answer;
    bool answered = false;
    CommandCall request{.window = "main",
                        .page_url = page,
                        .document_url = document.value_or(page),
                        .command = command,
                        .arguments = arguments};
    const bool handled = dispatch_command(app, request, [&](Result<std::string> result) {
      EXPECT_FALSE(answered) << command << " answered twice";
      answered = true;
      answer = std::move(result);
    });
    io.run();
    io.restart();
    if (!handled) {
      EXPECT_FALSE(answered) << command << " answered although not handled";
      return std::nullopt;
    }
    EXPECT_TRUE(answered) << command << " never answered";
    return answer;
  }

  std::vector<std::string> take_alerts() {
    std::lock_guard lock(alert_log->mutex);
    return std::exchange(alert_log->events, {});
  }

  static std::string text(const std::optional<Result<std::string>>& answer) {
    if (!answer) return "(not handled)";
    return answer->ok() ? answer->value() : "error: " + answer->error().message;
  }
};

TEST_F(CommandsFixture, OnlyPagesOfTheLocalServerMayCall) {
  struct Case {
    const char* page;
    const char* document;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4310/", "http://127.0.0.1:4310/", true},
      {"http://localhost:4310/dashboard?tab=1", "http://localhost:4310/dashboard?tab=1", true},
      {"https://www.amazon.com/dp/B0TEST", "https://www.amazon.com/dp/B0TEST", false},
      {"data:text/html,<p>x</p>", "data:text/html,<p>x</p>", false},
      {"about:blank", "about:blank", false},
      {"https://127.0.0.1:4310/", "https://127.0.0.1:4310/", false},
      {"http://127.0.0.1:4311/", "http://127.0.0.1:4311/", false},
      {"http://127.0.0.1/", "http://127.0.0.1/", false},
      // The window has begun loading a local page while a remote document
      // still calls, and the other way round.
      {"http://127.0.0.1:4310/", "https://www.amazon.com/", false},
      {"https://www.amazon.com/", "http://127.0.0.1:4310/", false},
  };
  for (const Case& c : cases) {
    for (const char* command : {"window_close", "desktop_open_external", "no_such_command"}) {
      const auto answer = call(command, R"({"url":"https://example.com/"})", c.page, c.document);
      if (c.allowed) {
        if (std::string(command) == "no_such_command") {
          EXPECT_FALSE(answer.has_value()) << c.page;
        } else {
          EXPECT_EQ(text(answer), "null") << c.page << " " << command;
        }
      } else {
        EXPECT_EQ(text(answer), "error: " + std::string(kCommandsRefused))
            << c.page << " " << c.document << " " << command;
      }
    }
  }
  // Only the allowed pages reached the shell.
  EXPECT_THAT(fake->recorder->snapshot(),
              ElementsAre("close main", "open https://example.com/", "close main",
                          "open https://example.com/"));
}

TEST_F(CommandsFixture, WindowControlsActOnTheCallingWindowAndAnswerTheShellsErrors) {
  EXPECT_EQ(text(call("window_minimize")), "null");
  EXPECT_EQ(text(call("window_close")), "null");
  EXPECT_EQ(text(call("window_is_maximized")), "false");
  EXPECT_THAT(fake->recorder->snapshot(), ElementsAre("minimize main", "close main"));

  fake->refuse_window_operations = "no window labelled `main`";
  EXPECT_EQ(text(call("window_minimize")), "error: no window labelled `main`");
  EXPECT_EQ(text(call("window_close")), "error: no window labelled `main`");
  EXPECT_EQ(text(call("window_maximize")), "error: no window labelled `main`");
  // An unreadable state reads as not maximised.
  EXPECT_EQ(text(call("window_is_maximized")), "false");
  // A refused maximise sends no event.
  EXPECT_EQ(fake->recorder->snapshot().back(), "maximize main");
}

TEST_F(CommandsFixture, MaximizeTogglesAndTellsEveryPageAndTheCallingPage) {
  EXPECT_EQ(text(call("window_maximize")), "true");
  EXPECT_EQ(text(call("window_is_maximized")), "true");
  EXPECT_EQ(text(call("window_maximize")), "false");
  EXPECT_THAT(
      fake->recorder->snapshot(),
      ElementsAre("maximize main", "event window:maximized-change: true",
                  "script main: window.dispatchEvent(new CustomEvent('window:maximized-change', "
                  "{ detail: true }));",
                  "restore main", "event window:maximized-change: false",
                  "script main: window.dispatchEvent(new CustomEvent('window:maximized-change', "
                  "{ detail: false }));"));

  // When the state cannot be read, the asked-for state is reported.
  fake->unreadable_maximized_state = true;
  EXPECT_EQ(text(call("window_maximize")), "true");
}

TEST_F(CommandsFixture, OpenExternalTakesOnlyHttpAndHttpsAddresses) {
  struct Case {
    const char* arguments;
    const char* answer;
    const char* opened;  // null: nothing opened
  };
  const Case cases[] = {
      {R"({"url":"  https://example.com/a?b=1 \n"})", "null", "https://example.com/a?b=1"},
      {R"({"url":"http://127.0.0.1:4310/auth/amazon-ads"})", "null",
       "http://127.0.0.1:4310/auth/amazon-ads"},
      {R"({"url":"HTTPS://EXAMPLE.COM/"})", "error: Only http/https URLs are allowed", nullptr},
      {R"({"url":"mailto:seller@example.com"})", "error: Only http/https URLs are allowed",
       nullptr},
      {R"j({"url":"javascript:alert(1)"})j", "error: Only http/https URLs are allowed", nullptr},
      {R"({"url":""})", "error: Only http/https URLs are allowed", nullptr},
      {R"({})",
       "error: invalid arguments for command `desktop_open_external`: missing field `url` at "
       "line 1 column 2",
       nullptr},
      {R"({"url":7})",
       "error: invalid arguments for command `desktop_open_external`: url: invalid type: "
       "integer `7`, expected a string at line 1 column 8",
       nullptr},
  };
  for (const Case& c : cases) {
    const std::size_t before = fake->recorder->snapshot().size();
    EXPECT_EQ(text(call("desktop_open_external", c.arguments)), c.answer) << c.arguments;
    const auto after = fake->recorder->snapshot();
    if (c.opened) {
      ASSERT_EQ(after.size(), before + 1) << c.arguments;
      EXPECT_EQ(after.back(), std::string("open ") + c.opened);
    } else {
      EXPECT_EQ(after.size(), before) << c.arguments;
    }
  }
  fake->refuse_open_url = "no application opens https://example.com/";
  EXPECT_EQ(text(call("desktop_open_external", R"({"url":"https://example.com/"})")),
            "error: no application opens https://example.com/");
}

TEST_F(CommandsFixture, SalesCheckPollsThenAnswersTheRecordedState) {
  // The server is down: the answer is the state as it stands.
  server.script({{500, "{}"}});
  EXPECT_EQ(text(call("desktop_trigger_sales_check")), kInitialState);

  server.script({{200, R"({"todayUnits":3,"totalUnits":40,"todayRoyalties":12.5,)"
                       R"("latestSale":{"observedAt":"2026-12-13T10:00:00Z"}})"}});
  EXPECT_EQ(text(call("desktop_trigger_sales_check")),
            R"({"initialized":true,"totalUnits":40,"todayUnits":3,"totalCancelled":0,)"
            R"("todayCancelled":0,"totalReturned":0,"todayReturned":0,"todayRoyalties":12.5,)"
            R"("latestSaleObservedAt":"2026-12-13T10:00:00Z","latestCancelObservedAt":"",)"
            R"("latestReturnObservedAt":""})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests.back().find("GET /api/platforms/desktop/sales-status"), std::string::npos);
  EXPECT_NE(requests.back().find("x-plenk-request: local-desktop"), std::string::npos);
  // The first answered poll only records; the badge follows the switch.
  EXPECT_THAT(alert_log->snapshot(), ElementsAre("badge 3"));
}

TEST_F(CommandsFixture, TestNotificationShowsTheSaleAndRaisesTheBadgeByOne) {
  EXPECT_EQ(text(call("desktop_test_sale_notification", R"({"details":null})")), "true");
  std::vector<std::string> alerts = take_alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_THAT(alerts[0], ::testing::StartsWith("notify "));
  EXPECT_THAT(alerts[0], ::testing::HasSubstr("Vintage Beaver Woodcut Hoodie"));
  EXPECT_THAT(alerts[0], ::testing::HasSubstr("5.25"));
  EXPECT_EQ(alerts[1], "attention");
  EXPECT_EQ(alerts[2], "badge 1");

  // Members the page leaves out stay absent: the notification's own
  // defaults apply. The badge shows even when the switch is off.
  state.show_zero_badge->on = false;
  EXPECT_EQ(text(call("desktop_test_sale_notification", R"({"details":{"title":"Cat Tee"}})")),
            "true");
  alerts = take_alerts();
  ASSERT_EQ(alerts.size(), 3u);
  const Notification only_title = sale_notification(
      NotificationDetails{.title = "Cat Tee", .royalty = std::nullopt, .marketplace = std::nullopt}, 1);
  EXPECT_EQ(alerts[0], "notify " + only_title.title + " | " + only_title.body);
  EXPECT_EQ(alerts[2], "badge 2");
  EXPECT_EQ(state.sales->value.figures.todayUnits, 2);

  // An absent details member counts as null; a malformed one is refused.
  EXPECT_EQ(text(call("desktop_test_sale_notification", "{}")), "true");
  EXPECT_THAT(take_alerts().at(0), ::testing::HasSubstr("Vintage Beaver Woodcut Hoodie"));
  EXPECT_EQ(text(call("desktop_test_sale_notification", R"({"details":"x"})")),
            "error: invalid arguments for command `desktop_test_sale_notification`: details: "
            "invalid type: string \"x\", expected struct NotificationDetails at line 1 column 14");
}

TEST_F(CommandsFixture, ScannerWakeAnswersAfterOnePassOfThePump) {
  EXPECT_EQ(text(call("desktop_scanner_wake")), "true");

  int passes = 0;
  manage(app->managed, std::make_shared<ScannerWake>(ScannerWake{
                           .pump_once = [&passes](AppHandle) -> asio::awaitable<void> {
                             ++passes;
                             co_return;
                           }}));
  EXPECT_EQ(text(call("desktop_scanner_wake")), "true");
  EXPECT_EQ(passes, 1);
}

}  // namespace
}  // namespace quorvex::desktop
