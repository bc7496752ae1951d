/*
 * Drives poll_sales_status against a StubHttpServer whose replies are scripted one per poll, and
 * compares everything each poll made visible with what it should announce. recording_monitor
 * routes badges, printed lines, notifications and bounces into one Recorder, so each poll's events
 * are checked in their exact order and then cleared by take. Each sequence starts from a fresh
 * SharedSalesState: the first good answer only records figures, and later answers are announced as
 * changes against them. Other tests cover the request sent, the recorded state as JSON, the answer
 * reading rules, overlapping polls, an unreachable server and the periodic task.
 */
#include "desktop/sales_monitor.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "desktop/bundle.h"
#include "tests/desktop/support/fallback_title.h"
#include "tests/desktop/support/stub_http_server.h"

namespace quorvex::desktop {
namespace {

using testing::StubHttpServer;
using testing::StubReply;

using quorvex::desktop::testing::kFallbackTitle;
// Title for a single new sale; several sales put their count in the title instead.
const std::string kSale = "Quorvex: New Sale! \U0001F4B0";

// Everything one poll made visible: lines, notifications, bounces and badges,
// in the order they happened.
struct Recorder {
  // Guarded because polls run on four threads in the overlap test and on the io thread in the task
  // test.
  std::mutex mutex;
  std::vector<std::string> events;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Hands back the events so far and empties the list, so each comparison sees only what one poll
  // produced.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

// The callbacks capture the recorder by reference, so it must outlive the monitor and any poll or
// task using it. The 100 ms period keeps the task test short, and notify always succeeds here.
SalesMonitor recording_monitor(const std::string& base_url, Recorder& recorder) {
  SalesMonitor monitor;
  monitor.settings.base_url = base_url;
  monitor.settings.period = std::chrono::milliseconds(100);
  monitor.alerts.notify = [&recorder](const Notification& n) -> Status {
    recorder.add("notify " + n.title + " | " + n.body);
    return ok_status();
  };
  monitor.alerts.request_attention = [&recorder] { recorder.add("bounce"); };
  monitor.alerts.set_badge = [&recorder](const std::optional<std::string>& label) {
    recorder.add("badge " + label.value_or("-"));
  };
  monitor.print_line = [&recorder](std::string_view line) { recorder.add(std::string(line)); };
  return monitor;
}

// A sales-status answer: zero counts, no latest members, then `changes`.
std::string answer(const nlohmann::json& changes) {
  // Every count is zero, and no latestSale, latestCancellation, latestReturn or latestEvent member
  // is present unless a change adds it.
  nlohmann::json body = {{"todayUnits", 0},     {"totalUnits", 0},      {"todayCancelled", 0},
                         {"totalCancelled", 0}, {"todayReturned", 0},   {"totalReturned", 0},
                         {"todayRoyalties", 0.0}, {"todayGrossSales", 0.0}, {"today", "2026-12-13"},
                         {"timestamp", 1}};
  // Keys in changes replace defaults or add members. A null value stays null, which the monitor
  // treats differently from a missing member.
  for (const auto& [key, value] : changes.items()) body[key] = value;
  return to_json_text(body);
}

// A one-unit sales row in marketplace US; the title, royalty and observedAt stamp are what the
// announcements read.
nlohmann::json row(const std::string& title, double royalty, const std::string& observed_at) {
  return {{"asin", "B0TEST"},       {"title", title},        {"productType", "T-Shirt"},
          {"marketplace", "US"},    {"royalty", royalty},    {"observedAt", observed_at},
          {"units", 1}};
}

// A latestEvent: an "Event Tee" row with its type and units set and cancelled and returned
// cleared.
nlohmann::json event(const std::string& type, std::int64_t units, const std::string& observed_at) {
  nlohmann::json e = row("Event Tee", 1.0, observed_at);
  e["type"] = type;
  e["units"] = units;
  e["cancelled"] = 0;
  e["returned"] = 0;
  return e;
}

struct Step {
  StubReply reply;
  std::vector<std::string> events;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

StubReply ok(const nlohmann::json& changes) { return {200, answer(changes)}; }

// Each case is a series of polls against one recorded state. Within a poll the badge comes first,
// then the output line, the notification and the bounce. A cancellation is announced before a
// return, and a cancellation in the same answer as a sale is announced alone. Their notifications
// use latestEvent when no latestCancellation or latestReturn is given. A failed answer (status
// 500, cut or invalid JSON, trailing text) shows no badge and changes nothing, so a later rise
// from 40 to 43 is one +3 announcement.
TEST(SalesMonitorTest, AnswerSequencesGiveTheirAnnouncements) {
  const nlohmann::json base = {{"todayUnits", 5}, {"totalUnits", 40}};
  // Only badge 5 and no announcement: the first good answer initializes the state and records
  // figures without comparing them.
  const Step first{ok(base), {"badge 5"}};
  // In "several sales", totalUnits goes from 40 to 42, so the line says +2 units and the title 2
  // New Sales, while the body shows the single latestSale row. A new observedAt with a 1-unit
  // event is announced even when the count is unchanged; a repeated stamp or a 0-unit event is
  // not. A null latestSale still gives details, with the fallback title and todayRoyalties as
  // royalty. A negative todayUnits shows badge 0, and a totalUnits of 2^63 reads as 0 and is
  // recorded silently, so 40 after it is a rise of 40.
  const std::vector<SequenceCase> cases = {
      {"first poll only records", {first}},
      {"one sale",
       {first,
        {ok({{"todayUnits", 6},
             {"totalUnits", 41},
             {"todayRoyalties", 9.5},
             {"latestSale", row("Mug", 2.5, "t1")},
             {"latestEvent", event("sale", 1, "t1")}}),
         {"badge 6", "[Quorvex Desktop] New sale detected! (+1 units)",
          "notify " + kSale + " | \"Mug\" \u00B7 +$2.50 Royalty (US)", "bounce"}}}},
      {"several sales",
       {first,
        {ok({{"todayUnits", 7}, {"totalUnits", 42}, {"latestSale", row("Mug", 2.5, "t1")}}),
         {"badge 7", "[Quorvex Desktop] New sale detected! (+2 units)",
          "notify Quorvex: 2 New Sales! \U0001F4B0 | \"Mug\" \u00B7 +$2.50 Royalty (US)",
          "bounce"}}}},
      {"a cancellation and a sale in one poll announce only the cancellation",
       {first,
        {ok({{"todayUnits", 5},
             {"totalUnits", 41},
             {"totalCancelled", 1},
             {"latestCancellation", row("Cap", 1.0, "t2")}}),
         {"badge 5", "[Quorvex Desktop] Order cancellation detected! (-1 units)",
          "notify Quorvex: Order Cancelled \u26A0\uFE0F | \"Cap\" (US) \u00B7 -1 unit",
          "bounce"}}}},
      {"a cancellation and a return: the cancellation first, then the return",
       {first,
        {ok({{"todayUnits", 5},
             {"totalUnits", 40},
             {"totalCancelled", 1},
             {"totalReturned", 3},
             {"latestEvent", event("cancellation", 0, "t3")}}),
         {"badge 5", "[Quorvex Desktop] Order cancellation detected! (-1 units)",
          "notify Quorvex: Order Cancelled \u26A0\uFE0F | \"Event Tee\" (US) \u00B7 -1 unit",
          "bounce", "[Quorvex Desktop] Order return detected! (-3 units)",
          "notify Quorvex: 3 Returns Processed \u21A9\uFE0F | \"Event Tee\" (US) \u00B7 -3 units "
          "returned",
          "bounce"}}}},
      {"a return event with a rise in units announces nothing",
       {first,
        {ok({{"todayUnits", 6}, {"totalUnits", 41}, {"latestEvent", event("return", 1, "t4")}}),
         {"badge 6"}},
        // The rise was recorded: nothing comes of it later either.
        {ok({{"todayUnits", 6}, {"totalUnits", 41}}), {"badge 6"}}}},
      {"a new observedAt with an unchanged count",
       {first,
        {ok({{"totalUnits", 40},
             {"todayUnits", 5},
             {"latestSale", row("Hoodie", 0.0, "t5")},
             {"latestEvent", event("sale", 1, "t5")}}),
         {"badge 5", "[Quorvex Desktop] New sale detected! (+1 units)",
          "notify " + kSale + " | \"Hoodie\" (US)", "bounce"}},
        // The same stamp again: nothing new.
        {ok({{"totalUnits", 40},
             {"todayUnits", 5},
             {"latestSale", row("Hoodie", 0.0, "t5")},
             {"latestEvent", event("sale", 1, "t5")}}),
         {"badge 5"}},
        // A newer stamp whose event has no units left: nothing.
        {ok({{"totalUnits", 40},
             {"todayUnits", 5},
             {"latestSale", row("Hoodie", 0.0, "t6")},
             {"latestEvent", event("sale", 0, "t6")}}),
         {"badge 5"}}}},
      {"a null latestSale gives details with defaults, a missing one none",
       {first,
        {ok({{"todayUnits", 6}, {"totalUnits", 41}, {"todayRoyalties", 3.1}, {"latestSale", nullptr}}),
         {"badge 6", "[Quorvex Desktop] New sale detected! (+1 units)",
          "notify " + kSale + " | \"" + kFallbackTitle + "\" \u00B7 +$3.10 Royalty (US)",
          "bounce"}},
        {ok({{"todayUnits", 7}, {"totalUnits", 42}, {"todayRoyalties", 3.1}}),
         {"badge 7", "[Quorvex Desktop] New sale detected! (+1 units)",
          "notify " + kSale + " | Recorded 1 new " + std::string(kMarketplaceProgramName) + " sale(s).",
          "bounce"}}}},
      {"an answer without latestSale forgets the stamp, so the old sale counts again",
       {first,
        {ok({{"todayUnits", 5}, {"totalUnits", 40}, {"latestSale", row("Mug", 1.0, "t7")}}),
         {"badge 5"}},
        {ok({{"todayUnits", 5}, {"totalUnits", 40}}), {"badge 5"}},
        {ok({{"todayUnits", 5},
             {"totalUnits", 40},
             {"latestSale", row("Mug", 1.0, "t7")},
             {"latestEvent", event("sale", 1, "t7")}}),
         {"badge 5", "[Quorvex Desktop] New sale detected! (+1 units)",
          "notify " + kSale + " | \"Mug\" \u00B7 +$1.00 Royalty (US)", "bounce"}}}},
      {"counts written as fractions or beyond 64 bits read as 0",
       {{ok({{"todayUnits", 2.5}, {"totalUnits", 40}}), {"badge 0"}},
        {ok({{"todayUnits", -3}, {"totalUnits", nlohmann::json::number_unsigned_t{9223372036854775808u}}}),
         {"badge 0"}},
        // From 0 recorded to 40: a rise of 40.
        {ok({{"todayUnits", 1}, {"totalUnits", 40}}),
         {"badge 1", "[Quorvex Desktop] New sale detected! (+40 units)",
          "notify Quorvex: 40 New Sales! \U0001F4B0 | Recorded 40 new " +
              std::string(kMarketplaceProgramName) + " sale(s).",
          "bounce"}}}},
      {"failed polls change nothing; the change is announced once later",
       {first,
        {{500, answer({{"totalUnits", 41}})}, {}},
        {{200, "{\"totalUnits\": 41"}, {}},
        {{200, "not json"}, {}},
        {{200, answer({{"totalUnits", 41}}) + " trailing"}, {}},
        {ok({{"todayUnits", 8}, {"totalUnits", 43}}),
         {"badge 8", "[Quorvex Desktop] New sale detected! (+3 units)",
          "notify Quorvex: 3 New Sales! \U0001F4B0 | Recorded 3 new " +
              std::string(kMarketplaceProgramName) + " sale(s).",
          "bounce"}},
        {ok({{"todayUnits", 8}, {"totalUnits", 43}}), {"badge 8"}}}},
  };

  // Every case gets its own server, recorder and state, so no stamp or figure carries over between
  // cases.
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    StubHttpServer server;
    Recorder recorder;
    const SalesMonitor monitor = recording_monitor(server.base_url(), recorder);
    SharedSalesState state;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      server.script({c.steps[i].reply});
      poll_sales_status(monitor, state, /*show_zero=*/true);
      // The poll index in the message names the failing step within the case.
      EXPECT_EQ(recorder.take(), c.steps[i].events) << "poll " << i;
    }
    // Every case here starts with a 200 answer, so each should end initialized.
    EXPECT_EQ(state.value.initialized, c.steps.front().reply.status == 200);
  }
}

// Checks the request line and the x-plenk-request header each poll sends. Also checks how
// sales_state_json writes a recorded state: fixed key order, totals before today figures, and the
// observedAt stamps of the three latest rows.
TEST(SalesMonitorTest, RequestAndRecordedState) {
  StubHttpServer server;
  Recorder recorder;
  const SalesMonitor monitor = recording_monitor(server.base_url(), recorder);
  SharedSalesState state;
  server.script({ok({{"todayUnits", 5},
                     {"totalUnits", 40},
                     {"todayCancelled", 1},
                     {"totalCancelled", 2},
                     {"todayReturned", 3},
                     {"totalReturned", 4},
                     {"todayRoyalties", 12.34},
                     {"latestSale", row("a", 1, "s")},
                     {"latestCancellation", row("b", 1, "c")},
                     {"latestReturn", row("c", 1, "r")}})});
  poll_sales_status(monitor, state, false);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /api/platforms/desktop/sales-status HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("\r\nx-plenk-request: local-desktop\r\n"), std::string::npos);

