#pragma once
// Sale alerts that record what would reach the platform, the sales parts
// that menu items and commands find in an app's managed state, and an app
// over the recording shell with both, for tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "desktop/app.h"
#include "desktop/sales_monitor.h"
#include "desktop/setup.h"
#include "tests/desktop/support/fake_shell.h"
#include "tests/desktop/support/stub_http_server.h"

namespace quorvex::desktop::testing {

// Records "notify <title> | <body>", "attention" and "badge <label>"
// ("badge (none)" when the badge is cleared).
inline SaleAlerts recording_sale_alerts(const std::shared_ptr<Recorder>& recorder) {
  return SaleAlerts{
      .notify = [recorder](const Notification& n) -> Status {
        recorder->add("notify " + n.title + " | " + n.body);
        return ok_status();
      },
      .request_attention = [recorder] { recorder->add("attention"); },
      .set_badge = [recorder](const std::optional<std::string>& label) {
        recorder->add("badge " + label.value_or("(none)"));
      },
  };
}

// Registers recording alerts and a sales monitor that polls `base_url`.
inline void manage_sales_parts(const AppHandle& app, const std::string& base_url,
                               const std::shared_ptr<Recorder>& recorder) {
  const SaleAlerts alerts = recording_sale_alerts(recorder);
  manage(app->managed, std::make_shared<SaleAlerts>(alerts));
  manage(app->managed,
         std::make_shared<SalesMonitor>(SalesMonitor{
             .settings = {.base_url = base_url,
                          .period = std::chrono::milliseconds(20000),
                          .request_timeout = std::chrono::milliseconds(3000)},
             .alerts = alerts,
             .print_line = {}}));
}

// An app over the recording shell, whose tasks run when the test runs `io`,
// with recording alerts and a sales monitor that polls `server`.
struct RecordingApp {
  boost::asio::io_context io;
  std::shared_ptr<FakeShell> fake = std::make_shared<FakeShell>();
  SharedState state = make_shared_state();
  AppHandle app = make_app(fake_shell_functions(fake), io.get_executor(),
                           Console{[](std::string_view) {}, [](std::string_view) {}}, state);
  StubHttpServer server;
  std::shared_ptr<Recorder> alert_log = std::make_shared<Recorder>();

  RecordingApp() { manage_sales_parts(app, server.base_url(), alert_log); }
};

}  // namespace quorvex::desktop::testing
