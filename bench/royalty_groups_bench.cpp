// GET /api/royalty-groups through the real server over 1,000,000 imported
// facts, next to the core's royalty-group report over the same facts alone
// (build_royalty_group_intelligence_json on the JSON text of the facts the
// route reads). Both are warmed once; then each round times one of each,
// the side that goes first alternating between rounds (bench/bench_rounds.h). Prints the median and
// the spread of each side and the ratio of the medians (target: the route
// within 1.5x of the core alone).
//
//   royalty_groups_bench [--smoke] [--facts=N] [--rounds=N]
// --smoke uses 10,000 facts and two rounds, to check that the program works.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/royalty_facts_fixture.h"
#include "bench/bench_rounds.h"
#include "common/time_util.h"
#include "core/royalty_engine.h"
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

// A ladder of three groups over a period long enough to hold every fact.
const std::string kSettings =
    R"({"qualifyingPeriodDays":1500,"includeUnknownInNonOrganic":false,"rules":[)"
    R"({"name":"Tier 1","minimumTotalUnits":100},)"
    R"({"name":"Tier 2","minimumTotalUnits":1000,"minimumNonOrganicShare":0.3},)"
    R"({"name":"Tier 3","minimumTotalUnits":10000,"minimumNonOrganicUnits":3000}]})";

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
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
  std::size_t fact_count = 1'000'000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      fact_count = 10'000;
      rounds = 2;
    } else if (std::strncmp(argv[i], "--facts=", 8) == 0) {
      fact_count = std::strtoull(argv[i] + 8, nullptr, 10);
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    }
  }

  try {
    ServerProcess server({.environment = {{"PLENK_NATIVE_ROUTES", "all"}}});
    const std::filesystem::path db_path = server.data_root() / "live" / "history.sqlite";
    const std::vector<RoyaltyFactRow> facts = quorvex::bench::make_royalty_facts(fact_count);
    const double filled = seconds_of([&] { fill(db_path, facts); });
    // The facts exactly as the route hands them to the core: every one,
    // `undone` always present.
    std::string text = quorvex::bench::royalty_facts_json(facts);
    std::printf("facts: %zu (%.1f MB of JSON), filled in %.1f s\n", fact_count, text.size() / 1e6, filled);

    auto route = [&] {
      auto answer = quorvex::server::testing::http_get(server.port(), "/api/royalty-groups");
      if (answer.status != 200) throw std::runtime_error("the route answered " + std::to_string(answer.status));
      if (answer.body.find(R"("analytics":{"assumptions":{"configuredOnly")") == std::string::npos) {
        throw std::runtime_error("the route gave no report: " + answer.body.substr(0, 300));
      }
    };
    auto core = [&] {
      auto report = quorvex::core::build_royalty_group_intelligence_json(
          text, kSettings, quorvex::rfc3339_utc(std::chrono::system_clock::now()));
      if (!report.ok()) throw std::runtime_error("the core failed: " + report.error().reason);
    };

    auto timed_route = [&] { return seconds_of(route); };
    auto timed_core = [&] { return seconds_of(core); };
    const quorvex::bench::RoundFigures figures = alternate_rounds(rounds, timed_route, timed_core);
    const Spread r = spread_of(figures.a);
    const Spread c = spread_of(figures.b);
    std::printf("%d rounds, median (min..max)\n", rounds);
    std::printf("GET /api/royalty-groups: %8.3f s (%.3f..%.3f)\n", r.median, r.low, r.high);
    std::printf("core report alone:       %8.3f s (%.3f..%.3f)\n", c.median, c.low, c.high);
    std::printf("ratio route / core:      %8.3f (target <= 1.5)\n", r.median / c.median);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "royalty_groups_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
