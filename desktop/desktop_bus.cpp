/*
 * Carries sales alerts to the session bus on one worker thread. post_notification and post_badge
 * only push onto the mutex-guarded queue; serve_queue takes one request at a time, marks itself
 * busy and sends it outside the lock over a connection opened when needed. wait_until_idle waits
 * on the same condition variable for an empty queue with nothing busy. stop_desktop_bus marks
 * stopping, drops the queue, cancels a blocking GDBus call through the shared GCancellable and
 * joins the thread.
 */
#include "desktop/desktop_bus.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <gio/gio.h>

#include "common/numbers.h"

namespace quorvex::desktop {
namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kLauncherEntryPath = "/com/quorvex/desktop/LauncherEntry";

// An empty label hides the launcher count; a present one shows it.
struct BadgeRequest {
  std::optional<std::string> label;
};
using Request = std::variant<Notification, BadgeRequest>;

// ErrorHolder owns the GError a GIO call fills and frees it at scope end, so failures are dropped
// without leaking.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, GErrorFree>;

}  // namespace

struct DesktopBus {
  DesktopBusSettings settings;
  // Passed to every blocking GIO call; cancelling it in stop_desktop_bus ends a call in flight.
  GCancellable* cancellable = g_cancellable_new();

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Request> queue;
  bool busy = false;  // a request has been taken and is being carried out
  bool stopping = false;
  std::thread thread;

  // Touched only by the queue's thread.
  GDBusConnection* connection = nullptr;
  std::optional<bool> body_markup;  // asked once per connection

  // Stopping first joins the queue's thread, so no call still uses the cancellable when it is
  // released.
  ~DesktopBus() {
    stop_desktop_bus(*this);
    g_object_unref(cancellable);
  }
};

namespace {

// Connects to the bus, or gives null when there is none (no address, no
// daemon, refused): the request that needed it is then dropped.
GDBusConnection* connect_bus(DesktopBus& bus) {
  GError* raw_error = nullptr;
  std::string address = bus.settings.bus_address;
  // An empty address asks GIO for the session bus's address from the environment.
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, bus.cancellable, &raw_error);
    ErrorHolder error(raw_error);
    if (found == nullptr) return nullptr;
    address = found;
    g_free(found);
  }
  // Authenticates as a client and registers with the message bus, needed to call a named service.
  const auto flags = static_cast<GDBusConnectionFlags>(
      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  raw_error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(), flags, nullptr, bus.cancellable, &raw_error);
  ErrorHolder error(raw_error);
  // Keeps a closed connection from ending the process; live_connection reconnects instead.
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

void drop_connection(DesktopBus& bus) {
  if (bus.connection != nullptr) g_object_unref(bus.connection);
  bus.connection = nullptr;
  // The cached capability belongs to the service reached by this connection, so a new connection
  // asks again.
  bus.body_markup.reset();
}

// A connection that is open, made when needed; null when none can be had.
GDBusConnection* live_connection(DesktopBus& bus) {
  if (bus.connection != nullptr && g_dbus_connection_is_closed(bus.connection)) {
    drop_connection(bus);
  }
  if (bus.connection == nullptr) bus.connection = connect_bus(bus);
  return bus.connection;
}

int timeout_ms(const DesktopBus& bus) { return static_cast<int>(bus.settings.call_timeout.count()); }

// Calls a method of the notification service; null (and the error dropped)
// when it fails or times out.
GVariant* call_notifications(DesktopBus& bus, const char* method, GVariant* parameters,
                             const GVariantType* reply_type) {
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.connection, kNotificationsName, kNotificationsPath, kNotificationsName, method,
      parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms(bus), bus.cancellable,
      &raw_error);
  ErrorHolder error(raw_error);
  return reply;
}

// Whether the service reads markup in bodies, asked once per connection. A
// service that does not answer is taken to read plain text this time and is
// asked again with the next notification.
bool reads_body_markup(DesktopBus& bus) {
  if (bus.body_markup) return *bus.body_markup;
  GVariant* reply = call_notifications(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
  if (reply == nullptr) return false;
  bool markup = false;
  GVariantIter* capabilities = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  // With "&s" the strings point into the reply, so the reply is released only after the loop. For
  // capabilities ["actions", "body-markup"] the answer is true.
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    if (std::string_view(capability) == "body-markup") markup = true;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  bus.body_markup = markup;
  return markup;
}

void send_notification(DesktopBus& bus, const Notification& notification) {
  if (live_connection(bus) == nullptr) return;
  std::string body = notification.body;
  // A markup service would read tags in the body; escaping shows it as text, so "A & B" becomes "A
  // &amp; B".
  if (reads_body_markup(bus)) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Notify's arguments: app name, replaces-id 0 for a new notification, no icon, title, body, no
  // actions, no hints, expire time -1. The floating parameters are consumed by the call.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", bus.settings.app_name.c_str(), 0u, "",
                    notification.title.c_str(), body.c_str(), &actions, &hints, -1);
  if (GVariant* reply = call_notifications(bus, "Notify", parameters, G_VARIANT_TYPE("(u)"))) {
    g_variant_unref(reply);
  }
}

