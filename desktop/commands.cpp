/*
 * Answers the web page's calls to the desktop: dispatch_command refuses any call whose page or
 * document URL is not a local server address, then routes by command name to window controls,
 * external URL opening, or tasks spawned on the app's runtime. Per-command argument objects are
 * read from JSON, and each handled command answers through its reply, directly or from the spawned
 * task. The tasks take managed sales state, monitor, alerts and scanner as looked up at call time,
 * and each checks for a null one. command_handler holds the app weakly, so a call after the app is
 * gone is reported as unhandled.
 */
#include "desktop/commands.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/json_reader.h"
#include "common/unicode.h"
#include "desktop/navigation.h"
#include "desktop/sale_notifications.h"
#include "desktop/sales_monitor.h"
#include "desktop/sales_state.h"

namespace quorvex::desktop {
namespace {

// The same name serves the shell-wide event and the DOM CustomEvent that maximize raises in the
// window.
constexpr std::string_view kMaximizedChangeEvent = "window:maximized-change";

struct OpenExternalArguments {
  std::string url;
};
constexpr auto describe_json(JsonTag<OpenExternalArguments>) {
  return json_record("OpenExternalArguments", json_field("url", &OpenExternalArguments::url));
}

struct TestNotificationArguments {
  std::optional<NotificationDetails> details;
};
constexpr auto describe_json(JsonTag<TestNotificationArguments>) {
  return json_record("TestNotificationArguments",
                     json_field("details", &TestNotificationArguments::details));
}

// Shown by desktop_test_sale_notification when the call carries no details.
const NotificationDetails kCommandSampleSale{
    .title = "Vintage Beaver Woodcut Hoodie",
    .royalty = 5.25,
    .marketplace = "US",
};

std::string json_boolean(bool value) { return value ? "true" : "false"; }

// Reads the argument object of `command`; the error names the command, as
// the shell's own refusal of a malformed call does.
template <class Arguments>
Result<Arguments> read_arguments(const CommandCall& call) {
  JsonResult<Arguments> read = read_json<Arguments>(call.arguments);
  if (!read) {
    return Error{"invalid arguments for command `" + call.command +
                 "`: " + read.error().text_with_path()};
  }
  return std::move(read).value();
}

// Success answers JSON null; a failure passes on only its message.
void answer_status(const CommandReply& reply, const Status& status) {
  if (status) {
    reply(std::string("null"));
  } else {
    reply(Error{status.error().message});
  }
}

void maximize(const AppHandle& app, const CommandCall& call, CommandReply reply) {
  const Result<bool> before = app->shell.is_maximized(call.window);
  // A failed query counts as not maximized, so the toggle then maximizes.
  const bool wanted = !(before.ok() && *before);
  app->shell.set_maximized(
      call.window, wanted,
      [weak = std::weak_ptr<App>(app), window = call.window, wanted,
       reply = std::move(reply)](Status done) {
        if (!done) {
          reply(Error{done.error().message});
          return;
        }
        const AppHandle app = weak.lock();
        if (!app) {
          reply(json_boolean(wanted));
          return;
        }
        const Result<bool> after = app->shell.is_maximized(window);
        // If the state cannot be read back, the requested state is reported instead.
        const std::string state = json_boolean(after.ok() ? *after : wanted);
        // The state goes out twice, through the shell's event channel and as a DOM event in the
        // calling window; the script's result is ignored.
        app->shell.emit_event(std::string(kMaximizedChangeEvent), state);
        (void)app->shell.evaluate_script(
            window, "window.dispatchEvent(new CustomEvent('window:maximized-change', { detail: " +
                        state + " }));");
        reply(state);
      });
}

void open_external(const AppHandle& app, const CommandCall& call, const CommandReply& reply) {
  Result<OpenExternalArguments> arguments = read_arguments<OpenExternalArguments>(call);
  if (!arguments) {
    reply(Error{arguments.error().message});
    return;
  }
  const std::string url(trim_white_space(arguments->url));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    reply(Error{"Only http/https URLs are allowed"});
    return;
  }
  answer_status(reply, app->shell.open_url(url));
}

// Everything the desktop commands need, looked up when the command is
// called; a program that registered less answers what it can.
struct DesktopParts {
  SalesStateHandle sales;
  ShowZeroBadgeHandle show_zero_badge;
  std::shared_ptr<SalesMonitor> monitor;
  std::shared_ptr<SaleAlerts> alerts;
  std::shared_ptr<ScannerWake> scanner;
};

DesktopParts desktop_parts(const AppHandle& app) {
  return DesktopParts{
      .sales = managed<SharedSalesState>(app->managed),
      .show_zero_badge = managed<ShowZeroBadge>(app->managed),
      .monitor = managed<SalesMonitor>(app->managed),
      .alerts = managed<SaleAlerts>(app->managed),
      .scanner = managed<ScannerWake>(app->managed),
  };
}

asio::awaitable<void> trigger_sales_check(DesktopParts parts, CommandReply reply) {
  SalesState copy;
  if (parts.sales) {
    // Without a monitor the stored state is answered without polling first.
    if (parts.monitor) {
      const bool show_zero = parts.show_zero_badge && parts.show_zero_badge->on.load();
      poll_sales_status(*parts.monitor, *parts.sales, show_zero);
    }
    // Copied under the lock so the JSON is built without holding it.
    std::lock_guard lock(parts.sales->mutex);
    copy = parts.sales->value;
  }
  reply(sales_state_json(copy));
  co_return;
}

asio::awaitable<void> test_sale_notification(DesktopParts parts,
                                             std::optional<NotificationDetails> details,
                                             CommandReply reply) {
  const SaleAlerts alerts = parts.alerts ? *parts.alerts : SaleAlerts{};
  show_sale_notification(alerts, details ? *details : kCommandSampleSale, 1);
  std::int64_t today_units = 1;
  if (parts.sales) {
    std::lock_guard lock(parts.sales->mutex);
    // Raising the stored count makes the badge and later state answers include the test sale;
    // without shared state the badge shows 1.
    today_units = ++parts.sales->value.figures.todayUnits;
  }
  // The notification has asked for the user's attention already; a second
  // request would bounce the dock twice for one test sale.
  update_badge(alerts, today_units, true);
  reply(std::string("true"));
  co_return;
}

asio::awaitable<void> wake_scanner(AppHandle app, std::shared_ptr<ScannerWake> scanner,
                                   CommandReply reply) {
  // A scanner without a pump still answers true, as a completed wake.
  if (scanner && scanner->pump_once) {
    asio::awaitable<void> pass = scanner->pump_once(app);
    co_await std::move(pass);
  }
  reply(std::string("true"));
}

}  // namespace

