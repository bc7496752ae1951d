// A large seller's data routes through the real release server, on the
// database bench/large_seller_fixture.h writes (scale 1 or 3, or the long
// watched history), each next to the sqlite3 shell running the route's own
// statements on the same file (bench/shell_anchor.h). For each route, on a
// server of its own: the median and spread of its time over rounds
// alternating with the shell's (bench/bench_rounds.h), the server's peak
// resident set and what it keeps resident over its idle self after ten
// calls. Then four royalty-group calls at once (against four shells reading
// the facts at once), four and eight momentum lists at once (against as
// many shells reading its rows), royalty groups before and after bursts of
// eight momentum lists, an external-ads record written and deleted
// (against the shell scanning the campaign metrics), bursts of 32
// royalty-group and 96 momentum requests while the light routes are timed,
// /api/health beside eight momentum clients asking for compression, royalty
// groups right after twelve momentum requests whose clients closed, and the
// memory one server keeps after every data route ten times and the
// pending price updates thirty times more; and the first start after an
// upgrade from the version before the snapshots' copy.
// Prints the table rows of bench/run_all.sh.
//
//   large_seller_bench [--smoke] [--scale=S] [--long-watch] [--rounds=N]
//                      [--fixture=FILE | --fixture-dir=DIR] [--only=WHAT,...]
//                      [--server=PROGRAM]
// --long-watch uses the long watched history (at scale 1).
// --fixture measures on a copy of a history.sqlite the fixture program
// wrote; --fixture-dir keeps the fixture of this scale and day there (and
// writes it when absent); otherwise the fixture is written for the run.
// --only measures only the routes named by their paths and the parts
// named "concurrent", "momentum-at-once", "royalty-after-momentum",
// "royalty-burst", "momentum-burst", "compressed-clients", "closed-momentum",
// "external-ads", "memory" or "first-start" (the first start after an
// upgrade from the version before the snapshots' copy).
// --server measures another build's quorvex-server (an earlier version, set
// against this one on the same fixture).
// --smoke uses scale 0.01 and two rounds, to check that the program works.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_rounds.h"
#include "bench/large_seller_fixture.h"
#include "bench/process_status.h"
#include "bench/royalty_facts_fixture.h"
#include "bench/shell_anchor.h"
#include "common/time_util.h"
#include "server/routes/catalog_momentum.h"
#include "server/routes/mobile_dashboard.h"
#include "server/routes/sales.h"
#include "server/store/background_indexes.h"
#include "server/store/bsr_snapshots.h"
#include "tests/server/support/earlier_history.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"

