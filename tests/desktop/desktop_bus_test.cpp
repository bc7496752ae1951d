#include "desktop/desktop_bus.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/support/private_session_bus.h"

namespace quorvex::desktop {
namespace {

using testing::FakeNotificationService;
using testing::PrivateSessionBus;
using testing::ShownNotification;

constexpr auto kLimit = std::chrono::seconds(15);

DesktopBusSettings settings_for(const PrivateSessionBus& bus) {
  DesktopBusSettings settings;
  settings.bus_address = bus.address();
  settings.call_timeout = std::chrono::milliseconds(500);
  return settings;
}

TEST(DesktopBusTest, NotificationsArriveInOrderWithTheirTexts) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  FakeNotificationService service(bus, {"body"});
  ASSERT_TRUE(service.owns_name());

  DesktopBusHandle desktop = start_desktop_bus(settings_for(bus));
  const SaleAlerts alerts = desktop_bus_alerts(desktop, nullptr);
  show_cancellation_notification(alerts, std::nullopt, 1);
  show_return_notification(alerts, nlohmann::json{{"title", "Tom & <Jerry>"}}, 2);

  const auto shown = service.wait_for(2, kLimit);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_name, "Quorvex");
  EXPECT_EQ(shown[0].title, "Quorvex: Order Cancelled \u26A0\uFE0F");
  EXPECT_EQ(shown[1].title, "Quorvex: 2 Returns Processed \u21A9\uFE0F");
  // This service reads plain text: the body goes as it is.
  EXPECT_EQ(shown[1].body, "\"Tom & <Jerry>\" (US) \u00B7 -2 units returned");
}

TEST(DesktopBusTest, BodyIsEscapedForAServiceThatReadsMarkup) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  FakeNotificationService service(bus, {"body", "body-markup"});
  ASSERT_TRUE(service.owns_name());

  DesktopBusHandle desktop = start_desktop_bus(settings_for(bus));
  ASSERT_TRUE(post_notification(*desktop, {"T", "\"Tom & <Jerry>\" (US)"}).ok());
  const auto shown = service.wait_for(1, kLimit);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "T");
  EXPECT_EQ(shown[0].body, "&quot;Tom &amp; &lt;Jerry&gt;&quot; (US)");
}

TEST(DesktopBusTest, HungServiceDelaysOnlyTheQueue) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  FakeNotificationService service(bus, {"body"}, /*hold_first=*/true);
  ASSERT_TRUE(service.owns_name());

  DesktopBusHandle desktop = start_desktop_bus(settings_for(bus));
  // Posting never waits for the service, which does not answer the first.
  for (const char* title : {"first", "second", "third"}) {
    ASSERT_TRUE(post_notification(*desktop, {title, "body"}).ok());
  }
  const auto shown = service.wait_for(3, kLimit);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "first");
  EXPECT_EQ(shown[1].title, "second");
  EXPECT_EQ(shown[2].title, "third");
  EXPECT_TRUE(wait_until_idle(*desktop, kLimit));
}

TEST(DesktopBusTest, NoBusOrNoServiceFailsSilently) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  {
    // A bus without a notification service.
    DesktopBusHandle desktop = start_desktop_bus(settings_for(bus));
    EXPECT_TRUE(post_notification(*desktop, {"t", "b"}).ok());
    post_badge(*desktop, "3");
    EXPECT_TRUE(wait_until_idle(*desktop, kLimit));
  }
  {
    // No bus at all.
    DesktopBusSettings settings;
    settings.bus_address = "unix:path=/nonexistent/quorvex/bus";
    DesktopBusHandle desktop = start_desktop_bus(settings);
    EXPECT_TRUE(post_notification(*desktop, {"t", "b"}).ok());
    post_badge(*desktop, std::nullopt);
    EXPECT_TRUE(wait_until_idle(*desktop, kLimit));
    stop_desktop_bus(*desktop);
    EXPECT_FALSE(post_notification(*desktop, {"t", "b"}).ok());
  }
}

// Records the launcher-entry signals seen on the bus.
struct LauncherEntryListener {
  struct Update {
    std::string app_uri;
    std::int64_t count = -1;
    bool visible = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Update> updates;

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer user_data) {
    auto* self = static_cast<LauncherEntryListener*>(user_data);
    const gchar* uri = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    Update update{uri};
    g_variant_lookup(properties, "count", "x", &update.count);
    gboolean visible = FALSE;
    g_variant_lookup(properties, "count-visible", "b", &visible);
    update.visible = visible;
    g_variant_unref(properties);
    {
      std::lock_guard lock(self->mutex);
      self->updates.push_back(update);
    }
    self->changed.notify_all();
  }
};

TEST(DesktopBusTest, BadgeIsTheLauncherEntryCount) {
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ready());
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* listener_connection = bus.connect();
  ASSERT_NE(listener_connection, nullptr);
  LauncherEntryListener listener;
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener_connection, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LauncherEntryListener::on_signal, &listener, nullptr);
  // Make sure the bus has the match rule before anything is sent.
  g_dbus_connection_flush_sync(listener_connection, nullptr, nullptr);
  GVariant* ping = g_dbus_connection_call_sync(
      listener_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (ping != nullptr) g_variant_unref(ping);

  DesktopBusHandle desktop = start_desktop_bus(settings_for(bus));
  const SaleAlerts alerts = desktop_bus_alerts(desktop, nullptr);
  update_badge(alerts, 12, false);
  update_badge(alerts, 0, true);
  update_badge(alerts, 0, false);
  ASSERT_TRUE(wait_until_idle(*desktop, kLimit));

  const auto limit = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < limit) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    {
      std::lock_guard lock(listener.mutex);
      if (listener.updates.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(listener.mutex);
    ASSERT_EQ(listener.updates.size(), 3u);
    for (const auto& update : listener.updates) {
      EXPECT_EQ(update.app_uri, "application://com.quorvex.desktop.desktop");
    }
    EXPECT_EQ(listener.updates[0].count, 12);
    EXPECT_TRUE(listener.updates[0].visible);
    EXPECT_EQ(listener.updates[1].count, 0);
    EXPECT_TRUE(listener.updates[1].visible);
    EXPECT_FALSE(listener.updates[2].visible);
  }
  g_dbus_connection_signal_unsubscribe(listener_connection, subscription);
  g_object_unref(listener_connection);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace quorvex::desktop
