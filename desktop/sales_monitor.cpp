/*
 * Polls the local server's sales-status endpoint on a fixed period and turns changes in its
 * counters into console lines and desktop alerts. Each answer is read into a SalesAnswer.
 * decide_sales_poll compares it with the SalesState held under a shared mutex and returns the
 * announcements and the next state. poll_sales_status prints and shows those announcements and
 * stores the next state before it releases the lock. The very first answer only seeds the state,
 * while the badge is updated on every successful poll whether or not anything is announced.
 */
#include "desktop/sales_monitor.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "desktop/bundle.h"
#include "desktop/http_client.h"

namespace quorvex::desktop {
namespace {

constexpr std::string_view kSalesStatusPath = "/api/platforms/desktop/sales-status";

// The unit counts of an answer and of a recorded state, by JSON key, in the
// state's declared order.
constexpr std::pair<const char*, std::int64_t SalesFigures::*> kUnitCounts[] = {
    {"totalUnits", &SalesFigures::totalUnits},         {"todayUnits", &SalesFigures::todayUnits},
    {"totalCancelled", &SalesFigures::totalCancelled}, {"todayCancelled", &SalesFigures::todayCancelled},
    {"totalReturned", &SalesFigures::totalReturned},   {"todayReturned", &SalesFigures::todayReturned},
};

std::optional<std::int64_t> as_i64(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // An unsigned value above the int64 maximum becomes none rather than wrapping negative, and
  // read_sales_answer then treats it as 0. Fractional numbers do not count as integers here and
  // also give none.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> as_f64(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> as_string(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<nlohmann::json> present(const nlohmann::json& answer, const char* key) {
  const nlohmann::json* value = find_json_member(answer, key);
  // A key that is present with a null value still counts as present and is kept as JSON null.
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::string observed_at(const std::optional<nlohmann::json>& latest) {
  if (!latest) return {};
  return as_string(find_json_member(*latest, "observedAt")).value_or("");
}

// The counters are the server's; a difference that leaves the 64-bit range
// saturates instead of wrapping.
std::int64_t rise(std::int64_t now, std::int64_t before) {
  std::int64_t difference = 0;
  // For now = INT64_MAX and before = -1 the true difference does not fit, so the result saturates
  // to INT64_MAX. A counter that went down gives a negative delta, which callers treat as no rise.
  if (__builtin_sub_overflow(now, before, &difference)) {
    return now > before ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

// A change found only through a new observed-at stamp (delta 0 or below) is still announced as one
// unit; a rise of 3 is announced as 3.
std::int64_t announced_count(std::int64_t delta) { return delta >= 2 ? delta : 1; }

// Whether a cancellation (or return) is to be announced: the total rose, or
// a new observed-at stamp came with an event of this kind.
bool refund_is_new(std::int64_t delta, const std::string& observed, const std::string& recorded,
                   const std::string& event_type, std::string_view kind) {
  // An empty stamp never counts as new, so when the event's latest object is missing, only a
  // rising total can trigger an announcement.
  const bool new_stamp = !observed.empty() && observed != recorded;
  return delta >= 1 || (new_stamp && event_type == kind);
}

NotificationDetails sale_details_from(const nlohmann::json& latest_sale, double today_royalties) {
  NotificationDetails details;
  details.title = as_string(find_json_member(latest_sale, "title"));
  // When the sale carries no numeric royalty, today's royalty total is used instead, so the body
  // may show the day's sum rather than this sale's.
  details.royalty = as_f64(find_json_member(latest_sale, "royalty")).value_or(today_royalties);
  details.marketplace = as_string(find_json_member(latest_sale, "marketplace"));
  return details;
}

void show(const SaleAlerts& alerts, const SalesAnnouncement& announcement) {
  switch (announcement.kind) {
    case SalesEventKind::cancellation:
      show_cancellation_notification(alerts, announcement.details, announcement.count);
      break;
    case SalesEventKind::returned:
      show_return_notification(alerts, announcement.details, announcement.count);
      break;
    case SalesEventKind::sale:
      show_sale_notification(alerts, announcement.sale_details, announcement.count);
      break;
  }
}

}  // namespace

SalesAnswer read_sales_answer(const nlohmann::json& answer) {
  SalesAnswer read;
  for (const auto& [key, count] : kUnitCounts) {
    // Counts that are missing, non-integer or out of range read as 0.
    read.figures.*count = as_i64(find_json_member(answer, key)).value_or(0);
  }
  read.figures.todayRoyalties = as_f64(find_json_member(answer, "todayRoyalties")).value_or(0.0);
  read.latestSale = present(answer, "latestSale");
  read.latestCancellation = present(answer, "latestCancellation");
  read.latestReturn = present(answer, "latestReturn");
  read.latestEvent = present(answer, "latestEvent");
  read.saleObservedAt = observed_at(read.latestSale);
  read.cancelObservedAt = observed_at(read.latestCancellation);
  read.returnObservedAt = observed_at(read.latestReturn);
  // Without latestEvent, eventType stays empty and eventUnits none, so none of the event-based
  // checks can fire.
  if (read.latestEvent) {
    read.eventType = as_string(find_json_member(*read.latestEvent, "type")).value_or("");
    read.eventUnits = as_i64(find_json_member(*read.latestEvent, "units"));
  }
  return read;
}

std::optional<SalesAnswer> parse_sales_answer(std::string_view body) {
  auto value = read_json_value(body);
  if (!value.ok()) return std::nullopt;
  return read_sales_answer(value.value());
}

SalesPollDecision decide_sales_poll(const SalesState& recorded, const SalesAnswer& answer) {
  SalesPollDecision decision;
  // On the first poll nothing is announced. The answer only seeds the state below, so counts built
  // up before start-up do not read as news.
  if (recorded.initialized) {
    const std::int64_t cancel_delta = rise(answer.figures.totalCancelled, recorded.figures.totalCancelled);
    const std::int64_t return_delta = rise(answer.figures.totalReturned, recorded.figures.totalReturned);

    if (refund_is_new(cancel_delta, answer.cancelObservedAt, recorded.latestCancelObservedAt,
                      answer.eventType, "cancellation")) {
      decision.announcements.push_back(
          {SalesEventKind::cancellation, announced_count(cancel_delta),
           answer.latestCancellation ? answer.latestCancellation : answer.latestEvent, {}});
    }
    if (refund_is_new(return_delta, answer.returnObservedAt, recorded.latestReturnObservedAt,
                      answer.eventType, "return")) {
      decision.announcements.push_back(
          {SalesEventKind::returned, announced_count(return_delta),
           answer.latestReturn ? answer.latestReturn : answer.latestEvent, {}});
    }

    // A cancellation or return, announced or not, silences the sale check:
    // the units it removed must not read as a sale.
    const bool refund_seen = cancel_delta >= 1 || return_delta >= 1 ||
                             answer.eventType == "cancellation" || answer.eventType == "return";
    if (!refund_seen) {
      // For example, with recorded totalUnits 10 and an answer of 13, and no refund seen, this
      // yields one sale announcement with a count of 3.
      const std::int64_t sale_delta = rise(answer.figures.totalUnits, recorded.figures.totalUnits);
      // A sale can also be recognised without any rise, from a new sale stamp whose event reports
      // at least one unit.
      const bool new_sale_event =
          answer.eventType == "sale" && !answer.saleObservedAt.empty() &&
          answer.saleObservedAt != recorded.latestSaleObservedAt && answer.eventUnits &&
          *answer.eventUnits >= 1;
      if (sale_delta >= 1 || new_sale_event) {
        SalesAnnouncement sale{SalesEventKind::sale, announced_count(sale_delta), {}, {}};
        if (answer.latestSale) {
          sale.sale_details = sale_details_from(*answer.latestSale, answer.figures.todayRoyalties);
        }
        decision.announcements.push_back(std::move(sale));
      }
    }
  }

  SalesState& next = decision.next;
  // The next state is always the whole answer, even when the sale check was silenced. Units hidden
  // by a refund are therefore absorbed and never announced on a later poll.
  next.initialized = true;
  next.figures = answer.figures;
  next.latestSaleObservedAt = answer.saleObservedAt;
  next.latestCancelObservedAt = answer.cancelObservedAt;
  next.latestReturnObservedAt = answer.returnObservedAt;
  return decision;
}

std::string announcement_line(const SalesAnnouncement& announcement) {
  std::string line(kLinePrefix);
  const std::string count = std::to_string(announcement.count);
  switch (announcement.kind) {
    case SalesEventKind::cancellation:
      line += "Order cancellation detected! (-" + count + " units)";
      break;
    case SalesEventKind::returned:
      line += "Order return detected! (-" + count + " units)";
      break;
    case SalesEventKind::sale:
      line += "New sale detected! (+" + count + " units)";
      break;
  }
  return line;
}

std::string sales_state_json(const SalesState& state) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("initialized");
  writer.boolean(state.initialized);
  for (const auto& [key, count] : kUnitCounts) {
    writer.key(key);
    writer.integer(state.figures.*count);
  }
  writer.key("todayRoyalties");
  writer.number(state.figures.todayRoyalties);
  writer.key("latestSaleObservedAt");
  writer.string(state.latestSaleObservedAt);
  writer.key("latestCancelObservedAt");
  writer.string(state.latestCancelObservedAt);
  writer.key("latestReturnObservedAt");
  writer.string(state.latestReturnObservedAt);
  writer.end_object();
  return writer.take();
}

SaleAlerts desktop_sale_alerts(const AppHandle& app, const DesktopBusHandle& bus) {
  // Weak references keep the alert functions, which may outlive the app, from holding it alive.
  std::weak_ptr<App> weak_app = app;
  return desktop_bus_alerts(bus, [weak_app] {
    const AppHandle app = weak_app.lock();
    if (!app) return;
    // The attention request is posted to the app's runtime rather than made here, because alert
    // functions must not block. The app is looked up again inside the task, since it may be gone
    // by the time the task runs.
    boost::asio::post(app->runtime, [weak_app] {
      const AppHandle app = weak_app.lock();
      if (app && app->shell.request_attention) (void)app->shell.request_attention("main");
    });
  });
}

SalesMonitor desktop_sales_monitor(const AppHandle& app, const DesktopBusHandle& bus) {
  SalesMonitor monitor;
  monitor.alerts = desktop_sale_alerts(app, bus);
  std::weak_ptr<App> weak_app = app;
  monitor.print_line = [weak_app](std::string_view line) {
    const AppHandle app = weak_app.lock();
    if (app && app->console.out) app->console.out(line);
  };
  return monitor;
}

void poll_sales_status(const SalesMonitor& monitor, SharedSalesState& state, bool show_zero) {
  HttpRequest request;
  request.url = monitor.settings.base_url + std::string(kSalesStatusPath);
  request.headers = {{"x-plenk-request", "local-desktop"}};
  request.timeout = monitor.settings.request_timeout;
  const auto response = http_send(request);
  // A transport failure, a status outside 2xx or an unparsable body leaves both the badge and the
  // recorded state untouched.
  if (!response.ok() || response->status < 200 || response->status > 299) return;
  const std::optional<SalesAnswer> answer = parse_sales_answer(response->body);
  if (!answer) return;

  // A negative day count is clamped to 0, so with show_zero it shows "0" instead of clearing the
  // badge. This runs outside the lock, on every good answer.
  update_badge(monitor.alerts, std::max<std::int64_t>(answer->figures.todayUnits, 0), show_zero);

  // The alerts only hand their work off, so showing them under the lock
  // keeps an overlapping poll from announcing the same change again.
  std::lock_guard lock(state.mutex);
  SalesPollDecision decision = decide_sales_poll(state.value, *answer);
  for (const SalesAnnouncement& announcement : decision.announcements) {
    if (monitor.print_line) monitor.print_line(announcement_line(announcement));
    show(monitor.alerts, announcement);
  }
  state.value = std::move(decision.next);
}

boost::asio::awaitable<void> start_sales_monitor(SalesMonitor monitor, SalesStateHandle state,
                                                 ShowZeroBadgeHandle show_zero_badge) {
  // The first poll runs at once, before any wait. The show-zero flag is read again on each poll,
  // so changing it takes effect at the next one.
  poll_sales_status(monitor, *state, show_zero_badge->on.load());
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + monitor.settings.period;
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    poll_sales_status(monitor, *state, show_zero_badge->on.load());
    // Deadlines advance by whole periods from the start rather than from the end of each poll, so
    // time spent polling does not stretch the interval. A poll that overruns a deadline makes the
    // next wait return at once.
    deadline += monitor.settings.period;
  }
}

}  // namespace quorvex::desktop