namespace {

using namespace quorvex;
namespace fs = std::filesystem;
using bench::Spread;
using server::testing::ServerProcess;

// ---- The routes and the statements they run ----

// `sql` with ?1, ?2, ... replaced by the given SQL literals.
std::string with_literals(std::string sql, const std::vector<std::string>& literals) {
  for (std::size_t i = literals.size(); i > 0; --i) {
    const std::string name = "?" + std::to_string(i);
    for (std::size_t at = sql.find(name); at != std::string::npos; at = sql.find(name, at + literals[i - 1].size())) {
      sql.replace(at, name.size(), literals[i - 1]);
    }
  }
  return sql;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

struct RouteCase {
  std::string target;
  // What the route reads, as the sqlite3 shell runs it.
  std::vector<std::string> statements;
  // A text the answer holds when the route did its real work.
  std::string expect;
};

// Every data GET route, with the statements it runs on a warm server (the
// sales routes' sums are then kept, not read again), today being `today`.
std::vector<RouteCase> data_routes(const std::string& today) {
  const date::sys_days day = date::sys_days(*parse_day(today));
  const auto days_before = [&](int n) { return quoted(format_day(date::year_month_day(day - date::days(n)))); };
  const std::string t = quoted(today);

  // The ads dashboard's and explorer's statements over the active profile's
  // window of `days` days.
  const auto ads_statements = [&](int days) {
    const std::vector<std::string> window = {"'1000000001'", days_before(days), t};
    return std::vector<std::string>{
        "SELECT profileId FROM Profile WHERE active = 1 ORDER BY profileId ASC LIMIT 1",
        with_literals("SELECT profileId, accountName, marketplace, countryCode, currencyCode FROM Profile "
                      "WHERE profileId = ?1",
                      window),
        with_literals("SELECT COUNT(*), COALESCE(SUM(impressions), 0.0), COALESCE(SUM(clicks), 0.0), "
                      "COALESCE(SUM(cost), 0.0), COALESCE(SUM(sales), 0.0), COALESCE(SUM(purchases), 0.0) "
                      "FROM Metric WHERE profileId = ?1 AND kind = 'campaign' AND date >= ?2 AND date <= ?3",
                      window),
        with_literals("SELECT dimensionKey, COALESCE(SUM(impressions), 0.0), COALESCE(SUM(clicks), 0.0), "
                      "COALESCE(SUM(cost), 0.0), COALESCE(SUM(sales), 0.0), COALESCE(SUM(purchases), 0.0) "
                      "FROM Metric WHERE profileId = ?1 AND kind = 'campaign' AND date >= ?2 AND date <= ?3 "
                      "GROUP BY dimensionKey",
                      window),
        "SELECT entityId, fields FROM Entity WHERE profileId = '1000000001' AND resource = 'campaign'"};
  };
  const auto text = [](std::string_view sql) { return std::string(sql); };
  using namespace server::routes;
  return {
      {"/api/royalty-groups", {bench::kRoyaltyFactsSql}, R"("configuredOnly":true)"},
      {"/api/bsr/momentum",
       {text(kMomentumFactsSql), text(server::db::kUnusualKeySnapshotsSql), text(server::db::kProductSnapshotsSql),
        text(kWatchedProductsSql),
        "SELECT asin, marketplace, title FROM PlenkSalesDaily WHERE (units - cancelled) > 0"
        " GROUP BY UPPER(TRIM(asin)), UPPER(TRIM(marketplace))"},
       R"("snapshotCount":)"},
      {"/api/dashboard/ads", ads_statements(30), R"("campaigns":[{)"},
      {"/api/platforms/mobile/ads/explorer", ads_statements(7), R"("campaigns":[{)"},
      {"/api/ads/optimizer/proposals",
       {"SELECT id, ruleId, campaignId, campaignName, proposedAction, reason, metricsJson, status, "
        "createdAt FROM RuleProposal WHERE status = 'PENDING' ORDER BY createdAt DESC"},
       R"("proposals":[{)"},
      {"/api/ads/optimizer/logs",
       {"SELECT id, ruleName, campaignId, campaignName, actionType, previousValue, newValue, reason, "
        "createdAt FROM AutomationLog ORDER BY createdAt DESC LIMIT 100"},
       R"("logs":[{)"},
      {"/api/ads/optimizer/rules",
       {"SELECT id, name, isEnabled, conditionsJson, actionType, actionValue, scope, schedule, "
        "lastRunAt, createdAt, ruleType, scheduleConfigJson FROM AutomationRule ORDER BY createdAt DESC"},
       R"("rules":[{)"},
      {"/api/browser/extension/price-updates/pending",
       {"SELECT id, asin, designId, marketplace, productType, title, oldPrice, newPrice, status, createdAt "
        "FROM PendingAmazonPriceUpdates WHERE status = 'pending' ORDER BY createdAt ASC"},
       R"("pending":[{)"},
      {"/api/dashboard/plenk/deletions/pending",
       {"SELECT id, designName, plenkDesignId, status, createdAt FROM PendingAmazonDeletions "
        "WHERE status = 'pending' ORDER BY createdAt ASC"},
       R"("pending":[{)"},
      {"/api/dashboard/plenk/reviews",
       {"SELECT id, asin, marketplace, designName, designId, productType, headline, comment, author, "
        "reviewDate, rating, verifiedPurchase, imageUrl, bsr, lastSold, reviewUrl, reviewImages, createdAt "
        "FROM ProductReview WHERE comment IS NOT NULL AND length(trim(comment)) > 0 "
        "ORDER BY reviewDate DESC, createdAt DESC LIMIT 250"},
       R"("reviews":[{)"},
      {"/api/browser/catalog-sync", {"SELECT COUNT(1) FROM PlenkProductMetadata"}, R"("catalogRowsSaved":)"},
      {"/api/sync/logs",
       {"SELECT id, connectionId, profileId, resource, status, startedAt, completedAt, createdAt, errorCount "
        "FROM SyncJob ORDER BY createdAt DESC LIMIT 100",
        "SELECT id, jobId, category, message, createdAt FROM SyncError ORDER BY createdAt DESC LIMIT 100",
        "SELECT id, action, createdAt FROM Audit ORDER BY createdAt DESC LIMIT 100"},
       R"("audits":[{)"},
      {"/api/desktop/sales-status",
       {text(kLatestSaleDaySql), text(kLatestSaleSql), text(kLatestCancellationSql), text(kLatestReturnSql),
        text(kLatestEventSql),
        with_literals("SELECT rowid, CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END,"
                      " cancelled, returned, royalty, grossSales FROM PlenkSalesDaily WHERE saleDate = ?1",
                      {t})},
       R"("latestSale":{)"},
      {"/api/mobile/sales/dashboard",
       {text(kLatestSaleDaySql), with_literals(std::string(kDaySpendSql), {t}),
        with_literals(std::string(kDayUnitsByMarketplaceSql), {t}),
        with_literals(std::string(kPeriodSpendSql), {days_before(29), t}), text(kRecentSalesSql),
        with_literals(std::string(kTrendSpendSql), {days_before(6), t})},
       R"("itemsSold":[{)"},
      {"/api/mobile/status",
       {"SELECT profileId, accountId, countryCode, currencyCode, timezone, marketplace, accountName, provenance,"
        " active FROM Profile WHERE active = 1 ORDER BY profileId ASC LIMIT 1"},
       R"("activeProfile":{)"},
      {"/api/settings/summary", {"SELECT COUNT(*) FROM ImportFact", "SELECT COUNT(*) FROM Audit"},
       R"("totalFacts":)"},
  };
}

// ---- Talking to the server ----

struct Answer {
  double millis = 0;
  std::string text;     // status line, headers and the body's first megabyte
  std::size_t bytes = 0;  // of the whole answer
};

// The answer's text kept in full up to this size; the rest only counted, so
// that several calls at once for an answer of a gigabyte hold no gigabytes
// here.
constexpr std::size_t kKeptAnswerBytes = 1 << 20;

// One request on a connection of its own, read to the end. Throws unless
// the status is `status`, the answer holds `expect` within its kept text,
// and a chunked answer ends with its closing chunk.
Answer call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& expect,
            const std::string& body = {}, int status = 200) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  bool read = false;
  Answer answer;
  std::string tail;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  answer.millis = 1e3 * bench::seconds_of([&] {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::vector<char> buffer(1 << 16);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        read = n == 0;
        break;
      }
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      answer.bytes += piece.size();
      if (answer.text.size() < kKeptAnswerBytes) {
        answer.text.append(piece.substr(0, kKeptAnswerBytes - answer.text.size()));
      }
      tail.append(piece.substr(piece.size() - std::min<std::size_t>(5, piece.size())));
      tail.erase(0, tail.size() - std::min<std::size_t>(5, tail.size()));
    }
  });
  ::close(fd);
  const std::string head = answer.text.substr(0, answer.text.find("\r\n\r\n"));
  std::string lower_head = head;
  std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool chunked = lower_head.find("transfer-encoding: chunked") != std::string::npos;
  if (!read || answer.text.rfind("HTTP/1.1 " + std::to_string(status), 0) != 0 ||
      answer.text.find(expect) == std::string::npos || (chunked && tail != "0\r\n\r\n")) {
    throw std::runtime_error(method + " " + target + " answered: " + answer.text.substr(0, 400));
  }
  return answer;
}

// A server on the data root, all routes native, quiet; idle once it
// answered its health check.
// The server program of another build (--server), to set an earlier version
// against this one on the same fixture; this build's own when empty.
fs::path other_server;