void send_badge(DesktopBus& bus, const BadgeRequest& badge) {
  if (live_connection(bus) == nullptr) return;
  std::int64_t count = 0;
  // A label that parse_i64 rejects counts as 0 but is still shown.
  if (badge.label) count = parse_i64(*badge.label).value_or(0);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(badge.label.has_value()));
  GError* raw_error = nullptr;
  g_dbus_connection_emit_signal(
      bus.connection, nullptr, kLauncherEntryPath, kLauncherEntryInterface, "Update",
      g_variant_new("(sa{sv})", bus.settings.launcher_app_uri.c_str(), &properties), &raw_error);
  ErrorHolder error(raw_error);
  if (!error) {
    raw_error = nullptr;
    // Sends the signal now rather than with a later write; skipped when emitting failed.
    g_dbus_connection_flush_sync(bus.connection, bus.cancellable, &raw_error);
    ErrorHolder flush_error(raw_error);
  }
}

void serve_queue(DesktopBus& bus) {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(bus.mutex);
      // Clearing busy and notifying at the top of every turn wakes wait_until_idle after each
      // request is done.
      bus.busy = false;
      bus.changed.notify_all();
      bus.changed.wait(lock, [&] { return bus.stopping || !bus.queue.empty(); });
      if (bus.stopping) break;
      request = std::move(bus.queue.front());
      bus.queue.pop_front();
      bus.busy = true;
    }
    // The request is carried out after the lock is released, so enqueue never waits for the bus.
    if (const auto* notification = std::get_if<Notification>(&request)) {
      send_notification(bus, *notification);
    } else {
      send_badge(bus, std::get<BadgeRequest>(request));
    }
  }
  drop_connection(bus);
}

bool enqueue(DesktopBus& bus, Request request) {
  std::lock_guard lock(bus.mutex);
  if (bus.stopping) return false;
  bus.queue.push_back(std::move(request));
  bus.changed.notify_all();
  return true;
}

}  // namespace

DesktopBusHandle start_desktop_bus(DesktopBusSettings settings) {
  auto bus = std::make_shared<DesktopBus>();
  bus->settings = std::move(settings);
  // The thread holds a raw pointer, so it never keeps the bus alive; the destructor joins it
  // before the memory goes.
  DesktopBus* raw = bus.get();
  bus->thread = std::thread([raw] { serve_queue(*raw); });
  return bus;
}

Status post_notification(DesktopBus& bus, const Notification& notification) {
  if (!enqueue(bus, notification)) return Error{"the notification service has been stopped"};
  return ok_status();
}

void post_badge(DesktopBus& bus, const std::optional<std::string>& label) {
  (void)enqueue(bus, BadgeRequest{label});
}

bool wait_until_idle(DesktopBus& bus, std::chrono::milliseconds limit) {
  std::unique_lock lock(bus.mutex);
  return bus.changed.wait_for(lock, limit, [&] {
    // Stopping also ends the wait, with true, since nothing more will be carried out.
    return bus.stopping || (bus.queue.empty() && !bus.busy);
  });
}

void stop_desktop_bus(DesktopBus& bus) {
  {
    std::lock_guard lock(bus.mutex);
    bus.stopping = true;
    bus.queue.clear();
    bus.changed.notify_all();
  }
  // Cancelled after the lock is released so a call in flight returns and the thread can see
  // stopping.
  g_cancellable_cancel(bus.cancellable);
  // Joining from the queue's own thread would fail, so that case skips the join.
  if (bus.thread.joinable() && bus.thread.get_id() != std::this_thread::get_id()) {
    bus.thread.join();
  }
}

SaleAlerts desktop_bus_alerts(DesktopBusHandle bus, std::function<void()> request_attention) {
  SaleAlerts alerts;
  // The lambdas hold the handle, keeping the bus alive as long as the alerts.
  alerts.notify = [bus](const Notification& notification) {
    return post_notification(*bus, notification);
  };
  alerts.request_attention = std::move(request_attention);
  alerts.set_badge = [bus](const std::optional<std::string>& label) { post_badge(*bus, label); };
  return alerts;
}

}  // namespace quorvex::desktop
