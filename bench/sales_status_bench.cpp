// The desktop's sales-status poll over a 1,000,000-row PlenkSalesDaily (500
// ASINs, 5 marketplaces, 3 years of days), through the real server: polls
// one after another, and polls each preceded by the day's new and upserted
// rows written by another connection (as the script worker writes them);
// for information, also polls after a row of two months ago was revised. The anchor is
// the same statements in the sqlite3 shell on the same file. Also prints the
// server's peak resident memory after the sales status and the mobile
// dashboard were both polled. Then the polls on the same rows without any
// cancellation or return, and with one of each on the oldest day, with and
// without the partial indexes that find them. Targets: each poll's median
// within 50 ms; the peak below 200 MB.
//
//   sales_status_bench [--smoke] [--requests N]
// --smoke fills 10,000 rows and makes 2 requests of each kind, to check that
// the program works.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_main.h"
#include "bench/process_status.h"
#include "bench/sales_fixture.h"
#include "server/store/background_indexes.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvex::server::testing::ServerProcess;
using quorvex::server::testing::SqliteFile;

// 500 ASINs selling in 5 marketplaces over the three years to 2026-11-30.
quorvex::bench::SalesFixtureOptions fixture_options(std::size_t rows) {
  quorvex::bench::SalesFixtureOptions options;
  options.rows = rows;
  options.days = 1096;
  options.last_day = "2026-11-30";
  options.marketplaces = 5;
  options.asins = 500;
  return options;
}

// The plain statements one request is defined by, as the shell runs them; `day`
// is the day the route chose.
std::string statements(const std::string& day) {
  return "SELECT value FROM WorkspacePreference WHERE name = 'quorvex_sales_timezone';\n"
         "SELECT MAX(saleDate) FROM PlenkSalesDaily WHERE TRIM(saleDate) <> '';\n"
         "SELECT COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
         " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(grossSales), 0),"
         " COALESCE(SUM(royalty), 0) FROM PlenkSalesDaily WHERE saleDate = '" + day + "';\n"
         "SELECT COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0),"
         " COALESCE(SUM(cancelled), 0), COALESCE(SUM(returned), 0), COALESCE(SUM(royalty), 0)"
         " FROM PlenkSalesDaily;\n"
         "SELECT asin, title, productType, marketplace, (units - cancelled) AS units, royalty, observedAt"
         " FROM PlenkSalesDaily WHERE (units - cancelled) > 0 ORDER BY observedAt DESC, saleDate DESC LIMIT 1;\n"
         "SELECT asin, title, productType, marketplace, cancelled, royalty, observedAt FROM PlenkSalesDaily"
         " WHERE cancelled > 0 ORDER BY observedAt DESC, saleDate DESC LIMIT 1;\n"
         "SELECT asin, title, productType, marketplace, returned, royalty, observedAt FROM PlenkSalesDaily"
         " WHERE returned > 0 ORDER BY observedAt DESC, saleDate DESC LIMIT 1;\n"
         "SELECT asin, title, productType, marketplace, units, cancelled, returned, royalty, observedAt"
         " FROM PlenkSalesDaily ORDER BY observedAt DESC, saleDate DESC LIMIT 1;\n";
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return {n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.front(), values.back()};
}

// The worker's side between two polls: a product sells on `day` for the
// first time, and the products that sold earlier on `day` sell again (their
// rows of the day are upserted).
void write_new_sales(SqliteFile& worker, const std::string& day, int poll) {
  char sql[1024];
  std::snprintf(sql, sizeof sql,
                "BEGIN;"
                "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, royalty, lastSeenAt, observedAt)"
                " VALUES ('US', 'BNEW%06d', '%s', 1, 2.5, '%s', '%sT23:%02d:30Z')"
                " ON CONFLICT(marketplace, asin, saleDate) DO NOTHING;"
                "UPDATE PlenkSalesDaily SET units = units + 1, royalty = royalty + 1.25,"
                " observedAt = '%sT23:%02d:45Z' WHERE saleDate = '%s' AND asin LIKE 'BNEW%%'"
                " AND asin <> 'BNEW%06d';"
                "COMMIT;",
                poll, day.c_str(), day.c_str(), day.c_str(), poll % 60, day.c_str(), poll % 60, day.c_str(),
                poll);
  worker.exec(sql);
}