bool dispatch_command(const AppHandle& app, const CommandCall& call, CommandReply reply) {
  const std::string& name = call.command;
  // Checked before the name, so even unknown commands from a non-local page get the refusal and
  // count as handled.
  if (!is_local_server_address(call.page_url) || !is_local_server_address(call.document_url)) {
    reply(Error{std::string(kCommandsRefused)});
    return true;
  }
  if (name == "window_close") {
    answer_status(reply, app->shell.close_window(call.window));
  } else if (name == "window_minimize") {
    answer_status(reply, app->shell.minimize_window(call.window));
  } else if (name == "window_maximize") {
    maximize(app, call, std::move(reply));
  } else if (name == "window_is_maximized") {
    const Result<bool> maximized = app->shell.is_maximized(call.window);
    reply(json_boolean(maximized.ok() && *maximized));
  } else if (name == "desktop_open_external") {
    open_external(app, call, reply);
  } else if (name == "desktop_trigger_sales_check") {
    spawn_task(app, trigger_sales_check(desktop_parts(app), std::move(reply)));
  } else if (name == "desktop_test_sale_notification") {
    Result<TestNotificationArguments> arguments = read_arguments<TestNotificationArguments>(call);
    if (!arguments) {
      reply(Error{arguments.error().message});
      return true;
    }
    spawn_task(app, test_sale_notification(desktop_parts(app), std::move(arguments->details),
                                           std::move(reply)));
  } else if (name == "desktop_scanner_wake") {
    spawn_task(app, wake_scanner(app, desktop_parts(app).scanner, std::move(reply)));
  } else {
    // False tells the caller this command is not handled here.
    return false;
  }
  return true;
}

CommandHandler command_handler(const AppHandle& app) {
  return [weak = std::weak_ptr<App>(app)](const CommandCall& call, CommandReply reply) {
    const AppHandle app = weak.lock();
    // An expired app makes every call unhandled.
    return app && dispatch_command(app, call, std::move(reply));
  };
}

}  // namespace quorvex::desktop
