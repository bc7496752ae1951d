// The sales monitor as the program assembles it, against the real server: a
// sale written to the database between two polls is announced once, as a freedesktop notification on a private
// session bus, with the badge as the launcher entry's count, the bounce as a
// request for attention to the main window, and the line on standard output.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "common/process.h"
#include "desktop/http_client.h"
#include "desktop/sales_monitor.h"
#include "desktop/setup.h"
#include "tests/desktop/support/fake_shell.h"
#include "tests/desktop/support/private_session_bus.h"
#include "tests/support/build_tree.h"
#include "tests/support/stand_in.h"

namespace quorvex::desktop {
namespace {

using namespace std::chrono_literals;

// The real quorvex-server on a free loopback port over a fresh data folder,
// supervising no worker. Killed and reaped with the record.
struct RealServer {
  std::filesystem::path folder;
  std::uint16_t port = 0;
  ChildProcess process;

  RealServer() {
    char pattern[] = "/tmp/quorvex-monitor-XXXXXX";
    folder = ::mkdtemp(pattern);
    port = quorvex::testing::free_port();
    const int log = ::open((folder / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SpawnRequest request;
    request.program = quorvex::testing::build_program("quorvex-server").string();
    request.working_dir = folder;
    request.environment = {{"PORT", std::to_string(port)},
                           {"NODE_WORKER_PORT", std::to_string(quorvex::testing::free_port())},
                           {"PLENK_DATA_DIR", (folder / "data").string()},
                           {"PLENK_WORKER_SUPERVISOR", "external"},
                           {"NO_COLOR", "1"}};
    request.stdout_fd = log;
    request.stderr_fd = log;
    auto started = spawn_process(request);
    if (log >= 0) ::close(log);
    if (started.ok()) process = std::move(started.value());
  }
  ~RealServer() {
    if (process.pid > 0) kill_and_reap(process);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::filesystem::path database() const { return folder / "data" / "live" / "history.sqlite"; }

  // The sales-status route answers once the schema is in place.
  bool wait_until_answering() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = http_get(base_url() + "/api/platforms/desktop/sales-status", 2s);
      if (answer.ok() && answer->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// Writes one sales row the way the script worker does, on a connection of
// its own.
bool write_sale(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, 10000);
  // A sale day far ahead is the day the route reports, whatever today is.
  const int result = sqlite3_exec(
      db,
      "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned, "
      "grossSales, productType, title, lastSeenAt, royalty, observedAt) VALUES('US', "
      "'B0SALE0001', '2099-06-01', 1, 0, 0, 19.99, 'Standard T-Shirt', "
      "'Retro Sunset Camping Bear Graphic Tee', '', 4.92, '2099-06-01T15:04:05.000Z')",
      nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return result == SQLITE_OK;
}

TEST(SalesMonitorOnTheDesktop, NewSaleIsAnnouncedOnceWithBadgeAndBounce) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  testing::FakeNotificationService service(bus, {"body"});
  ASSERT_TRUE(service.owns_name());

  // The launcher entry's signals, as a dock would receive them.
  GDBusConnection* dock = bus.connect();
  ASSERT_NE(dock, nullptr);
  struct Badges {
    std::mutex mutex;
    std::vector<std::string> seen;
  } badges;
  GMainContext* dock_context = g_main_context_new();
  g_main_context_push_thread_default(dock_context);
  const guint subscription = g_dbus_connection_signal_subscribe(
      dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        GVariant* properties = g_variant_get_child_value(parameters, 1);
        gint64 count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count", "x", &count);
        g_variant_lookup(properties, "count-visible", "b", &visible);
        g_variant_unref(properties);
        auto* badges = static_cast<Badges*>(data);
        std::lock_guard lock(badges->mutex);
        badges->seen.push_back(visible ? std::to_string(count) : "-");
      },
      &badges, nullptr);
  GVariant* ping = g_dbus_connection_call_sync(dock, "org.freedesktop.DBus",
                                               "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               5000, nullptr, nullptr);
  if (ping != nullptr) g_variant_unref(ping);

  // The program's pieces over a recording shell.
  boost::asio::io_context io;
  auto fake = std::make_shared<testing::FakeShell>();
  std::vector<std::string> out_lines;
  std::mutex out_mutex;
  SharedState state = make_shared_state();
  Console console{
      .out = [&](std::string_view line) {
        std::lock_guard lock(out_mutex);
        out_lines.emplace_back(line);
      },
      .err = [](std::string_view) {},
  };
  AppHandle app = make_app(fake_shell_functions(fake), io.get_executor(), console, state);
  DesktopBusSettings bus_settings;
  bus_settings.bus_address = bus.address();
  DesktopBusHandle desktop_bus = start_desktop_bus(bus_settings);

  RealServer server;
  ASSERT_TRUE(server.wait_until_answering());
  SalesMonitor monitor = desktop_sales_monitor(app, desktop_bus);
  EXPECT_EQ(monitor.settings.base_url, "http://127.0.0.1:4310");
  EXPECT_EQ(monitor.settings.period, 20s);
  EXPECT_EQ(monitor.settings.request_timeout, 6s);
  monitor.settings.base_url = server.base_url();

  // Before the sale, then after one row of one unit was written.
  poll_sales_status(monitor, *state.sales, state.show_zero_badge->on.load());
  ASSERT_TRUE(write_sale(server.database()));
  poll_sales_status(monitor, *state.sales, state.show_zero_badge->on.load());
  poll_sales_status(monitor, *state.sales, state.show_zero_badge->on.load());
  io.run();
  ASSERT_TRUE(wait_until_idle(*desktop_bus, 15s));

  const auto shown = service.wait_for(1, 15s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_name, "Quorvex");
  EXPECT_EQ(shown[0].title, "Quorvex: New Sale! \U0001F4B0");
  EXPECT_EQ(shown[0].body,
            "\"Retro Sunset Camping Bear Graphic Tee\" \u00B7 +$4.92 Royalty (US)");
  EXPECT_EQ(fake->recorder->snapshot(), std::vector<std::string>{"attention main"});
  {
    std::lock_guard lock(out_mutex);
    EXPECT_EQ(out_lines,
              std::vector<std::string>{"[Quorvex Desktop] New sale detected! (+1 units)"});
  }

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(dock_context, FALSE)) {
    }
    {
      std::lock_guard lock(badges.mutex);
      if (badges.seen.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(badges.mutex);
    EXPECT_EQ(badges.seen, (std::vector<std::string>{"0", "1", "1"}));
  }
  {
    std::lock_guard lock(state.sales->mutex);
    EXPECT_EQ(state.sales->value.figures.totalUnits, 1);
    EXPECT_EQ(state.sales->value.latestSaleObservedAt, "2099-06-01T15:04:05.000Z");
  }

  g_dbus_connection_signal_unsubscribe(dock, subscription);
  g_object_unref(dock);
  g_main_context_pop_thread_default(dock_context);
  g_main_context_unref(dock_context);
}

}  // namespace
}  // namespace quorvex::desktop
