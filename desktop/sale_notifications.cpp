/*
 * Turns sales-event details into notification titles and bodies, and pushes them, along with
 * attention requests and badge labels, through the function slots of a SaleAlerts record. The text
 * builders never touch the platform. Each show_* function builds its notification, offers it
 * through notify, then calls bounce_dock. Any slot left empty is skipped.
 */
#include "desktop/sale_notifications.h"

#include <string>

#include "common/json_reader.h"
#include "common/numbers.h"
#include "desktop/bundle.h"

namespace quorvex::desktop {
namespace {

// The limit is counted in bytes, not characters; product_title never cuts inside a multi-byte
// character.
constexpr std::size_t kMaxTitleBytes = 48;

// A string member of a sales-status object, or none.
std::optional<std::string> string_member(const std::optional<nlohmann::json>& object,
                                         const char* key) {
  // Missing details, a missing key or a non-string value all come back as none, and the callers
  // replace that with their defaults.
  const nlohmann::json* found = object ? find_json_member(*object, key) : nullptr;
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// The body shared by returns and cancellations:
// "\"{title}\" ({marketplace}) · -{count} {unit word}".
std::string refund_body(const std::optional<nlohmann::json>& details, std::int64_t count,
                        std::string_view unit_word) {
  std::string body = in_quotes(product_title(string_member(details, "title")));
  body += " (";
  body += string_member(details, "marketplace").value_or("US");
  body += ") \u00B7 -";
  body += std::to_string(count);
  body += ' ';
  body += unit_word;
  return body;
}

void show_then_bounce(const SaleAlerts& alerts, const Notification& notification) {
  // A refused notification is dropped: the bounce and the caller go on.
  if (alerts.notify) (void)alerts.notify(notification);
  bounce_dock(alerts);
}

}  // namespace

JsonResult<NotificationDetails> read_notification_details(std::string_view text) {
  return read_json<NotificationDetails>(text);
}

std::string product_title(const std::optional<std::string>& title) {
  if (!title) return std::string(kMarketplaceProgramName) + " Product";
  if (title->size() <= kMaxTitleBytes) return *title;
  std::size_t end = kMaxTitleBytes;
  // Step back over UTF-8 continuation bytes (10xxxxxx) to a character start.
  while (end > 0 && (static_cast<unsigned char>((*title)[end]) & 0xC0) == 0x80) --end;
  return title->substr(0, end);
}

Notification sale_notification(const std::optional<NotificationDetails>& details,
                               std::int64_t count) {
  // Any count below 2, including 0 or a negative one, gives the singular headline.
  const std::string headline =
      count < 2 ? std::string("New Sale") : std::to_string(count) + " New Sales";
  Notification notification;
  notification.title = "Quorvex: " + headline + "! \U0001F4B0";
  if (details) {
    std::string body = in_quotes(product_title(details->title));
    // A royalty that is zero, negative or absent leaves the royalty part out entirely.
    if (details->royalty && *details->royalty > 0) {
      body += " \u00B7 +$";
      body += fixed_decimal_text(*details->royalty, 2);
      body += " Royalty";
    }
    body += " (";
    body += details->marketplace.value_or("US");
    body += ')';
    notification.body = std::move(body);
  } else {
    notification.body = "Recorded " + std::to_string(count) + " new " +
                        std::string(kMarketplaceProgramName) + " sale(s).";
  }
  return notification;
}

Notification return_notification(const std::optional<nlohmann::json>& details,
                                 std::int64_t count) {
  const std::string headline = count < 2 ? std::string("Return Processed")
                                         : std::to_string(count) + " Returns Processed";
  return {"Quorvex: " + headline + " \u21A9\uFE0F",
          refund_body(details, count, count == 1 ? "unit returned" : "units returned")};
}

Notification cancellation_notification(const std::optional<nlohmann::json>& details,
                                       std::int64_t count) {
  const std::string headline = count < 2 ? std::string("Order Cancelled")
                                         : std::to_string(count) + " Orders Cancelled";
  return {"Quorvex: " + headline + " \u26A0\uFE0F",
          refund_body(details, count, count == 1 ? "unit" : "units")};
}

std::optional<std::string> badge_label(std::int64_t count, bool show_zero) {
  // A negative count yields none, as does 0 without show_zero; through update_badge, none clears
  // the badge.
  if (count >= 1) return std::to_string(count);
  if (count == 0 && show_zero) return std::string("0");
  return std::nullopt;
}

void show_sale_notification(const SaleAlerts& alerts,
                            const std::optional<NotificationDetails>& details,
                            std::int64_t count) {
  show_then_bounce(alerts, sale_notification(details, count));
}

void show_return_notification(const SaleAlerts& alerts,
                              const std::optional<nlohmann::json>& details, std::int64_t count) {
  show_then_bounce(alerts, return_notification(details, count));
}

void show_cancellation_notification(const SaleAlerts& alerts,
                                    const std::optional<nlohmann::json>& details,
                                    std::int64_t count) {
  show_then_bounce(alerts, cancellation_notification(details, count));
}

void bounce_dock(const SaleAlerts& alerts) {
  if (alerts.request_attention) alerts.request_attention();
}

void update_badge(const SaleAlerts& alerts, std::int64_t count, bool show_zero) {
  // The label is worked out afresh on each call, so a count that falls to 0 without show_zero
  // removes a badge shown earlier.
  if (alerts.set_badge) alerts.set_badge(badge_label(count, show_zero));
}

}  // namespace quorvex::desktop
