// Writes a large seller's database (bench/large_seller_fixture.h) as the
// server's data root: <data-root>/live/history.sqlite, which a server
// started with PLENK_DATA_DIR=<data-root> opens. Prints each table's rows.
//
//   large_seller_fixture <data-root> <scale> [--last-day=YYYY-MM-DD] [--long-watch]
// The scale multiplies every count (1 or 3 for the figures; a fraction for a
// quick check); the history ends today unless --last-day says otherwise;
// --long-watch writes the long watched history.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_rounds.h"
#include "bench/large_seller_fixture.h"
#include "common/time_util.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data-root> <scale> [--last-day=YYYY-MM-DD] [--long-watch]\n", argv[0]);
    return 2;
  }
  quorvex::bench::LargeSellerOptions options;
  options.scale = std::strtod(argv[2], nullptr);
  options.last_day = quorvex::utc_day(std::chrono::system_clock::now());
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], "--last-day=", 11) == 0) {
      options.last_day = argv[i] + 11;
    } else if (std::strcmp(argv[i], "--long-watch") == 0) {
      options.long_watch = true;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  const std::filesystem::path db_path = std::filesystem::path(argv[1]) / "live" / "history.sqlite";
  if (std::filesystem::exists(db_path)) {
    std::fprintf(stderr, "%s exists already; remove it to write it again\n", db_path.c_str());
    return 1;
  }
  quorvex::Result<quorvex::bench::TableCounts> counts = quorvex::Error{"not written"};
  const double seconds = quorvex::bench::seconds_of(
      [&] { counts = quorvex::bench::write_large_seller_fixture(db_path, options); });
  if (!counts) {
    std::fprintf(stderr, "cannot write %s: %s\n", db_path.c_str(), counts.error().message.c_str());
    return 1;
  }
  std::printf("%s: scale %g, days ending %s, written in %.1f s (%.0f MB)\n", db_path.c_str(), options.scale,
              options.last_day.c_str(), seconds, static_cast<double>(std::filesystem::file_size(db_path)) / 1e6);
  for (const auto& [table, rows] : *counts) std::printf("  %-34s %10lld\n", table.c_str(), static_cast<long long>(rows));
  return 0;
}
