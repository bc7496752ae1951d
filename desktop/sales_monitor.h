#pragma once
// The desktop's side of the sales poll: it asks the local server for its
// sales status at once and then every period, keeps the badge at today's net
// units, compares each answer with the one recorded before, announces new
// cancellations, returns and sales, and records what it saw in the shared
// SalesState.
//
// Reading an answer and deciding what it announces are pure functions
// (read_sales_answer, decide_sales_poll), so their rules are tested as tables;
// poll_sales_status adds the request, the badge, the lock and the alerts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "desktop/desktop_bus.h"
#include "desktop/sale_notifications.h"
#include "desktop/sales_state.h"

namespace quorvex::desktop {

// What one poll takes from the server's sales-status answer.
struct SalesAnswer {
  // The unit counts take signed 64-bit integers only: a number with a
  // fraction part, an integer beyond the signed range, another kind or a
  // missing member reads as 0. todayRoyalties takes any JSON number, else 0.0.
  SalesFigures figures;
  // The latest members, present exactly when their key is (a key holding
  // null is present, holding null).
  std::optional<nlohmann::json> latestSale;
  std::optional<nlohmann::json> latestCancellation;
  std::optional<nlohmann::json> latestReturn;
  std::optional<nlohmann::json> latestEvent;
  // The `observedAt` strings of the first three latest members; empty when
  // the member is missing, null, not an object or has no such string.
  std::string saleObservedAt;
  std::string cancelObservedAt;
  std::string returnObservedAt;
  // The `type` string of latestEvent, empty when there is none.
  std::string eventType;
  // The `units` of latestEvent as a signed 64-bit integer, when it is one.
  std::optional<std::int64_t> eventUnits;
};

// Reads an answer value by the rules above. Any JSON value is accepted: one
// that is not an object gives every default.
SalesAnswer read_sales_answer(const nlohmann::json& answer);

// Reads an answer's body text; none when the text is not one JSON value.
std::optional<SalesAnswer> parse_sales_answer(std::string_view body);

enum class SalesEventKind { cancellation, returned, sale };

// One notification that a poll decided to show.
struct SalesAnnouncement {
  SalesEventKind kind = SalesEventKind::sale;
  // Units announced: the rise of the total when it rose by 2 or more, else 1.
  std::int64_t count = 1;
  // Cancellations and returns: the answer's own latest member when its key
  // is present (null included), else latestEvent (possibly absent).
  std::optional<nlohmann::json> details;
  // Sales: built from latestSale when its key is present; none otherwise.
  std::optional<NotificationDetails> sale_details;
};

struct SalesPollDecision {
  // In the order they are shown: a cancellation, then a return, or a sale.
  std::vector<SalesAnnouncement> announcements;
  // The state to record: initialised, with the answer's counts, today's
  // royalties and observed-at texts.
  SalesState next;
};

// Compares `answer` with the state recorded by the previous answered poll.
// An uninitialised state announces nothing (the first poll only records).
SalesPollDecision decide_sales_poll(const SalesState& recorded, const SalesAnswer& answer);

// The standard-output line (without its line end) that goes with an
// announcement, e.g. "[Quorvex Desktop] New sale detected! (+2 units)".
std::string announcement_line(const SalesAnnouncement& announcement);

// The JSON form of a state: its fields in declared order, the royalties as a
// JSON number (null when not finite).
std::string sales_state_json(const SalesState& state);

struct SalesMonitorSettings {
  // The local server; the path of the sales status is appended.
  std::string base_url = "http://127.0.0.1:4310";
  // From the end of the first poll to the second, and between later polls.
  std::chrono::milliseconds period{20000};
  // For one whole exchange, the answer's body included.
  std::chrono::milliseconds request_timeout{6000};
};

struct SalesMonitor {
  SalesMonitorSettings settings;
  SaleAlerts alerts;
  // Writes one line to standard output; the line end is added by the callee.
  std::function<void(std::string_view line)> print_line;
};

// The alerts of this program: notifications and the badge through `bus`, and
// the bounce as a request for attention to the window labelled "main",
// handed to the app's runtime so the caller never waits for the main thread.
// The program registers them as managed state, so menu items and commands
// reach them with managed<SaleAlerts>(app->managed).
SaleAlerts desktop_sale_alerts(const AppHandle& app, const DesktopBusHandle& bus);

// The monitor of this program: the local server at its fixed address, the
// fixed period and time-out, the alerts above and the app's standard output.
SalesMonitor desktop_sales_monitor(const AppHandle& app, const DesktopBusHandle& bus);

// One poll: GET {base_url}/api/platforms/desktop/sales-status with the header
// x-plenk-request: local-desktop. A failed request, a status outside 2xx or a
// body that is not JSON ends the poll silently, changing nothing. Otherwise
// sets the badge to today's units (floored at 0) with `show_zero`, then, under
// the state's lock, announces what decide_sales_poll says (each line printed,
// then its notification shown) and records the new state.
//
// Blocks the calling thread for at most the request's time-out; the alerts
// themselves never wait. Polls may overlap: the one that takes the lock second
// compares against what the first recorded, so nothing is announced twice.
void poll_sales_status(const SalesMonitor& monitor, SharedSalesState& state, bool show_zero);

// The monitor task: polls at once, then one period after that poll ended,
// then every period after the previous deadline, for ever. Reads the
// show-zero flag at the start of each poll.
boost::asio::awaitable<void> start_sales_monitor(SalesMonitor monitor, SalesStateHandle state,
                                                 ShowZeroBadgeHandle show_zero_badge);

}  // namespace quorvex::desktop