// `log` is the server's log filter.
std::unique_ptr<ServerProcess> start_server(const fs::path& data_root, const std::string& log = "quorvex_server=warn") {
  server::testing::ServerOptions options{.environment = {{"PLENK_DATA_DIR", data_root.string()},
                                                         {"PLENK_NATIVE_ROUTES", "all"},
                                                         {"QUORVEX_LOG", log}}};
  // The wrapper execs the other program in place of this build's, whose
  // path it is given last.
  if (!other_server.empty()) options.wrapper = {"/bin/sh", "-c", "exec \"$0\"", other_server.string()};
  auto server = std::make_unique<ServerProcess>(std::move(options));
  call(server->port(), "GET", "/api/health", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return server;
}

double resident(const ServerProcess& server) { return bench::status_megabytes(server.pid(), "VmRSS"); }
double peak(const ServerProcess& server) { return bench::status_megabytes(server.pid(), "VmHWM"); }

// What the server holds once it has been idle a moment.
double settled_resident(const ServerProcess& server) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return resident(server);
}

// The wall time of `run` called on `count` threads at once.
double millis_at_once(int count, const std::function<void()>& run) {
  return 1e3 * bench::seconds_of([&] {
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failures(count);
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        try {
          run();
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  });
}

// ---- The figures ----

struct Run {
  // What to measure: route targets and "concurrent", "external-ads",
  // "memory"; everything when empty.
  std::vector<std::string> only;
  bool wanted(const std::string& name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }
  fs::path data_root;
  fs::path db_path;
  fs::path work;
  std::string label;  // "1x"
  bool long_watch = false;
  int rounds = 5;
  std::string today;
};

constexpr int kCallsForKept = 10;

void print_row(const std::string& row, const std::string& figure, const std::string& anchor,
               const std::string& target, const char* met) {
  std::printf("figure:\t%s\t%s\t%s\t%s\t%s\n", row.c_str(), figure.c_str(), anchor.c_str(), target.c_str(), met);
  std::fflush(stdout);
}

std::string format(const char* pattern, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// "2.50x [2.10-2.90]": the ratio's median and spread round by round, or
// "-" when the shell's timer read 0 ms in some round (it counts whole
// microseconds, but the fastest statements round to nothing).
// A target is judged on the median ratio (0 when there is none).
std::optional<Spread> ratio_of(const bench::RoundFigures& figures) {
  if (std::any_of(figures.b.begin(), figures.b.end(), [](double value) { return value <= 0; })) return std::nullopt;
  return bench::spread_of(bench::ratios_by_round(figures));
}

std::string ratio_text(const bench::RoundFigures& figures) {
  const std::optional<Spread> ratio = ratio_of(figures);
  return ratio ? format("%.2fx [%.2f-%.2f]", ratio->median, ratio->low, ratio->high) : "-";
}

double median_ratio(const bench::RoundFigures& figures) {
  const std::optional<Spread> ratio = ratio_of(figures);
  return ratio ? ratio->median : 0;
}

fs::path write_input(const Run& run, const std::string& name, const std::vector<std::string>& statements,
                     bool warm = true) {
  const fs::path input = run.work / (name + ".sql");
  std::vector<std::string_view> views(statements.begin(), statements.end());
  std::ofstream(input) << bench::shell_input(views, warm);
  return input;
}

// The royalty and momentum targets at this scale (none for the others).
std::string route_target(const Run& run, const std::string& target, double ratio, double peak_mb, double kept,
                         const char** met) {
  const bool large = run.label != "1x";
  if (target == "/api/royalty-groups") {
    const double peak_limit = large ? 400 : 250;
    *met = ratio > 0 && ratio <= 2.5 && peak_mb < peak_limit ? "met" : "not met";
    return format("<= 2.5x shell, peak < %.0f MB", peak_limit);
  }
  if (target == "/api/bsr/momentum" && (!large || run.long_watch)) {
    *met = ratio > 0 && ratio <= 1.5 && peak_mb < 300 && kept <= 48 ? "met" : "not met";
    return "<= 1.5x shell, peak < 300 MB, kept <= 48 MB";
  }
  *met = "-";
  return "-";
}

void measure_route(const Run& run, const RouteCase& route, std::size_t index) {
  const fs::path input = write_input(run, "route-" + std::to_string(index), route.statements);
  auto server = start_server(run.data_root);
  const double idle = resident(*server);
  int calls = 0;
  std::size_t bytes = 0;
  const auto timed_route = [&] {
    ++calls;
    Answer answer = call(server->port(), "GET", route.target, route.expect);
    bytes = answer.bytes;
    return answer.millis;
  };
  const auto timed_shell = [&] { return bench::shell_millis(run.db_path, input, route.statements.size()); };
  const bench::RoundFigures figures = bench::alternate_rounds(run.rounds, timed_route, timed_shell);
  while (calls < kCallsForKept) timed_route();
  const double kept = settled_resident(*server) - idle;
  const double peak_mb = peak(*server);
  const Spread r = bench::spread_of(figures.a);
  const Spread s = bench::spread_of(figures.b);
  const double ratio = median_ratio(figures);
  const char* met = "-";
  const std::string target = route_target(run, route.target, ratio, peak_mb, kept, &met);
  print_row(format("large seller %s: GET %s", run.label.c_str(), route.target.c_str()),
            format("%.1f ms [%.1f-%.1f], %s; peak %.0f MB, %.0f MB kept after %d; %.1f MB answer", r.median, r.low,
                   r.high, ratio_text(figures).c_str(), peak_mb, kept, calls, static_cast<double>(bytes) / 1e6),
            format("shell %.1f ms [%.1f-%.1f]; idle %.0f MB", s.median, s.low, s.high, idle), target, met);
}

void measure_concurrent_royalty(const Run& run) {
  constexpr int kAtOnce = 4;
  // Each shell reads the facts once: the wall time of all four is set
  // against that of the four calls.
  const fs::path input = write_input(run, "royalty-facts", {bench::kRoyaltyFactsSql}, false);
  auto server = start_server(run.data_root);
  const double idle = resident(*server);
  const auto one_call = [&] { call(server->port(), "GET", "/api/royalty-groups", R"("configuredOnly":true)"); };
  const auto routes = [&] { return millis_at_once(kAtOnce, one_call); };
  const auto shells = [&] { return millis_at_once(kAtOnce, [&] { bench::shell_millis(run.db_path, input, 1); }); };
  const bench::RoundFigures figures = bench::alternate_rounds(std::max(2, run.rounds / 2), routes, shells);
  const double peak_mb = peak(*server);
  const double kept = settled_resident(*server) - idle;
  const Spread r = bench::spread_of(figures.a);
  const Spread s = bench::spread_of(figures.b);
  const bool large = run.label != "1x";
  print_row(format("large seller %s: %d royalty-group calls at once", run.label.c_str(), kAtOnce),
            format("%.0f ms [%.0f-%.0f]; peak %.0f MB, %.0f MB kept", r.median, r.low, r.high, peak_mb, kept),
            format("%d shells reading the facts at once %.0f ms [%.0f-%.0f]; idle %.0f MB", kAtOnce, s.median, s.low,
                   s.high, idle),
            large ? "-" : "peak < 400 MB", large ? "-" : peak_mb < 400 ? "met" : "not met");
}

// ---- Bursts of heavy requests ----

// One request read to its end with its body dropped as it comes (96 answers
// of tens of megabytes at once would not fit in memory): the status and the
// wall time, the status 0 when the connection failed.
struct Reply {
  int status = 0;
  double millis = 0;
};

Reply fetch(std::uint16_t port, const std::string& target, const std::string& headers = {}) {
  Reply reply;
  const auto started = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string head;
      std::vector<char> buffer(1 << 16);
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (head.size() < 16) head.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 16));
      }
      if (head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(head.c_str() + 9);
    }
  }
  if (fd >= 0) ::close(fd);
  reply.millis = 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return reply;
}

