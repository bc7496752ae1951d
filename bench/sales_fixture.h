#pragma once
// A large, deterministic sales database for the server's route benchmarks:
// PlenkSalesDaily rows spread over consecutive days, up to seven
// marketplaces and many ASINs, a catalog listing of every ASIN in two marketplaces, and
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
  // The first this many of US, UK, DE, FR, IT, ES, JP (1 to 7).
  std::size_t marketplaces = 7;
  // 0: each ASIN sells on every day in every marketplace before the next
  // ASIN starts. N: a day's rows are dealt over the N ASINs in each
  // marketplace in turn, from a place that moves from day to day, so that
  // every ASIN sells in every marketplace; rows must then be at most
  // days * marketplaces * N.
  std::size_t asins = 0;
  // ASIN i is "B0" and the eight digits of first_asin + i.
  std::size_t first_asin = 0;
};

// Creates `db_path` with the server's schema (when absent) and fills it as
// described above in one transaction, then adds the server's indexes and
// change mark, as the server's start-up would. Row i falls on day i % days; rows
// never collide on the table's key. SQLite's error text on failure.
Status write_sales_fixture(const std::filesystem::path& db_path,
                          const SalesFixtureOptions& options = {});

}  // namespace quorvex::bench
