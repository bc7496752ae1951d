// The mobile sales dashboard through the real server on a large sales
// database: polls one after another, and polls each preceded by rows the
// worker's side wrote, printed next to the summed time of the plain
// statements the answer is defined by, run in the sqlite3 shell on the same file. Target: each poll's
// median within 50 ms.
//
//   mobile_dashboard_bench [--rows N] [--requests K] [--smoke]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sales_fixture.h"
#include "common/process.h"
#include "server/routes/mobile_dashboard.h"
#include "server/routes/sales.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"

namespace {

using namespace quorvex;
using Clock = std::chrono::steady_clock;

// Measures the mobile sales dashboard route against a server started on a freshly written sales
// fixture, and compares it with the same SQL run in the sqlite3 shell. main writes the fixture and
// starts the server. It warms the route, then alternates a poll with nothing new against a poll
// that follows a write from a second connection standing in for the worker. dashboard_statements
// rebuilds one request's statements with literal parameters, and shell_statement_millis times them
// in a sqlite3 child process. Medians and ranges are printed, ending with one tab-separated figure
// line.
double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, sorts it and returns the upper middle element, so {3, 1, 2, 4} sorts to {1, 2, 3,
// 4} and gives index 2, the value 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `sql` with ?1 and ?2 replaced by quoted literals.
std::string with_literals(std::string_view sql, const std::vector<std::string>& parameters) {
  std::string text(sql);
  // Marks are replaced from the highest number down, so a lower mark such as ?1 cannot consume the
  // start of a higher one such as ?10.
  for (std::size_t i = parameters.size(); i > 0; --i) {
    const std::string mark = "?" + std::to_string(i);
    const std::string literal = "'" + parameters[i - 1] + "'";
    // The search resumes after the inserted literal, so text inside a literal is never scanned
    // again for marks.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + literal.size())) {
      text.replace(at, mark.size(), literal);
    }
  }
  return text;
}

// The sums as the plain statements give them (the server folds them in
// table order instead).
constexpr std::string_view kDayTotalsSql =
    "SELECT COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
    " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(grossSales), 0.0),"
    " COALESCE(SUM(royalty), 0.0) FROM PlenkSalesDaily WHERE saleDate = ?1";
// Unlike the day totals, the period sums leave out grossSales.
constexpr std::string_view kPeriodTotalsSql =
    "SELECT COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
    " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(royalty), 0.0)"
    " FROM PlenkSalesDaily WHERE saleDate >= ?1 AND saleDate <= ?2";
constexpr std::string_view kTrendSql =
    "SELECT saleDate, COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
    " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(royalty), 0.0)"
    " FROM PlenkSalesDaily WHERE saleDate >= ?1 AND saleDate <= ?2 GROUP BY saleDate ORDER BY saleDate ASC";

// The statements of one dashboard request for the day 2026-03-01, in the
// handler's order, as sqlite3 shell input.
std::string dashboard_statements() {
  using namespace quorvex::server::routes;
  // This must be the date in main's request target, so the shell replays the same request the
  // server answers.
  const std::string day = "2026-03-01";
  struct Step {
    std::string_view sql;
    std::vector<std::string> parameters;
  };
  // After the day itself come the windows 2026-02-28 alone, 2026-02-23 to the day (seven days),
  // 2026-03-01 to the day, all of February, and 2018-01-01 to the day. Each window runs a totals
  // statement followed by a spend statement.
  const std::vector<Step> steps = {
      {kLatestSaleDaySql, {}},
      {"SELECT value FROM WorkspacePreference WHERE name = ?1", {"quorvex_sales_timezone"}},
      {kDayTotalsSql, {day}},
      {kDaySpendSql, {day}},
      {kDayUnitsByMarketplaceSql, {day}},
      {kPeriodTotalsSql, {"2026-02-28", "2026-02-28"}},
      {kPeriodSpendSql, {"2026-02-28", "2026-02-28"}},
      {kPeriodTotalsSql, {"2026-02-23", day}},
      {kPeriodSpendSql, {"2026-02-23", day}},
      {kPeriodTotalsSql, {"2026-03-01", day}},
      {kPeriodSpendSql, {"2026-03-01", day}},
      {kPeriodTotalsSql, {"2026-02-01", "2026-02-28"}},
      {kPeriodSpendSql, {"2026-02-01", "2026-02-28"}},
      {kPeriodTotalsSql, {"2018-01-01", day}},
      {kPeriodSpendSql, {"2018-01-01", day}},
      {kRecentSalesSql, {}},
      {kTrendSpendSql, {"2026-02-23", day}},
      {kTrendSql, {"2026-02-23", day}},
  };
  std::string text;
  // Each statement ends with ";\n" so the shell runs and times it on its own.
  for (const Step& step : steps) text += with_literals(step.sql, step.parameters) + ";\n";
  return text;
}

// Runs the statements in one sqlite3 shell with the server's cache settings:
// once to warm the page cache, then timed. The sum of the timed pass's
// "Run Time: real" figures, in milliseconds.
double shell_statement_millis(const std::filesystem::path& db_path, const std::filesystem::path& folder) {
  const std::filesystem::path input = folder / "statements.sql";
  const std::filesystem::path output = folder / "statements.out";
  {
    std::ofstream file(input);
    // The first pass only warms the page cache and its output is discarded. The timer is switched
    // on just before the second pass, so only that pass leaves "Run Time" lines in the output
    // file.
    file << "PRAGMA cache_size=-64000;\nPRAGMA temp_store=MEMORY;\n.output /dev/null\n"
         << dashboard_statements() << ".output " << output.string() << "\n.timer on\n"
         << ".once /dev/null\n" << dashboard_statements();
  }
  // The shell reads the script from its standard input and writes to the output file, which is
  // truncated on every call.
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  SpawnRequest request;
  request.program = "sqlite3";
  request.arguments = {db_path.string()};
  request.stdin_fd = in;
  request.stdout_fd = out;
  Result<ChildProcess> child = spawn_process(request);
  ::close(in);
  ::close(out);
  if (!child) {
    std::fprintf(stderr, "cannot start sqlite3: %s\n", child.error().message.c_str());
    std::exit(1);
  }
  // The process is waited for before the output file is read, so every timing line is already
  // written.
  wait_for_exit(*child);

  std::ifstream result(output);
  std::string line;
  double seconds = 0;
  int timed = 0;
  while (std::getline(result, line)) {
    // The prefix is 15 characters long, so "Run Time: real 0.012 user ..." adds 0.012 seconds; the
    // total is converted to milliseconds on return.
    if (line.rfind("Run Time: real ", 0) == 0) {
      seconds += std::strtod(line.c_str() + 15, nullptr);
      ++timed;
    }
  }
  // A run that printed no timings stops the bench instead of reporting 0 ms.
  if (timed == 0) {
    std::fprintf(stderr, "sqlite3 reported no timings\n");
    std::exit(1);
  }
  return seconds * 1000.0;
}

}  // namespace

