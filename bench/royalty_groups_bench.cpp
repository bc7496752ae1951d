// GET /api/royalty-groups through the real release server over 1,000,000
// imported facts, next to the sqlite3 shell reading the same fact rows from
// the same file (the statement the route runs, its output thrown away).
// Both go through a lean client, a process each round: curl for the route,
// the shell for the rows. Both are warmed once; then each round times one of
// each, the side that goes first alternating (bench/bench_rounds.h). Prints
// the median and spread of each side and of their ratio, taken round by
// round (target: the route within 2.5x of the shell), and the server's
// memory: its peak resident set (target: under 300 MB) and what it keeps
// resident over its idle self after ten requests (target: at most 128 MB).
//
//   royalty_groups_bench [--smoke] [--facts=N] [--rounds N | --rounds=N]
// --smoke uses 10,000 facts and two rounds, to check that the program works.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_rounds.h"
#include "bench/process_status.h"
#include "bench/royalty_facts_fixture.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace {

using quorvex::bench::alternate_rounds;
using quorvex::bench::seconds_of;
using quorvex::bench::spread_of;
using quorvex::bench::Spread;
using quorvex::bench::RoyaltyFactRow;
using quorvex::server::testing::ServerProcess;
using quorvex::server::testing::SqliteFile;

const std::string kSettings = quorvex::bench::kThreeTierRoyaltySettings;

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

const char* const kFactsSql = quorvex::bench::kRoyaltyFactsSql;

// Runs `command` through the shell; throws unless it exits 0.
void run_command(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Writes the facts (and an ImportUndo row for each undone one) and the
// settings, in one transaction.
void fill(const std::filesystem::path& path, const std::vector<RoyaltyFactRow>& facts) {
  SqliteFile file(path);
  sqlite3* db = file.handle();
  file.exec("BEGIN");
  sqlite3_stmt* fact = nullptr;
  sqlite3_stmt* undo = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &fact, nullptr),
        db, "prepare");
  check(sqlite3_prepare_v2(db, "INSERT INTO ImportUndo(factId, undoneAt) VALUES (?1, '2024-06-02T00:00:00Z')", -1,
                           &undo, nullptr),
        db, "prepare");
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const RoyaltyFactRow& row = facts[i];
    const std::string id = "fact-" + std::to_string(i);
    sqlite3_bind_text(fact, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(fact, 2, row.import_type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(fact, 3, row.payload.c_str(), -1, SQLITE_TRANSIENT);
    if (row.provenance) {
      sqlite3_bind_text(fact, 4, row.provenance->c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(fact, 4);
    }
    sqlite3_bind_text(fact, 5, row.recorded_at.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(fact), db, "insert fact");
    sqlite3_reset(fact);
    if (row.undone) {
      sqlite3_bind_text(undo, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(undo), db, "insert undo");
      sqlite3_reset(undo);
    }
  }
  sqlite3_finalize(fact);
  sqlite3_finalize(undo);
  file.exec("INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1, '" + kSettings +
            "', '2024-06-01T00:00:00Z')");
  file.exec("COMMIT");
  file.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kMemoryRequests = 10;
  std::optional<std::size_t> facts_flag;
  const quorvex::bench::BenchArgs args =
      quorvex::bench::read_bench_args(argc, argv, quorvex::bench::count_flag("--facts", facts_flag), 5);
  const std::size_t fact_count = facts_flag.value_or(args.smoke ? 10'000 : 1'000'000);
  const int rounds = args.smoke ? 2 : args.rounds;

  try {
    ServerProcess server({.environment = {{"PLENK_NATIVE_ROUTES", "all"}, {"QUORVEX_LOG", "quorvex_server=warn"}}});
    const std::filesystem::path db_path = server.data_root() / "live" / "history.sqlite";
    const double filled = seconds_of([&] { fill(db_path, quorvex::bench::make_royalty_facts(fact_count)); });
    std::printf("facts: %zu, filled in %.1f s (%.0f MB file)\n", fact_count, filled,
                std::filesystem::file_size(db_path) / 1e6);

    // The server's memory before the route ever ran: what it keeps after
    // the requests is counted over this.
    const auto health = quorvex::server::testing::http_get(server.port(), "/api/health");
    const double idle = quorvex::bench::status_megabytes(server.pid(), "VmRSS");
    std::printf("server idle: %.0f MB resident (health answered %u)\n", idle, health.status);

    // Once through the test client, to check that the answer is the report.
    auto first = quorvex::server::testing::http_get(server.port(), "/api/royalty-groups");
    if (first.status != 200) throw std::runtime_error("the route answered " + std::to_string(first.status));
    if (first.body.find(R"("analytics":{"assumptions":{"configuredOnly")") == std::string::npos) {
      throw std::runtime_error("the route gave no report: " + first.body.substr(0, 300));
    }
    std::printf("answer: %zu bytes\n", first.body.size());
    int route_requests = 1;

    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/royalty-groups";
    const std::string curl = "curl -sf -o /dev/null -H 'Host: localhost' '" + url + "'";
    const std::string shell = "sqlite3 -batch '" + db_path.string() + "' \"" + kFactsSql + "\" > /dev/null";
    auto timed_route = [&] {
      ++route_requests;
      return seconds_of([&] { run_command(curl); });
    };
    auto timed_shell = [&] { return seconds_of([&] { run_command(shell); }); };
    const quorvex::bench::RoundFigures figures = alternate_rounds(rounds, timed_route, timed_shell);
    while (route_requests < kMemoryRequests) timed_route();
    // Idle again: what the server holds now it keeps.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double peak = quorvex::bench::status_megabytes(server.pid(), "VmHWM");
    const double kept = quorvex::bench::status_megabytes(server.pid(), "VmRSS") - idle;

    const Spread r = spread_of(figures.a);
    const Spread s = spread_of(figures.b);
    const Spread ratio = spread_of(quorvex::bench::ratios_by_round(figures));
    std::printf("%d rounds, median [lowest-highest]\n", rounds);
    std::printf("GET /api/royalty-groups (curl):   %8.3f s [%.3f-%.3f]\n", r.median, r.low, r.high);
    std::printf("sqlite3 shell reading the rows:   %8.3f s [%.3f-%.3f]\n", s.median, s.low, s.high);
    std::printf("route / shell, round by round:    %8.2f [%.2f-%.2f] (target: at most 2.5)\n", ratio.median,
                ratio.low, ratio.high);
    std::printf("server memory after %d requests: peak %.0f MB, %.0f MB kept over idle %.0f MB\n",
                route_requests, peak, kept, idle);
    std::printf("figure:\troyalty groups, %zu facts\t%.3f s, %.2fx shell [%.2f-%.2f]\t"
                "sqlite3 reading the rows %.3f s\t<= 2.5x shell\t%s\n",
                fact_count, r.median, ratio.median, ratio.low, ratio.high, s.median,
                ratio.median <= 2.5 ? "met" : "not met");
    std::printf("figure:\troyalty groups, server memory\tpeak %.0f MB, %.0f MB kept after %d requests\t"
                "idle %.0f MB\tpeak < 300 MB, kept <= 128 MB\t%s\n",
                peak, kept, route_requests, idle, peak < 300 && kept <= 128 ? "met" : "not met");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "royalty_groups_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
