#pragma once
// A private D-Bus session bus for desktop tests, and a fake freedesktop
// notification service on it that records what it was asked to show. The
// bus daemon is a child of the test and is killed with it; nothing reaches
// the session bus of the machine.

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"

namespace quorvex::desktop::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    char pattern[] = "/tmp/quorvex-bus-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const std::string socket = (folder_ / "bus").string();
    address_ = "unix:path=" + socket;
    SpawnRequest request;
    request.program = "dbus-daemon";
    request.arguments = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
    auto child = spawn_process(request);
    if (child.ok()) daemon_ = std::move(child.value());
    // The daemon is ready once a client can connect to its socket.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (std::filesystem::exists(socket)) {
        GDBusConnection* probe = connect();
        if (probe != nullptr) {
          g_object_unref(probe);
          ready_ = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateSessionBus() {
    if (daemon_.pid > 0) kill_and_reap(daemon_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

  // A new connection to the bus, or null.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  std::filesystem::path folder_;
  std::string address_;
  ChildProcess daemon_;
  bool ready_ = false;
};

// What one Notify call carried.
struct ShownNotification {
  std::string app_name;
  std::string title;
  std::string body;
};

// Owns org.freedesktop.Notifications on the bus and records every Notify
// call. With `hold_first` the first Notify gets no reply at all, as from a
// hung service; later calls are answered.
class FakeNotificationService {
 public:
  FakeNotificationService(const PrivateSessionBus& bus, std::vector<std::string> capabilities,
                          bool hold_first = false)
      : capabilities_(std::move(capabilities)), hold_first_(hold_first) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex started_mutex;
    std::condition_variable started_changed;
    bool started = false;
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(context_);
      connection_ = bus.connect();
      if (connection_ != nullptr) register_service();
      {
        std::lock_guard lock(started_mutex);
        started = true;
      }
      started_changed.notify_all();
      g_main_loop_run(loop_);
      if (held_ != nullptr) g_object_unref(held_);
      if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(started_mutex);
    started_changed.wait(lock, [&] { return started; });
  }
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool owns_name() const { return owns_name_; }

  // Waits until `count` notifications have arrived; gives those that did.
  std::vector<ShownNotification> wait_for(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
    return shown_;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "</interface></node>";

  void register_service() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationService::on_call, nullptr,
                                                nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owns_name_ = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      g_variant_unref(reply);
    }
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* self = static_cast<FakeNotificationService*>(user_data);
    if (std::string_view(method) == "GetCapabilities") {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& capability : self->capabilities_) {
        g_variant_builder_add(&list, "s", capability.c_str());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
      return;
    }
    const gchar* app_name = nullptr;
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &title,
                  &body, nullptr, nullptr, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back({app_name, title, body});
    }
    self->changed_.notify_all();
    if (self->hold_first_ && self->held_ == nullptr) {
      self->held_ = G_DBUS_METHOD_INVOCATION(g_object_ref(invocation));
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u)", static_cast<guint32>(1)));
  }

  std::vector<std::string> capabilities_;
  bool hold_first_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusMethodInvocation* held_ = nullptr;
  bool owns_name_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ShownNotification> shown_;
  std::thread thread_;
};

}  // namespace quorvex::desktop::testing
