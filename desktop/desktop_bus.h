#pragma once
// The sales alerts on a Linux desktop, over the D-Bus session bus (GIO's
// GDBus): notifications through the freedesktop notification service
// (org.freedesktop.Notifications) and the badge as the count of the launcher
// entry (the com.canonical.Unity.LauncherEntry "Update" signal that docks and
// panels listen to).
//
// Every request goes onto one ordered queue served by a thread of the bus's
// own, which makes each call with a time-out; callers never wait for the bus.
// So a hung notification service delays only the next notification, never a
// poll, and without a bus or a service each request fails at once and is
// dropped without a word. Notifications are shown in the order they were
// posted (a cancellation before the return of the same poll).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/bundle.h"
#include "desktop/sale_notifications.h"

namespace quorvex::desktop {

struct DesktopBusSettings {
  // The bus's address; empty: the session bus of this environment.
  std::string bus_address;
  // The application name that notifications carry.
  std::string app_name = std::string(kBundleName);
  // The desktop-file URI that launcher-entry signals name.
  std::string launcher_app_uri = "application://" + std::string(kBundleIdentifier) + ".desktop";
  // Limit for one call to the notification service.
  std::chrono::milliseconds call_timeout{5000};
};

struct DesktopBus;
using DesktopBusHandle = std::shared_ptr<DesktopBus>;

// Starts the queue's thread. The bus is connected on first use and again
// after the connection was lost, so a bus that appears later is used.
DesktopBusHandle start_desktop_bus(DesktopBusSettings settings);

// Queues one notification and returns at once; fails only once the bus has
// been stopped. The body is escaped as markup when, and only when, the
// service says it reads markup ("body-markup" among its capabilities).
Status post_notification(DesktopBus& bus, const Notification& notification);

// Queues the launcher entry's badge: the label as its count, shown when
// there is a label and hidden when there is none.
void post_badge(DesktopBus& bus, const std::optional<std::string>& label);

// Waits until every request queued so far has been carried out or dropped;
// false when `limit` passed first.
bool wait_until_idle(DesktopBus& bus, std::chrono::milliseconds limit);

// Stops the thread, cancelling a call in flight and dropping what is still
// queued. Idempotent; the last handle's release stops it too.
void stop_desktop_bus(DesktopBus& bus);

// SaleAlerts whose notifications and badge go to `bus` and whose attention
// request is `request_attention` (the main window's urgency hint, which the
// shell sets on the main thread).
SaleAlerts desktop_bus_alerts(DesktopBusHandle bus, std::function<void()> request_attention);

}  // namespace quorvex::desktop
