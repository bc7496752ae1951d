// The desktop's sales-status poll over a 1,000,000-row PlenkSalesDaily (500
// ASINs, 5 marketplaces, 3 years of days): the route through the real
// server, then the same statements in the sqlite3 shell on the same file.
// Prints both per request and their ratio (target: the route within 1.2x).
//
//   sales_status_bench [--smoke] [--requests N]
// --smoke fills 10,000 rows and makes 2 requests, to check that the program works.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvex::server::testing::ServerProcess;
using quorvex::server::testing::SqliteFile;

constexpr int kAsins = 500;
constexpr int kMarketplaces = 5;
constexpr int kDays = 1096;
const char* const kMarketplaceCodes[kMarketplaces] = {"US", "UK", "DE", "FR", "JP"};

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

// `rows` daily rows: row r falls on day r % kDays and takes, on that day, the
// (r / kDays)-th ASIN and marketplace pair after a per-day offset, so no pair
// repeats within a day. Days run from 2023-12-01 for three years.
void fill(SqliteFile& db, int rows) {
  db.exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.handle(),
                     "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned,"
                     " grossSales, productType, title, lastSeenAt, royalty, observedAt)"
                     " VALUES(?1, ?2, date('2023-12-01', '+' || ?3 || ' days'), ?4, ?5, ?6, ?7, 'T-Shirt',"
                     " 'Design ' || ?2, '', ?8, date('2023-12-01', '+' || ?3 || ' days') || 'T' ||"
                     " printf('%02d:%02d:00Z', ?9 / 60, ?9 % 60))",
                     -1, &insert, nullptr);
  std::uint64_t random = 88172645463325252ull;
  auto next = [&random] {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  };
  for (int r = 0; r < rows; ++r) {
    int day = r % kDays;
    int pair = (r / kDays + day * 37) % (kAsins * kMarketplaces);
    char asin[16];
    std::snprintf(asin, sizeof asin, "B0%08d", pair % kAsins);
    int units = static_cast<int>(next() % 6);
    int cancelled = next() % 10 == 0 ? 1 : 0;
    int returned = next() % 20 == 0 ? 1 : 0;
    sqlite3_bind_text(insert, 1, kMarketplaceCodes[pair / kAsins], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, asin, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, day);
    sqlite3_bind_int(insert, 4, units);
    sqlite3_bind_int(insert, 5, cancelled);
    sqlite3_bind_int(insert, 6, returned);
    sqlite3_bind_double(insert, 7, units * 19.99);
    sqlite3_bind_double(insert, 8, units * 4.11 - returned * 4.11);
    sqlite3_bind_int(insert, 9, static_cast<int>(next() % 1440));
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.handle()));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  db.exec("COMMIT");
  // Leave the rows in the main file, as a long-running database would have them.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 1'000'000;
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
      SqliteFile db(db_path);
      auto start = Clock::now();
      fill(db, rows);
      std::printf("filled %d rows in %.1f s\n", rows, seconds_since(start));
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

    std::printf("rows %d, %d requests, day %s\n", rows, requests, day.c_str());
    std::printf("route through the server: %8.2f ms per request\n", route * 1000);
    std::printf("statements in sqlite3:    %8.2f ms per request\n", shell * 1000);
    std::printf("ratio route / statements: %8.3f (target <= 1.2)\n", route / shell);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sales_status_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