  EXPECT_EQ(sales_state_json(state.value),
            R"({"initialized":true,"totalUnits":40,"todayUnits":5,"totalCancelled":2,)"
            R"("todayCancelled":1,"totalReturned":4,"todayReturned":3,"todayRoyalties":12.34,)"
            R"("latestSaleObservedAt":"s","latestCancelObservedAt":"c","latestReturnObservedAt":"r"})");
  // A default state writes zeros, 0.0 for royalties, empty stamps and initialized false.
  EXPECT_EQ(sales_state_json(SalesState{}),
            R"({"initialized":false,"totalUnits":0,"todayUnits":0,"totalCancelled":0,)"
            R"("todayCancelled":0,"totalReturned":0,"todayReturned":0,"todayRoyalties":0.0,)"
            R"("latestSaleObservedAt":"","latestCancelObservedAt":"","latestReturnObservedAt":""})");
}

// parse_sales_answer accepts any single JSON value, and only integer counts that fit in 64 bits
// are kept. Anything else reads as 0, including 2.0, the string "5" and 2^63. A null latestSale
// counts as present, while a null or ill-typed latestEvent leaves the type empty and the units
// absent. A top-level array gives all defaults, and empty text or two values in a row are refused.
TEST(SalesMonitorTest, AnswerReadingRules) {
  struct Case {
    const char* text;
    std::int64_t today_units;
    bool latest_sale_present;
    std::string event_type;
    std::optional<std::int64_t> event_units;
  };
  const std::vector<Case> cases = {
      {R"({"todayUnits":9223372036854775807})", 9223372036854775807, false, "", std::nullopt},
      {R"({"todayUnits":-9223372036854775808})", INT64_MIN, false, "", std::nullopt},
      {R"({"todayUnits":9223372036854775808})", 0, false, "", std::nullopt},
      {R"({"todayUnits":100000000000000000000})", 0, false, "", std::nullopt},
      {R"({"todayUnits":2.0})", 0, false, "", std::nullopt},
      {R"({"todayUnits":"5"})", 0, false, "", std::nullopt},
      {R"({"latestSale":null,"latestEvent":{"type":"sale","units":2}})", 0, true, "sale", 2},
      {R"({"latestEvent":{"type":7,"units":1.5}})", 0, false, "", std::nullopt},
      {R"({"latestEvent":null})", 0, false, "", std::nullopt},
      {R"([1,2,3])", 0, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = parse_sales_answer(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(read->figures.todayUnits, c.today_units) << c.text;
    EXPECT_EQ(read->latestSale.has_value(), c.latest_sale_present) << c.text;
    EXPECT_EQ(read->eventType, c.event_type) << c.text;
    EXPECT_EQ(read->eventUnits, c.event_units) << c.text;
  }
  EXPECT_FALSE(parse_sales_answer("").has_value());
  EXPECT_FALSE(parse_sales_answer("{} {}").has_value());
}

// The flag is passed to each poll, not stored: the same zero answer shows badge 0 with it and no
// badge without it.
TEST(SalesMonitorTest, ShowZeroFollowsTheFlagOfEachPoll) {
  StubHttpServer server;
  Recorder recorder;
  const SalesMonitor monitor = recording_monitor(server.base_url(), recorder);
  SharedSalesState state;
  server.script({ok({})});
  poll_sales_status(monitor, state, true);
  poll_sales_status(monitor, state, false);
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"badge 0", "badge -"}));
}

