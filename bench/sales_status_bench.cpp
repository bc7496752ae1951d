// The desktop's sales-status poll over a 1,000,000-row PlenkSalesDaily (500
// ASINs, 5 marketplaces, 3 years of days): the route through the real
// server, then the same statements in the sqlite3 shell on the same file.
// Prints both per request and their ratio (target: the route within 1.2x).
//
//   sales_status_bench [--smoke] [--requests N]
// --smoke fills 10,000 rows and makes 2 requests, to check that the program works.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/sales_fixture.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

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

// The statements of one request, as the shell runs them; `day` is the day
// the route chose.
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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1'000'000;
  int requests = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      rows = 10'000;
      requests = 2;
    } else if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      requests = std::max(1, std::atoi(argv[++i]));
    }
  }

  try {
    ServerProcess server;
    const std::filesystem::path db_path = server.data_root() / "live" / "history.sqlite";
    {
      auto start = Clock::now();
      const quorvex::Status written = quorvex::bench::write_sales_fixture(db_path, fixture_options(rows));
      if (!written) throw std::runtime_error("fixture: " + written.error().message);
      // Leave the rows in the main file, as a long-running database would have them.
      SqliteFile(db_path).exec("PRAGMA wal_checkpoint(TRUNCATE)");
      std::printf("filled %zu rows in %.1f s\n", rows, seconds_since(start));
    }

    // One request first, untimed: it warms the page cache for both sides and
    // tells which day the route reports.
    const std::string target = "/api/platforms/desktop/sales-status";
    auto first = quorvex::server::testing::http_get(server.port(), target);
    if (first.status != 200) throw std::runtime_error("the route answered " + std::to_string(first.status));
    const std::string day = nlohmann::json::parse(first.body)["today"];

    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      auto answer = quorvex::server::testing::http_get(server.port(), target);
      if (answer.status != 200) throw std::runtime_error("the route failed: " + answer.body);
    }
    double route = seconds_since(start) / requests;

    // The shell runs the statements `requests` times in one process, so its
    // start-up is spread over them as the server's is.
    const std::filesystem::path script = server.work_dir() / "statements.sql";
    {
      std::ofstream out(script);
      for (int i = 0; i < requests; ++i) out << statements(day);
    }
    const std::string command =
        "sqlite3 -batch '" + db_path.string() + "' < '" + script.string() + "' > /dev/null";
    start = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the sqlite3 shell failed");
    double shell = seconds_since(start) / requests;

    std::printf("rows %zu, %d requests, day %s\n", rows, requests, day.c_str());
    std::printf("route through the server: %8.2f ms per request\n", route * 1000);
    std::printf("statements in sqlite3:    %8.2f ms per request\n", shell * 1000);
    std::printf("ratio route / statements: %8.3f (target <= 1.2)\n", route / shell);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sales_status_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