std::string load_average() {
  std::ifstream load("/proc/loadavg");
  std::string line;
  std::getline(load, line);
  return line;
}

// The light routes a burst must never starve: the desktop's poll and the
// settings summary.
const char* const kLightRoutes[] = {"/api/desktop/sales-status", "/api/settings/summary"};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// `at_once` requests for `heavy` sent together while, from half a second on
// until the last of them is answered, the light routes are called one after
// the other and timed; against the same light calls on the same server
// before the burst (its idle times). Rounds alternate the idle and the burst
// measurements. The light routes must stay within 2x of their idle median,
// no request may fail, and the royalty requests must share at most two runs
// (counted from the server's debug lines of its runs).
void measure_burst(const Run& run, const std::string& heavy, int at_once) {
  auto server = start_server(run.data_root, "quorvex_server=warn,quorvex_server::routes::royalty=debug");
  const std::uint16_t port = server->port();
  const auto runs_logged = [&] {
    const std::string output = server->standard_output();
    std::size_t count = 0;
    for (std::size_t at = output.find("Royalty-group run:"); at != std::string::npos;
         at = output.find("Royalty-group run:", at + 1)) {
      ++count;
    }
    return count;
  };
  // Warm alike: one heavy call and a few light ones before any figure.
  fetch(port, heavy);
  for (int i = 0; i < 3; ++i) {
    for (const char* light : kLightRoutes) fetch(port, light);
  }

  const int rounds = std::max(2, run.rounds / 2);
  std::vector<std::vector<double>> idle(std::size(kLightRoutes)), busy(std::size(kLightRoutes));
  std::vector<double> walls, heavy_medians;
  int failed_heavy = 0, failed_light = 0;
  std::size_t most_runs = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto idle_calls = [&] {
      for (int i = 0; i < 10; ++i) {
        for (std::size_t r = 0; r < std::size(kLightRoutes); ++r) {
          const Reply reply = fetch(port, kLightRoutes[r]);
          idle[r].push_back(reply.millis);
          if (reply.status != 200) ++failed_light;
        }
      }
    };
    const auto burst = [&] {
      const std::size_t runs_before = runs_logged();
      std::vector<Reply> replies(static_cast<std::size_t>(at_once));
      std::atomic<int> answered{0};
      const double wall = 1e3 * bench::seconds_of([&] {
        std::vector<std::thread> senders;
        for (int i = 0; i < at_once; ++i) {
          senders.emplace_back([&, i] {
            replies[static_cast<std::size_t>(i)] = fetch(port, heavy);
            ++answered;
          });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        while (answered.load() < at_once) {
          for (std::size_t r = 0; r < std::size(kLightRoutes) && answered.load() < at_once; ++r) {
            const Reply reply = fetch(port, kLightRoutes[r]);
            busy[r].push_back(reply.millis);
            if (reply.status != 200) ++failed_light;
          }
        }
        for (std::thread& sender : senders) sender.join();
      });
      walls.push_back(wall);
      std::vector<double> heavy_times;
      for (const Reply& reply : replies) {
        if (reply.status != 200) ++failed_heavy;
        heavy_times.push_back(reply.millis);
      }
      heavy_medians.push_back(percentile(heavy_times, 0.5));
      most_runs = std::max(most_runs, runs_logged() - runs_before);
    };
    // The order alternates round by round.
    if (round % 2 == 0) {
      idle_calls();
      burst();
    } else {
      burst();
      idle_calls();
    }
  }

  const bool royalty = heavy == "/api/royalty-groups";
  bool within = true;
  std::string figure, anchor;
  for (std::size_t r = 0; r < std::size(kLightRoutes); ++r) {
    const double idle_median = percentile(idle[r], 0.5);
    const double busy_median = percentile(busy[r], 0.5);
    within = within && busy_median <= 2 * idle_median;
    figure += format("%s%s %.1f ms (p95 %.1f, max %.1f, %zu calls)", r ? "; " : "", kLightRoutes[r], busy_median,
                     percentile(busy[r], 0.95), percentile(busy[r], 1.0), busy[r].size());
    anchor += format("%s%s idle %.1f ms (p95 %.1f)", r ? "; " : "", kLightRoutes[r], idle_median,
                     percentile(idle[r], 0.95));
  }
  const Spread wall = bench::spread_of(walls);
  const Spread each = bench::spread_of(heavy_medians);
  figure += format("; burst %.0f ms [%.0f-%.0f], each heavy median %.0f ms; %d of %d heavy and %d light failed",
                   wall.median, wall.low, wall.high, each.median, failed_heavy, at_once * rounds, failed_light);
  if (royalty) figure += format("; at most %zu runs a burst", most_runs);
  const bool met = within && failed_heavy == 0 && failed_light == 0 && (!royalty || (most_runs >= 1 && most_runs <= 2));
  anchor += format("; load %s", load_average().c_str());
  print_row(format("large seller %s: %d %s at once, light routes timed", run.label.c_str(), at_once, heavy.c_str()),
            figure, anchor,
            royalty ? "light <= 2x idle, none fails, <= 2 runs" : "light <= 2x idle, none fails", met ? "met" : "not met");
}