// Four polls run at once after the first has recorded 40, and all read an answer of 41. The rise
// must be announced exactly once, with the recorded total ending at 41.
TEST(SalesMonitorTest, OverlappingPollsAnnounceOnce) {
  StubHttpServer server;
  Recorder recorder;
  const SalesMonitor monitor = recording_monitor(server.base_url(), recorder);
  SharedSalesState state;
  server.script({ok({{"totalUnits", 40}})});
  poll_sales_status(monitor, state, true);
  server.script({ok({{"totalUnits", 41}})});
  // Drops the first poll's badge so only the overlapping polls' events are looked at.
  recorder.take();

  std::vector<std::thread> polls;
  for (int i = 0; i < 4; ++i) {
    polls.emplace_back([&] { poll_sales_status(monitor, state, true); });
  }
  for (auto& poll : polls) poll.join();

  // Only output lines are counted, since every poll also records a badge.
  int lines = 0;
  for (const std::string& event : recorder.take()) {
    if (event.find("New sale detected") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(state.value.figures.totalUnits, 41);
}

// A refused connection records no events, not even a badge, and leaves the state uninitialized.
TEST(SalesMonitorTest, UnreachableServerChangesNothing) {
  std::string base_url;
  {
    StubHttpServer gone;  // a port that was free a moment ago and is closed now
    base_url = gone.base_url();
  }
  Recorder recorder;
  const SalesMonitor monitor = recording_monitor(base_url, recorder);
  SharedSalesState state;
  poll_sales_status(monitor, state, true);
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_FALSE(state.value.initialized);
}

// start_sales_monitor polls at once and then every period, here 100 ms, so three requests arrive
// well within the 20 s allowed.
TEST(SalesMonitorTest, TaskPollsAtOnceThenEveryPeriod) {
  StubHttpServer server;
  server.script({ok({{"todayUnits", 2}})});
  Recorder recorder;
  auto state = std::make_shared<SharedSalesState>();
  auto flag = std::make_shared<ShowZeroBadge>();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, start_sales_monitor(recording_monitor(server.base_url(), recorder),
                                                state, flag),
                        boost::asio::detached);
  // The task never finishes by itself, so the io_context runs on its own thread until io.stop ends
  // it.
  std::thread runner([&] { io.run(); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.requests().size() < 3 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io.stop();
  // The thread is joined before the state is read, so no poll is still writing it; the mutex is
  // still taken because the state is shared.
  runner.join();
  EXPECT_GE(server.requests().size(), 3u);
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->value.initialized);
  EXPECT_EQ(state->value.figures.todayUnits, 2);
}

}  // namespace
}  // namespace quorvex::desktop
