#pragma once
// A large, deterministic sales database for the server's route benchmarks:
// PlenkSalesDaily rows spread over consecutive days, seven marketplaces and
// many ASINs, a catalog listing of every ASIN in two marketplaces, and
// campaign metrics for every day.

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace quorvex::bench {

struct SalesFixtureOptions {
  std::size_t rows = 1'000'000;
  // The sales run over this many days, ending on `last_day` ("%Y-%m-%d").
  std::size_t days = 730;
  std::string last_day = "2026-03-01";
};

// Creates `db_path` with the server's schema (when absent) and fills it as
// described above in one transaction. Row i falls on day i % days, in
// marketplace (i / days) % 7, for ASIN i / (days * 7), so rows never collide
// on the table's key. SQLite's error text on failure.
Status write_sales_fixture(const std::filesystem::path& db_path,
                          const SalesFixtureOptions& options = {});

}  // namespace quorvex::bench