// Eight clients taking the momentum list twice each, as the desktop's web
// view asks for it (gzip, deflate, br) and without compression, while
// /api/health is timed; one server, the order alternating round by round.
// Compression must not queue the health check behind it: with it, health
// stays within 2x of its time beside the same clients without it.
void measure_compressed_clients(const Run& run) {
  constexpr int kClients = 8;
  constexpr int kCallsEach = 2;
  auto server = start_server(run.data_root);
  const std::uint16_t port = server->port();
  fetch(port, "/api/bsr/momentum", "Accept-Encoding: gzip, deflate, br\r\n");
  std::vector<double> health[2];
  int failed = 0;
  const auto clients = [&](bool compressed) {
    const std::string headers = compressed ? "Accept-Encoding: gzip, deflate, br\r\n" : "";
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&] {
        for (int call = 0; call < kCallsEach; ++call) {
          if (fetch(port, "/api/bsr/momentum", headers).status != 200) ++failures;
        }
        ++done;
      });
    }
    while (done.load() < kClients) {
      const Reply reply = fetch(port, "/api/health");
      if (reply.status != 200) ++failures;
      health[compressed].push_back(reply.millis);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& thread : threads) thread.join();
    failed += failures.load();
  };
  for (int round = 0; round < std::max(2, run.rounds / 2); ++round) {
    clients(round % 2 == 0);
    clients(round % 2 != 0);
  }
  const double with = percentile(health[1], 0.5);
  const double without = percentile(health[0], 0.5);
  print_row(format("large seller %s: /api/health beside %d momentum clients asking br", run.label.c_str(), kClients),
            format("%.1f ms (p95 %.1f, max %.1f, %zu calls); %d failed", with, percentile(health[1], 0.95),
                   percentile(health[1], 1.0), health[1].size(), failed),
            format("the same clients uncompressed %.1f ms (p95 %.1f); load %s", without, percentile(health[0], 0.95),
                   load_average().c_str()),
            "<= 2x uncompressed", failed == 0 && with <= 2 * without ? "met" : "not met");
}

// Twelve momentum requests whose clients close at once (a seller pressing
// reload a few times), then a royalty-groups request timed from right after
// the closes to its last byte; against the same request on the same server
// idle. Rounds alternate the two; after each round a momentum list fetched
// whole lets whatever the closed requests left run out, so each round starts
// idle. Requests whose client has gone leave the queue: the royalty request
// waits at most for the momentum work already running when the clients
// closed (four turns of the heavy lane), never for the requests queued
// behind them.
void measure_closed_momentum(const Run& run) {
  constexpr int kClosed = 12;
  const std::string momentum = "/api/bsr/momentum";
  const std::string royalty = "/api/royalty-groups";
  auto server = start_server(run.data_root);
  const std::uint16_t port = server->port();
  std::vector<double> alone_momentum;
  for (int i = 0; i < 3; ++i) {
    fetch(port, royalty);
    alone_momentum.push_back(fetch(port, momentum).millis);
  }
  const auto connect_to_server = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("closed-momentum: cannot connect");
    }
    return fd;
  };
  std::vector<double> idle, after;
  int failed = 0;
  const int rounds = std::max(2, run.rounds);
  for (int round = 0; round < rounds; ++round) {
    const auto idle_call = [&] {
      const Reply reply = fetch(port, royalty);
      if (reply.status != 200) ++failed;
      idle.push_back(reply.millis);
    };
    const auto after_closes = [&] {
      std::vector<int> clients;
      const std::string request = "GET " + momentum + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      for (int i = 0; i < kClosed; ++i) {
        clients.push_back(connect_to_server());
        if (::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          throw std::runtime_error("closed-momentum: cannot send");
        }
      }
      for (const int fd : clients) ::close(fd);
      const Reply reply = fetch(port, royalty);
      if (reply.status != 200) ++failed;
      after.push_back(reply.millis);
      fetch(port, momentum);  // queued behind whatever the closed requests still do
    };
    if (round % 2 == 0) {
      idle_call();
      after_closes();
    } else {
      after_closes();
      idle_call();
    }
  }
  const Spread closed = bench::spread_of(after);
  const Spread alone = bench::spread_of(idle);
  const Spread m = bench::spread_of(alone_momentum);
  const bool met = failed == 0 && closed.median <= alone.median + m.median;
  print_row(format("large seller %s: %s after %d %s requests whose clients closed", run.label.c_str(), royalty.c_str(),
                   kClosed, momentum.c_str()),
            format("%.0f ms [%.0f-%.0f] over %d rounds; %d failed", closed.median, closed.low, closed.high, rounds, failed),
            format("alone %.0f ms [%.0f-%.0f]; one momentum list alone %.0f ms [%.0f-%.0f]; load %s", alone.median, alone.low,
                   alone.high, m.median, m.low, m.high, load_average().c_str()),
            "<= alone + one momentum list", met ? "met" : "not met");
}