// A late revision: a return recorded on a sale of about two months ago.
void revise_old_row(SqliteFile& worker, int poll) {
  worker.exec("UPDATE PlenkSalesDaily SET returned = returned + 1 WHERE rowid = (SELECT rowid FROM"
              " PlenkSalesDaily WHERE saleDate = '2026-10-01' LIMIT 1 OFFSET " + std::to_string(poll) + ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> requests_flag;
  const quorvex::bench::BenchArgs args = quorvex::bench::read_bench_args(argc, argv, [&](const char* arg, const char* next) {
    if (std::string_view(arg) != "--requests" || !next) return 0;
    requests_flag = std::max(1, std::atoi(next));
    return 2;
  });
  const std::size_t rows = args.smoke ? 10'000 : 1'000'000;
  const int requests = requests_flag.value_or(args.smoke ? 2 : 15);

  try {
    quorvex::server::testing::TempDir folder;
    const std::filesystem::path data_root = folder.path() / "data";
    const std::filesystem::path db_path = data_root / "live" / "history.sqlite";
    {
      auto start = Clock::now();
      const quorvex::Status written = quorvex::bench::write_sales_fixture(db_path, fixture_options(rows));
      if (!written) throw std::runtime_error("fixture: " + written.error().message);
      // Leave the rows in the main file, as a long-running database would have them.
      SqliteFile(db_path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
      std::printf("filled %zu rows in %.1f s\n", rows, millis_since(start) / 1000);
    }

    ServerProcess server({.environment = {{"PLENK_DATA_DIR", data_root.string()},
                                          {"QUORVEX_LOG", "quorvex_server=warn"}}});
    SqliteFile worker(db_path);
    worker.exec("PRAGMA busy_timeout=30000");

    // A few requests first, untimed: they warm the server as a running
    // desktop's polls have, and tell which day the route reports.
    const std::string target = "/api/platforms/desktop/sales-status";
    std::string day;
    for (int i = 0; i < 3; ++i) {
      auto first = quorvex::server::testing::http_get(server.port(), target);
      if (first.status != 200) throw std::runtime_error("the route answered " + std::to_string(first.status));
      day = nlohmann::json::parse(first.body)["today"];
    }

    auto poll = [&](const std::string& path) {
      auto start = Clock::now();
      auto answer = quorvex::server::testing::http_get(server.port(), path);
      const double ms = millis_since(start);
      if (answer.status != 200) throw std::runtime_error("the route failed: " + answer.body);
      return ms;
    };
    std::vector<double> quiet, after_writes, after_revision;
    for (int i = 0; i < requests; ++i) {
      quiet.push_back(poll(target));
      write_new_sales(worker, day, i);
      after_writes.push_back(poll(target));
    }
    // The phone's dashboard polled beside the desktop's status, for the
    // server's memory; and a few old rows revised between polls.
    for (int i = 0; i < requests; ++i) {
      poll("/api/mobile/sales/dashboard");
      write_new_sales(worker, day, requests + i);
      poll(target);
    }
    for (int i = 0; i < std::min(requests, 5); ++i) {
      revise_old_row(worker, i);
      after_revision.push_back(poll(target));
    }
    const double peak = quorvex::bench::status_megabytes(server.pid(), "VmHWM");

    // Histories without a recent cancellation or return: none at all (a
    // seller who never had one), then one of each on the oldest day. Each
    // timed with the partial indexes that find them and without (as before
    // they existed, when the poll walked the sales from the newest row), in
    // rounds that alternate which comes first.
    const auto timed_polls = [&] {
      for (int i = 0; i < 3; ++i) poll(target);  // the sums refold after the change
      std::vector<double> times;
      for (int i = 0; i < requests; ++i) times.push_back(poll(target));
      return times;
    };
    const auto without_and_with = [&](std::vector<double>& without, std::vector<double>& with) {
      for (int round = 0; round < 3; ++round) {
        for (int side = 0; side < 2; ++side) {
          const bool indexed = (round + side) % 2 == 0;
          if (indexed) {
            for (const auto& index : quorvex::server::db::kBackgroundIndexes) worker.exec(index.sql);
          } else {
            worker.exec("DROP INDEX IF EXISTS PlenkSalesDaily_cancelled; DROP INDEX IF EXISTS PlenkSalesDaily_returned");
          }
          std::vector<double> times = timed_polls();
          (indexed ? with : without).insert((indexed ? with : without).end(), times.begin(), times.end());
        }
      }
      for (const auto& index : quorvex::server::db::kBackgroundIndexes) worker.exec(index.sql);
    };
    std::vector<double> none_without, none_with, old_without, old_with;
    worker.exec("UPDATE PlenkSalesDaily SET cancelled = 0, returned = 0 WHERE cancelled <> 0 OR returned <> 0");
    without_and_with(none_without, none_with);
    worker.exec("UPDATE PlenkSalesDaily SET cancelled = 1 WHERE rowid = (SELECT rowid FROM PlenkSalesDaily"
                " ORDER BY observedAt, saleDate LIMIT 1);"
                "UPDATE PlenkSalesDaily SET returned = 1 WHERE rowid = (SELECT rowid FROM PlenkSalesDaily"
                " ORDER BY observedAt, saleDate LIMIT 1 OFFSET 1)");
    without_and_with(old_without, old_with);

    // The shell runs the statements in one process after one warming pass.
    const std::filesystem::path script = folder.path() / "statements.sql";
    {
      std::ofstream out(script);
      out << statements(day);
    }
    const std::string command =
        "sqlite3 -batch '" + db_path.string() + "' < '" + script.string() + "' > /dev/null";
    std::vector<double> shell;
    for (int i = 0; i < 4; ++i) {
      auto start = Clock::now();
      if (std::system(command.c_str()) != 0) throw std::runtime_error("the sqlite3 shell failed");
      if (i > 0) shell.push_back(millis_since(start));
    }

    const Spread q = spread(quiet), w = spread(after_writes), s = spread(shell), r = spread(after_revision);
    std::printf("rows %zu, %d polls of each kind, day %s; median [lowest-highest]\n", rows, requests, day.c_str());
    std::printf("poll, nothing written since the last:   %8.2f ms [%.2f-%.2f]\n", q.median, q.low, q.high);
    std::printf("poll, rows written since the last:      %8.2f ms [%.2f-%.2f]\n", w.median, w.low, w.high);
    std::printf("poll, a two-month-old row revised:      %8.2f ms [%.2f-%.2f] (refolds from that row on)\n",
                r.median, r.low, r.high);
    const Spread n = spread(none_with), nw = spread(none_without), o = spread(old_with), ow = spread(old_without);
    std::printf("poll, no cancellation or return:        %8.2f ms [%.2f-%.2f] (without the partial indexes"
                " %.2f ms [%.2f-%.2f])\n",
                n.median, n.low, n.high, nw.median, nw.low, nw.high);
    std::printf("poll, one of each on the oldest day:    %8.2f ms [%.2f-%.2f] (without the partial indexes"
                " %.2f ms [%.2f-%.2f])\n",
                o.median, o.low, o.high, ow.median, ow.low, ow.high);
    std::printf("the plain statements in sqlite3:        %8.2f ms [%.2f-%.2f]\n", s.median, s.low, s.high);
    {
      std::ifstream load("/proc/loadavg");
      std::string line;
      std::getline(load, line);
      std::printf("load at the end:                        %s\n", line.c_str());
    }
    std::printf("server peak resident memory:            %8.1f MB (target < 200 MB)\n", peak);
    const bool met = q.median <= 50 && w.median <= 50;
    std::printf("figure:\tsales status\t%.1f ms, %.1f ms after writes\tstatements in sqlite3 %.0f ms\t"
                "median <= 50 ms\t%s\n",
                q.median, w.median, s.median, met ? "met" : "not met");
    std::printf("figure:\tsales status, no cancellation or return\t%.1f ms, %.1f ms with one of each on the"
                " oldest day\twithout the partial indexes %.0f ms and %.0f ms\tmedian <= 50 ms\t%s\n",
                n.median, o.median, nw.median, ow.median, n.median <= 50 && o.median <= 50 ? "met" : "not met");
    std::printf("figure:\tserver memory, polled\t%.0f MB peak RSS\t-\t< 200 MB\t%s\n", peak,
                peak > 0 && peak < 200 ? "met" : "not met");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sales_status_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
