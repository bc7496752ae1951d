// POST /api/royalty-groups/external-ads/csv through the real server with a
// 100,000-row export (what fits the 2 MiB body limit), next to the sqlite3
// shell's .import of the same file into the same database. Both are warmed
// once; then each round times one of each, the side that goes first
// alternating between rounds. Prints rows per second (median and spread) of
// each side and the ratio of the medians.
//
//   csv_import_bench [--smoke] [--rows=N] [--rounds N | --rounds=N]
// --smoke uses 2,000 rows and two rounds, to check that the program works.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_main.h"
#include "bench/bench_rounds.h"
#include "common/time_util.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace {

using quorvex::bench::alternate_rounds;
using quorvex::bench::seconds_of;
using quorvex::bench::spread_of;
using quorvex::bench::Spread;
using quorvex::server::testing::ServerProcess;
using quorvex::server::testing::SqliteFile;

// An ads manager export over the last 60 days: day, spend, results.
std::string make_csv(std::size_t rows) {
  const date::sys_days today{quorvex::utc_date(std::chrono::system_clock::now())};
  std::vector<std::string> days;
  for (int i = 0; i < 60; ++i) days.push_back(quorvex::format_day(date::year_month_day{today - date::days{i}}));
  std::string text = "Day,Amount spent,Results\n";
  text.reserve(rows * 20);
  char buffer[64];
  for (std::size_t i = 0; i < rows; ++i) {
    const int n = std::snprintf(buffer, sizeof buffer, "%s,%zu.%02zu,%zu\n", days[i % 60].c_str(), i % 10,
                                (i * 7) % 100, i % 5);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::size_t> rows_flag;
  const quorvex::bench::BenchArgs args =
      quorvex::bench::read_bench_args(argc, argv, quorvex::bench::count_flag("--rows", rows_flag), 5);
  const std::size_t rows = rows_flag.value_or(args.smoke ? 2'000 : 100'000);
  const int rounds = args.smoke ? 2 : args.rounds;

  try {
    ServerProcess server({.environment = {{"PLENK_NATIVE_ROUTES", "all"}}});
    const std::filesystem::path db_path = server.data_root() / "live" / "history.sqlite";
    SqliteFile db(db_path);
    const std::string csv = make_csv(rows);
    const std::string body = nlohmann::json{{"csvText", csv}}.dump();
    const std::filesystem::path csv_path = server.work_dir() / "export.csv";
    std::ofstream(csv_path, std::ios::binary) << csv;
    std::printf("rows: %zu, %.2f MB of CSV, %.2f MB of request body\n", rows, csv.size() / 1e6, body.size() / 1e6);

    auto route = [&] {
      db.exec("DELETE FROM ExternalAdRecords");
      const double took = seconds_of([&] {
        auto answer = quorvex::server::testing::http_call(
            server.port(), {.method = "POST",
                            .target = "/api/royalty-groups/external-ads/csv",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body});
        if (answer.status != 200) throw std::runtime_error("the route answered " + answer.body.substr(0, 200));
        if (nlohmann::json::parse(answer.body)["imported"] != rows) throw std::runtime_error("rows missing");
      });
      return took;
    };
    const std::string shell_command = "sqlite3 -batch '" + db_path.string() +
                                      "' 'DROP TABLE IF EXISTS ShellImport' '.import --csv " +
                                      csv_path.string() + " ShellImport'";
    auto shell = [&] {
      return seconds_of([&] {
        if (std::system(shell_command.c_str()) != 0) throw std::runtime_error("the sqlite3 shell failed");
      });
    };

    auto route_rate = [&] { return rows / route(); };
    auto shell_rate = [&] { return rows / shell(); };
    const quorvex::bench::RoundFigures figures = alternate_rounds(rounds, route_rate, shell_rate);
    if (db.text("SELECT COUNT(*) FROM ShellImport") != std::to_string(rows)) {
      throw std::runtime_error("the shell imported another number of rows");
    }
    const Spread r = spread_of(figures.a);
    const Spread s = spread_of(figures.b);
    std::printf("%d rounds, rows per second, median (min..max)\n", rounds);
    std::printf("CSV import route:  %10.0f (%.0f..%.0f)\n", r.median, r.low, r.high);
    std::printf("sqlite3 .import:   %10.0f (%.0f..%.0f)\n", s.median, s.low, s.high);
    std::printf("ratio route / shell: %8.3f\n", r.median / s.median);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "csv_import_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