// `count` momentum lists at once on one server, against as many shells
// reading the list's rows at once: the wall time, and the peak the calls
// raise the server to.
void measure_concurrent_momentum(const Run& run, const RouteCase& route, int count) {
  const fs::path input = write_input(run, "momentum-at-once", route.statements, false);
  auto server = start_server(run.data_root);
  const double idle = resident(*server);
  const auto one_call = [&] { call(server->port(), "GET", route.target, route.expect); };
  const auto routes = [&] { return millis_at_once(count, one_call); };
  const auto shells = [&] {
    return millis_at_once(count, [&] { bench::shell_millis(run.db_path, input, route.statements.size()); });
  };
  const bench::RoundFigures figures = bench::alternate_rounds(std::max(2, run.rounds / 2), routes, shells);
  const double peak_mb = peak(*server);
  const double kept = settled_resident(*server) - idle;
  const Spread r = bench::spread_of(figures.a);
  const Spread s = bench::spread_of(figures.b);
  print_row(format("large seller %s: %d momentum lists at once", run.label.c_str(), count),
            format("%.0f ms [%.0f-%.0f], %s; peak %.0f MB, %.0f MB kept", r.median, r.low, r.high,
                   ratio_text(figures).c_str(), peak_mb, kept),
            format("%d shells reading its rows at once %.0f ms [%.0f-%.0f]; idle %.0f MB", count, s.median, s.low,
                   s.high, idle),
            run.long_watch && count == 4 ? "peak < 600 MB" : "-",
            run.long_watch && count == 4 ? (peak_mb < 600 ? "met" : "not met") : "-");
}

// Royalty groups on a server that has just started, then on the same
// server after bursts of eight momentum lists at once, each time against
// the shell reading the facts: every call of the route in the second part
// follows a burst of its own, and in both parts the route and the shell
// alternate which goes first. The page caches that the momentum lists fill
// must not slow the route down afterwards.
void measure_royalty_after_momentum(const Run& run, const RouteCase& royalty, const RouteCase& momentum) {
  constexpr int kBurst = 8;
  const fs::path input = write_input(run, "royalty-after-momentum", royalty.statements);
  auto server = start_server(run.data_root);
  const std::uint16_t port = server->port();
  const auto timed_route = [&] { return call(port, "GET", royalty.target, royalty.expect).millis; };
  const auto timed_shell = [&] { return bench::shell_millis(run.db_path, input, royalty.statements.size()); };
  const bench::RoundFigures fresh = bench::alternate_rounds(run.rounds, timed_route, timed_shell);
  // The burst goes untimed before each call of the route.
  const auto route_after_burst = [&] {
    millis_at_once(kBurst, [&] { call(port, "GET", momentum.target, momentum.expect); });
    return timed_route();
  };
  const bench::RoundFigures after = bench::alternate_rounds(run.rounds, route_after_burst, timed_shell);
  const Spread f = bench::spread_of(fresh.a);
  const Spread a = bench::spread_of(after.a);
  const Spread s = bench::spread_of(after.b);
  const std::optional<Spread> ratio = ratio_of(after);
  const bool met = a.median <= 1.2 * f.median && ratio && ratio->high <= 2.5;
  print_row(format("large seller %s: royalty groups after a burst of %d momentum lists", run.label.c_str(), kBurst),
            format("%.1f ms [%.1f-%.1f], %s", a.median, a.low, a.high, ratio_text(after).c_str()),
            format("the same server before any burst %.1f ms [%.1f-%.1f], %s; shell %.1f ms [%.1f-%.1f]; load %s",
                   f.median, f.low, f.high, ratio_text(fresh).c_str(), s.median, s.low, s.high,
                   load_average().c_str()),
            "<= 1.2x before, <= 2.5x shell every round", met ? "met" : "not met");
}

void measure_external_ads(const Run& run) {
  const std::string scan =
      "SELECT COALESCE(SUM(cost), 0.0), COALESCE(SUM(impressions), 0.0), COALESCE(SUM(clicks), 0.0), "
      "COALESCE(SUM(purchases), 0.0), COALESCE(SUM(sales), 0.0) FROM Metric NOT INDEXED WHERE kind = 'campaign'";
  const fs::path input = write_input(run, "campaign-scan", {scan});
  auto server = start_server(run.data_root);
  const std::string record = R"({"channel":"meta","date":")" + run.today +
                             R"(","spend":12.5,"impressions":1000,"clicks":20,"orders":2,"revenue":39.98,)"
                             R"("campaignName":"Spring launch"})";
  std::vector<double> deletes;
  // Each record written is deleted again, so the table stays as it was.
  const auto post = [&] {
    Answer written = call(server->port(), "POST", "/api/royalty-groups/external-ads", R"("success":true)", record, 201);
    const std::size_t at = written.text.find(R"("id":)");
    if (at == std::string::npos) throw std::runtime_error("no id in " + written.text.substr(0, 300));
    const std::string id = std::to_string(std::strtoll(written.text.c_str() + at + 5, nullptr, 10));
    deletes.push_back(call(server->port(), "DELETE", "/api/royalty-groups/external-ads/" + id, R"("success":true)").millis);
    return written.millis;
  };
  const auto shell = [&] { return bench::shell_millis(run.db_path, input, 1); };
  const bench::RoundFigures figures = bench::alternate_rounds(run.rounds, post, shell);
  const Spread p = bench::spread_of(figures.a);
  const Spread d = bench::spread_of(deletes);
  const Spread s = bench::spread_of(figures.b);
  const double ratio = median_ratio(figures);
  print_row(format("large seller %s: POST /api/royalty-groups/external-ads", run.label.c_str()),
            format("%.1f ms [%.1f-%.1f], %s; its DELETE %.1f ms [%.1f-%.1f]", p.median, p.low, p.high,
                   ratio_text(figures).c_str(), d.median, d.low, d.high),
            format("shell scanning the campaign metrics %.1f ms [%.1f-%.1f]", s.median, s.low, s.high),
            "< 0.5x shell", ratio > 0 && ratio < 0.5 ? "met" : "not met");
}

void measure_memory_kept(const Run& run, const std::vector<RouteCase>& routes) {
  auto server = start_server(run.data_root);
  const double idle = resident(*server);
  for (const RouteCase& route : routes) {
    for (int i = 0; i < kCallsForKept; ++i) call(server->port(), "GET", route.target, route.expect);
  }
  const double after_routes = settled_resident(*server);
  const RouteCase& pending = *std::find_if(routes.begin(), routes.end(), [](const RouteCase& route) {
    return route.target == "/api/browser/extension/price-updates/pending";
  });
  for (int i = 0; i < 30; ++i) call(server->port(), "GET", pending.target, pending.expect);
  const double kept = settled_resident(*server) - idle;
  print_row(format("large seller %s: every data route x10, then pending prices x30", run.label.c_str()),
            format("%.0f MB kept (%.0f MB after the routes alone); peak %.0f MB", kept, after_routes - idle,
                   peak(*server)),
            format("idle %.0f MB", idle), "kept <= 64 MB", kept <= 64 ? "met" : "not met");
}