// Options apply left to right, so "--smoke --requests 5" keeps 20,000 rows but makes 5 requests.
// The request count is never below 1.
int main(int argc, char** argv) {
  bench::SalesFixtureOptions fixture;
  int requests = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      fixture.rows = 20'000;
      requests = 3;
    } else if (arg == "--rows" && i + 1 < argc) {
      fixture.rows = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rows N] [--requests K] [--smoke]\n", argv[0]);
      return 2;
    }
  }

  server::testing::TempDir folder;
  const std::filesystem::path data_root = folder.path() / "data";
  const std::filesystem::path db_path = data_root / "live" / "history.sqlite";
  Clock::time_point start = Clock::now();
  if (Status written = bench::write_sales_fixture(db_path, fixture); !written) {
    std::fprintf(stderr, "fixture: %s\n", written.error().message.c_str());
    return 1;
  }
  std::printf("fixture: %zu sales rows written in %.0f ms\n", fixture.rows, millis_since(start));

  server::testing::ServerProcess server(
      {.environment = {{"PLENK_DATA_DIR", data_root.string()}, {"QUORVEX_LOG", "quorvex_server=warn"}}});
  // This separate connection plays the worker. Its 30-second busy timeout makes its writes wait
  // for the server's locks instead of failing at once.
  server::testing::SqliteFile worker(db_path);
  worker.exec("PRAGMA busy_timeout=30000");
  const std::string target = "/api/mobile/sales/dashboard?date=2026-03-01";
  // Three warming requests must each return 200 with at least one recent sold item, otherwise the
  // bench stops before measuring.
  for (int i = 0; i < 3; ++i) {
    server::testing::HttpAnswer warm = server::testing::http_get(server.port(), target);
    if (warm.status != 200 || warm.body.find("\"recentSoldItems\":[{") == std::string::npos) {
      std::fprintf(stderr, "dashboard answered %u: %.200s\n", warm.status, warm.body.c_str());
      return 1;
    }
  }
  // The status of a timed poll is not checked; the shared start variable is reset for each poll.
  auto poll = [&] {
    start = Clock::now();
    server::testing::http_get(server.port(), target);
    return millis_since(start);
  };
  std::vector<double> quiet, after_writes;
  // Each quiet poll follows the previous round's write-and-poll, so nothing has changed since the
  // server last answered.
  for (int i = 0; i < requests; ++i) {
    quiet.push_back(poll());
    // The worker's side: a product sells on the day for the first time, and
    // those that sold earlier on the day sell again.
    char sql[1024];
    // Round 3, for example, inserts BNEW000003 at 23:03:30 and adds a unit and 1.25 royalty to
    // every earlier BNEW row of the day. The minute wraps with i % 60 so the timestamp stays
    // valid, and %% becomes the LIKE wildcard.
    std::snprintf(sql, sizeof sql,
                  "BEGIN;"
                  "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, royalty, lastSeenAt, observedAt)"
                  " VALUES ('US', 'BNEW%06d', '2026-03-01', 1, 2.5, '2026-03-01', '2026-03-01T23:%02d:30Z');"
                  "UPDATE PlenkSalesDaily SET units = units + 1, royalty = royalty + 1.25,"
                  " observedAt = '2026-03-01T23:%02d:45Z' WHERE saleDate = '2026-03-01' AND asin LIKE 'BNEW%%'"
                  " AND asin <> 'BNEW%06d';"
                  "COMMIT;",
                  i, i % 60, i % 60, i);
    worker.exec(sql);
    after_writes.push_back(poll());
  }

  std::vector<double> shell;
  // The shell pass is repeated three times and the median is reported.
  for (int i = 0; i < 3; ++i) shell.push_back(shell_statement_millis(db_path, folder.path()));

  const double quiet_ms = median(quiet);
  const double written_ms = median(after_writes);
  const double shell_ms = median(shell);
  auto low_high = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::make_pair(v.front(), v.back());
  };
  const auto [ql, qh] = low_high(quiet);
  const auto [wl, wh] = low_high(after_writes);
  const auto [sl, sh] = low_high(shell);
  std::printf("%d polls of each kind; median [lowest-highest]\n", requests);
  std::printf("dashboard, nothing written since the last poll: %8.1f ms [%.1f-%.1f]\n", quiet_ms, ql, qh);
  std::printf("dashboard, rows written since the last poll:    %8.1f ms [%.1f-%.1f]\n", written_ms, wl, wh);
  std::printf("the plain statements in sqlite3:               %8.1f ms [%.1f-%.1f]\n", shell_ms, sl, sh);
  // The target counts as met only when both dashboard medians are at most 50 ms; the shell time is
  // printed for comparison but does not take part in the verdict.
  std::printf("figure:\tmobile dashboard\t%.1f ms, %.1f ms after writes\tstatements in sqlite3 %.0f ms\t"
              "median <= 50 ms\t%s\n",
              quiet_ms, written_ms, shell_ms, quiet_ms <= 50 && written_ms <= 50 ? "met" : "not met");
  return 0;
}
