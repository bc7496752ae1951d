#pragma once
// The desktop's announcements of sales events: the sale, return and
// cancellation notifications, the attention request ("bounce") that follows
// each of them, and the badge that shows today's net units.
//
// The texts are pure functions of their inputs, so they are tested as tables.
// The platform is reached through a SaleAlerts record of plain functions:
// on Linux the freedesktop notification service, the main window's urgency
// hint and the launcher entry's count (desktop/desktop_bus.h); on macOS the
// notification centre and the dock tile would fill the same record.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/result.h"

namespace quorvex::desktop {

// The details of one sale notification. Each member may be absent: the title
// then falls back to the generic product title, the royalty part is left
// out, and the marketplace shows as "US".
struct NotificationDetails {
  std::optional<std::string> title;
  std::optional<double> royalty;
  std::optional<std::string> marketplace;
};

constexpr auto describe_json(JsonTag<NotificationDetails>) {
  return json_record("NotificationDetails",
                     json_field("title", &NotificationDetails::title),
                     json_field("royalty", &NotificationDetails::royalty),
                     json_field("marketplace", &NotificationDetails::marketplace));
}

// Reads details from JSON text: an object whose three keys may each be
// missing or null, or an array of exactly the three values in field order.
// Faults carry the JSON reader's message ("duplicate field `title`",
// "invalid length 1, expected struct NotificationDetails with 3 elements").
JsonResult<NotificationDetails> read_notification_details(std::string_view text);

// One desktop notification: a title and a plain-text body, nothing else (no
// icon, sound or actions).
struct Notification {
  std::string title;
  std::string body;
};

// The product title shown for a product: `title` cut to its longest prefix of
// at most 48 bytes that ends on a UTF-8 character boundary (no ellipsis), or,
// without a title, the programme's name followed by " Product".
std::string product_title(const std::optional<std::string>& title);

// The sale notification for `count` new sales (callers pass at least 1).
// Without details the body only counts the sales.
Notification sale_notification(const std::optional<NotificationDetails>& details,
                               std::int64_t count);

// The return and cancellation notifications for `count` units. `details` is a
// member of the sales-status answer: its `title` and `marketplace` are used
// when they hold strings; anything else (none, null, not an object) gives the
// defaults.
Notification return_notification(const std::optional<nlohmann::json>& details,
                                 std::int64_t count);
Notification cancellation_notification(const std::optional<nlohmann::json>& details,
                                       std::int64_t count);

// The badge's label for `count` units: the count in decimal when it is 1 or
// more, "0" for exactly 0 when `show_zero` holds, otherwise none (no badge).
std::optional<std::string> badge_label(std::int64_t count, bool show_zero);

// How the alerts reach the platform. Each function may be called from any
// thread and must not block for long: work that can stall (a bus call, the
// UI thread) is handed off. An empty function is skipped.
struct SaleAlerts {
  // Hands one notification to the platform's notification service. An error
  // means the service refused it at once; the caller drops it.
  std::function<Status(const Notification&)> notify;
  // Asks for the user's attention once (the dock icon's bounce; on Linux the
  // main window's urgency hint until the window is focused).
  std::function<void()> request_attention;
  // Shows `label` as the application's badge, or clears the badge when none.
  std::function<void(const std::optional<std::string>& label)> set_badge;
};

// Shows the notification, then bounces, whether or not showing succeeded.
void show_sale_notification(const SaleAlerts& alerts,
                            const std::optional<NotificationDetails>& details,
                            std::int64_t count);
void show_return_notification(const SaleAlerts& alerts,
                              const std::optional<nlohmann::json>& details, std::int64_t count);
void show_cancellation_notification(const SaleAlerts& alerts,
                                    const std::optional<nlohmann::json>& details,
                                    std::int64_t count);

// Asks for the user's attention once.
void bounce_dock(const SaleAlerts& alerts);

// Sets the badge to badge_label(count, show_zero), clearing it when that is
// none.
void update_badge(const SaleAlerts& alerts, std::int64_t count, bool show_zero);

}  // namespace quorvex::desktop