// The first start after an upgrade from the version before the snapshots'
// copy (its database as a901dd0 left it: the indexes by product it kept in
// the copy's place, none of what is built after start), on the run's copy of
// the fixture (the start builds it all again, so the parts after this one
// find the file whole). Times until /api/health answers and until the
// builds after start are done (the server logs that it built its indexes;
// or, read from the schema, the copy is whole and the interim indexes
// gone, whichever comes first, so that a build that keeps the interim
// indexes and one that replaces them by the copy are timed alike), the
// server's peak resident memory by then, how long a writer that writes as
// the script worker does (its own connection, a busy time-out of 30 s),
// once every 0.2 s from the health answer on, waited for its writes
// meanwhile, and the largest the write-ahead log grew. With --server, the
// same for another build's server.
void measure_first_start_after_upgrade(const Run& run) {
  const fs::path& root = run.data_root;
  const fs::path& db_path = run.db_path;
  {
    server::testing::SqliteFile file(db_path);
    file.exec("PRAGMA secure_delete=OFF; PRAGMA temp_store=FILE");
    file.exec(server::testing::undo_builds_after_start_sql(true));
    file.exec(server::testing::kInterimIndexesSql);
    file.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string load = load_average();
  server::testing::ServerOptions options{.environment = {{"PLENK_DATA_DIR", root.string()},
                                                         {"PLENK_NATIVE_ROUTES", "all"},
                                                         {"QUORVEX_LOG", "quorvex_server::db=info,warn"}},
                                         .wait_until_listening = false};
  if (!other_server.empty()) options.wrapper = {"/bin/sh", "-c", "exec \"$0\"", other_server.string()};
  const auto started = std::chrono::steady_clock::now();
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  std::atomic<bool> ready = false;
  double longest_at = 0;  // when the longest wait for the lock began, after the start
  std::atomic<std::uintmax_t> wal_peak = 0;
  std::thread wal_watch([&] {
    const fs::path wal = db_path.string() + "-wal";
    while (!ready) {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(wal, error);
      if (!error && size > wal_peak) wal_peak = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::thread writer;
  // Ends the threads also when the run fails part-way.
  struct Ending {
    std::atomic<bool>& ready;
    std::thread& first;
    std::thread& second;
    ~Ending() {
      ready = true;
      if (first.joinable()) first.join();
      if (second.joinable()) second.join();
    }
  } ending{ready, wal_watch, writer};
  ServerProcess server(std::move(options));
  const auto deadline = started + std::chrono::minutes(20);
  for (;;) {
    try {
      call(server.port(), "GET", "/api/health", "");
      break;
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no health answer in 20 minutes");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const double health = seconds_since_start();

  // Each write's whole time, and the part of it spent waiting for the
  // write lock (the rest is the write and its commit, which syncs the log).
  std::vector<double> waits;
  std::vector<double> lock_waits;
  int failed = 0;
  writer = std::thread([&] {
    server::testing::SqliteFile file(db_path);
    file.exec("PRAGMA busy_timeout=30000");
    for (int i = 0; !ready; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      try {
        file.exec("BEGIN IMMEDIATE");
        const auto locked = std::chrono::steady_clock::now();
        file.exec("INSERT OR REPLACE INTO WorkspacePreference(name, value, updatedAt) VALUES ('bench_writer', '" +
                  std::to_string(i) + "', 't'); COMMIT");
        const double lock_wait = std::chrono::duration<double>(locked - begun).count();
        if (lock_waits.empty() || lock_wait > *std::max_element(lock_waits.begin(), lock_waits.end())) {
          longest_at = std::chrono::duration<double>(begun - started).count();
        }
        lock_waits.push_back(lock_wait);
        waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
      } catch (const std::exception&) {
        ++failed;
        try {
          file.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  double built = 0;
  {
    // The copy is whole once its table has its name; the interim indexes
    // go before or after it is filled (earlier builds), or stay with no
    // copy made (this one), which only the log tells from a start that has
    // not yet begun.
    server::testing::SqliteFile schema(db_path);
    const std::string done_sql =
        "SELECT (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'BsrSnapshotByProduct') = 1"
        " AND (SELECT count(*) FROM sqlite_schema WHERE name IN ('BsrSnapshot_product', 'BsrSnapshot_unusualKey')) = 0";
    while (schema.text(done_sql) != "1" &&
           server.standard_output().find("Built indexes in the background") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    built = seconds_since_start();
  }
  ready = true;
  writer.join();
  wal_watch.join();
  const double peak_mb = peak(server);
  std::sort(waits.begin(), waits.end());
  std::sort(lock_waits.begin(), lock_waits.end());
  const double longest = waits.empty() ? 0 : waits.back();
  const double p99 = waits.empty() ? 0 : waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  const double longest_lock = lock_waits.empty() ? 0 : lock_waits.back();
  const double wal_mib = static_cast<double>(wal_peak.load()) / (1 << 20);
  // What the builds logged, to set the longest wait beside.
  std::printf("longest wait for the write lock began %.1f s after the start; the server's log:\n%s", longest_at,
              server.standard_output().c_str());
  print_row(format("large seller %s: first start after the version before the copy (interim indexes, nothing built "
                   "after start)%s",
                   run.label.c_str(), other_server.empty() ? "" : " [--server]"),
            format("health after %.2f s, builds after start done after %.1f s; peak %.0f MB; -wal peak %.0f MiB", health, built,
                   peak_mb, wal_mib),
            format("a writer every 0.2 s with a 30 s busy time-out: %zu writes, longest %.2f s (of it waiting for the "
                   "write lock %.2f s at most), p99 %.2f s, %d failed; load %s",
                   waits.size(), longest, longest_lock, p99, failed, load.c_str()),
            "health < 2 s, peak < 300 MB, longest wait for the lock < 1 s, -wal peak < 64 MiB",
            health < 2 && peak_mb < 300 && longest_lock < 1 && wal_mib < 64 ? "met" : "not met");
}

std::string scale_label(double scale) { return format("%gx", scale); }

// The fixture of `scale` written today into `dir` (kept there for later
// runs), or into `dir` directly when `keep` is false.
fs::path fixture_file(const fs::path& dir, double scale, bool long_watch, const std::string& today, bool keep) {
  const std::string prefix = "large-seller-" + scale_label(scale) + (long_watch ? "-long-watch-" : "-");
  const fs::path root = keep ? dir / (prefix + today) : dir;
  const fs::path db_path = root / "live" / "history.sqlite";
  if (fs::exists(db_path)) return db_path;
  // The fixtures of this scale kept on earlier days are a gigabyte or more
  // each, and their history no longer ends today.
  if (keep && fs::is_directory(dir)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(prefix)) fs::remove_all(entry.path());
    }
  }
  // Written under another name first, so that a run cut short leaves no
  // half fixture to be taken for a whole one.
  const fs::path partial = root.string() + ".partial";
  fs::remove_all(partial);
  Result<bench::TableCounts> counts = Error{"not written"};
  const double seconds = bench::seconds_of([&] {
    counts = bench::write_large_seller_fixture(partial / "live" / "history.sqlite", {scale, today, long_watch});
  });
  if (!counts) throw std::runtime_error("fixture: " + counts.error().message);
  std::printf("fixture at scale %g written in %.0f s:", scale, seconds);
  for (const auto& [table, rows] : *counts) std::printf(" %s %lld", table.c_str(), static_cast<long long>(rows));
  std::printf("\n");
  fs::create_directories(root.parent_path());
  if (keep) {
    fs::rename(partial, root);
  } else {
    fs::create_directories(root / "live");
    fs::rename(partial / "live" / "history.sqlite", db_path);
    fs::remove_all(partial);
  }
  return db_path;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1;
  bool long_watch = false;
  int rounds = 5;
  std::optional<fs::path> fixture, fixture_dir;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      scale = 0.01;
      rounds = 2;
    } else if (arg == "--long-watch") {
      long_watch = true;
    } else if (arg.starts_with("--server=")) {
      other_server = fs::path(argv[i] + 9);
    } else if (arg.starts_with("--scale=")) {
      scale = std::strtod(argv[i] + 8, nullptr);
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg.starts_with("--fixture=")) {
      fixture = fs::path(argv[i] + 10);
    } else if (arg.starts_with("--only=")) {
      for (std::string_view list = arg.substr(7); !list.empty();) {
        const std::size_t comma = list.find(',');
        only.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (arg.starts_with("--fixture-dir=")) {
      fixture_dir = fs::path(argv[i] + 14);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--smoke] [--scale=S] [--long-watch] [--rounds=N] [--fixture=FILE | --fixture-dir=DIR]"
                   " [--only=WHAT,...] [--server=PROGRAM]\n",
                   argv[0]);
      return 2;
    }
  }

  try {
    server::testing::TempDir folder;
    Run run;
    run.only = std::move(only);
    run.rounds = rounds;
    run.today = utc_day(std::chrono::system_clock::now());
    run.long_watch = long_watch;
    run.label = scale_label(scale) + (long_watch ? " long watch" : "");
    run.work = folder.path();
    run.data_root = folder.path() / "data";
    run.db_path = run.data_root / "live" / "history.sqlite";
    if (fixture || fixture_dir) {
      const fs::path source = fixture ? *fixture : fixture_file(*fixture_dir, scale, long_watch, run.today, true);
      // The routes write (the external ads, the server's own tables): they
      // work on a copy, never on the kept fixture.
      fs::create_directories(run.db_path.parent_path());
      // Written out before the server starts: a commit's sync would
      // otherwise wait behind gigabytes of the copy still on their way to
      // the disk, which says nothing of the server.
      const double copied = bench::seconds_of([&] {
        fs::copy_file(source, run.db_path);
        const int written = ::open(run.db_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (written < 0 || ::fsync(written) != 0) throw std::runtime_error("could not sync the fixture's copy");
        ::close(written);
      });
      std::printf("fixture %s copied in %.1f s (%.0f MB)\n", source.c_str(), copied,
                  static_cast<double>(fs::file_size(run.db_path)) / 1e6);
    } else {
      fixture_file(run.data_root, scale, long_watch, run.today, false);
    }
    std::printf("load before: %s\n", load_average().c_str());

    if (run.wanted("first-start")) measure_first_start_after_upgrade(run);
    const std::vector<RouteCase> routes = data_routes(run.today);
    for (std::size_t i = 0; i < routes.size(); ++i) {
      if (run.wanted(routes[i].target)) measure_route(run, routes[i], i);
    }
    if (run.wanted("concurrent")) measure_concurrent_royalty(run);
    if (run.wanted("royalty-burst")) measure_burst(run, "/api/royalty-groups", 32);
    if (run.wanted("momentum-burst")) measure_burst(run, "/api/bsr/momentum", 96);
    if (run.wanted("compressed-clients")) measure_compressed_clients(run);
    if (run.wanted("closed-momentum")) measure_closed_momentum(run);
    if (run.wanted("momentum-at-once")) {
      const auto momentum = std::find_if(routes.begin(), routes.end(),
                                         [](const RouteCase& route) { return route.target == "/api/bsr/momentum"; });
      for (const int count : {4, 8}) measure_concurrent_momentum(run, *momentum, count);
    }
    if (run.wanted("royalty-after-momentum")) {
      const auto route = [&](const std::string& target) {
        return *std::find_if(routes.begin(), routes.end(),
                             [&](const RouteCase& route) { return route.target == target; });
      };
      measure_royalty_after_momentum(run, route("/api/royalty-groups"), route("/api/bsr/momentum"));
    }
    if (run.wanted("external-ads")) measure_external_ads(run);
    if (run.wanted("memory")) measure_memory_kept(run, routes);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "large_seller_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
