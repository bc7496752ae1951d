// POST /api/dashboard/plenk/products/bulk-price through the real server with
// 1,000 price changes, on a catalog of 5,000 products and on one of 50,000
// (a large seller's), side by side: a change must cost about the same on
// both. Each side has its own server and database; both are warmed once,
// then each round times one request of each, the side that goes first
// alternating between rounds. While a request runs, a second writer on the
// same file keeps trying to take the write lock without waiting; the
// longest stretch in which it could not is how long the request held the
// lock, as the script worker and the other writing routes see it.
//
// Past the point where every change lands on a page of its own (about 4,000
// catalog rows for 1,000 changes), the cost stays flat however large the
// catalog: --catalogs=50000,500000 shows it.
//
//   bulk_price_bench [--smoke] [--rounds N | --rounds=N] [--items=N] [--catalogs=SMALL,LARGE] [--without-index]
// --smoke uses catalogs of 500 and 5,000 products, 100 changes and two
// rounds, to check that the program works. --without-index drops the
// catalog's index on the matched ASIN after start-up, to show the cost
// without it.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_main.h"
#include "bench/bench_rounds.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace {

using quorvex::bench::alternate_rounds;
using quorvex::bench::spread_of;
using quorvex::bench::Spread;
using quorvex::server::testing::ServerProcess;
using quorvex::server::testing::SqliteFile;
using Clock = std::chrono::steady_clock;

constexpr const char* kMarketplaces[] = {"US", "UK", "DE", "FR", "IT", "ES", "JP"};

std::string asin_of(std::size_t product) {
  char text[24];
  std::snprintf(text, sizeof text, "B0%08zu", product);
  return text;
}

// One catalog and the server over it.
struct Side {
  Side(std::size_t products, bool without_index)
      : server({.environment = {{"PLENK_NATIVE_ROUTES", "all"}}}),
        db(server.data_root() / "live" / "history.sqlite"),
        products(products) {
    // `products` catalog rows: products listed in one to three marketplaces,
    // one row in nine stored the way older exports wrote them (lower case,
    // blanks around).
    db.exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db.handle(),
                       "INSERT INTO PlenkProductMetadata(marketplace, asin, title, productType, lastSeenAt, price)"
                       " VALUES (?1, ?2, 'Title', 'Standard T-Shirt', '2026-01-01T00:00:00Z', 19.99)",
                       -1, &insert, nullptr);
    std::size_t rows = 0;
    for (std::size_t product = 0; rows < products; ++product) {
      for (std::size_t listing = 0; listing <= product % 3 && rows < products; ++listing, ++rows) {
        std::string asin = asin_of(product);
        if (rows % 9 == 4) asin = " b0" + asin.substr(2) + " ";
        sqlite3_bind_text(insert, 1, kMarketplaces[(product + listing) % 7], -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, asin.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.handle()));
        sqlite3_reset(insert);
      }
      distinct = product + 1;
    }
    sqlite3_finalize(insert);
    db.exec("COMMIT");
    db.exec("ANALYZE");
    db.exec("CREATE TABLE IF NOT EXISTS BenchWriter(x INTEGER)");
    if (without_index) db.exec("DROP INDEX PlenkProductMetadata_asinKey");
  }

  // `items` changes spread over the whole catalog, at a price of this round.
  std::string body(std::size_t items, int round) const {
    nlohmann::json updates = nlohmann::json::array();
    for (std::size_t i = 0; i < items; ++i) {
      const std::size_t product = (i * 7919) % distinct;
      updates.push_back({{"asin", asin_of(product)}, {"newPrice", 10.0 + round + (i % 100) / 100.0}});
    }
    return nlohmann::json{{"updates", std::move(updates)}}.dump();
  }

  ServerProcess server;
  SqliteFile db;
  std::size_t products;
  std::size_t distinct = 0;
  int round = 0;
  std::vector<double> lock_seconds;
};

// Tries to take the write lock on `file` without waiting, over and over,
// until `done`; the longest stretch of refusals in seconds.
double longest_refusal(const std::filesystem::path& file, const std::atomic<bool>& done) {
  SqliteFile writer(file);
  writer.exec("PRAGMA busy_timeout=0; PRAGMA synchronous=OFF");
  double longest = 0;
  std::optional<Clock::time_point> refused_since;
  while (!done.load()) {
    const int rc = sqlite3_exec(writer.handle(), "BEGIN IMMEDIATE; INSERT INTO BenchWriter VALUES (1); COMMIT",
                                nullptr, nullptr, nullptr);
    const auto now = Clock::now();
    if (rc == SQLITE_OK) {
      if (refused_since) longest = std::max(longest, std::chrono::duration<double>(now - *refused_since).count());
      refused_since.reset();
    } else {
      if (sqlite3_get_autocommit(writer.handle()) == 0) sqlite3_exec(writer.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      if (!refused_since) refused_since = now;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (refused_since) {
    longest = std::max(longest, std::chrono::duration<double>(Clock::now() - *refused_since).count());
  }
  return longest;
}

// One bulk change on `side`: the request's seconds; the lock's go to the side.
double change_prices(Side& side, std::size_t items) {
  const std::string body = side.body(items, side.round++);
  std::atomic<bool> done{false};
  double lock = 0;
  std::thread writer([&] { lock = longest_refusal(side.server.data_root() / "live" / "history.sqlite", done); });
  const auto start = Clock::now();
  auto answer = quorvex::server::testing::http_call(
      side.server.port(), {.method = "POST",
                           .target = "/api/dashboard/plenk/products/bulk-price",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  writer.join();
  if (answer.status != 200) throw std::runtime_error("the route answered " + answer.body.substr(0, 200));
  if (nlohmann::json::parse(answer.body)["queuedCount"] != items) throw std::runtime_error("changes missing");
  side.lock_seconds.push_back(lock);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> items_flag;
  std::optional<std::string> catalogs_flag;
  bool without_index = false;
  const quorvex::bench::BenchArgs args = quorvex::bench::read_bench_args(
      argc, argv,
      [&](const char* arg, const char*) {
        if (const auto value = quorvex::bench::flag_value(arg, "--items")) {
          items_flag = std::string(*value);
        } else if (const auto value = quorvex::bench::flag_value(arg, "--catalogs")) {
          catalogs_flag = std::string(*value);
        } else if (std::string_view(arg) == "--without-index") {
          without_index = true;
        } else {
          return 0;
        }
        return 1;
      },
      5);
  const int rounds = args.smoke ? 2 : args.rounds;
  std::size_t small = args.smoke ? 500 : 5'000;
  std::size_t large = args.smoke ? 5'000 : 50'000;
  const std::size_t items = items_flag ? std::strtoull(items_flag->c_str(), nullptr, 10) : args.smoke ? 100 : 1'000;
  if (catalogs_flag) {
    char* rest = nullptr;
    small = std::strtoull(catalogs_flag->c_str(), &rest, 10);
    large = *rest == ',' ? std::strtoull(rest + 1, nullptr, 10) : small;
  }

  try {
    Side a(small, without_index);
    Side b(large, without_index);
    const quorvex::bench::RoundFigures figures =
        alternate_rounds(rounds, [&] { return change_prices(a, items); }, [&] { return change_prices(b, items); });
    // The warm-up's lock figure is the first of each side's.
    const std::vector<double> lock_a(a.lock_seconds.begin() + 1, a.lock_seconds.end());
    const std::vector<double> lock_b(b.lock_seconds.begin() + 1, b.lock_seconds.end());
    const Spread sa = spread_of(figures.a);
    const Spread sb = spread_of(figures.b);
    const Spread la = spread_of(lock_a);
    const Spread lb = spread_of(lock_b);
    const double ratio = sb.median / sa.median;
    std::printf("%zu changes per request, %d rounds%s; milliseconds, median (min..max)\n", items, rounds,
                without_index ? ", without the ASIN index" : "");
    std::printf("%6zu products: request %8.1f (%.1f..%.1f), write lock held %8.1f (%.1f..%.1f)\n", small,
                sa.median * 1e3, sa.low * 1e3, sa.high * 1e3, la.median * 1e3, la.low * 1e3, la.high * 1e3);
    std::printf("%6zu products: request %8.1f (%.1f..%.1f), write lock held %8.1f (%.1f..%.1f)\n", large,
                sb.median * 1e3, sb.low * 1e3, sb.high * 1e3, lb.median * 1e3, lb.low * 1e3, lb.high * 1e3);
    // A lock too short for the second writer to ever be refused reads 0.
    const double lock_ratio = la.median > 0 ? lb.median / la.median : 0;
    std::printf("ratio %zu / %zu products: request %.2f, write lock %.2f\n", large, small, ratio, lock_ratio);
    std::printf("figure:\tbulk price, %zu changes, %zu/%zu products\t%.2fx (%.1f ms), lock %.2fx\t"
                "%zu products %.1f ms\t<= 2x\t%s\n",
                items, large, small, ratio, sb.median * 1e3, lock_ratio, small, sa.median * 1e3,
                ratio <= 2 ? "met" : "not met");
    const double lock_high = std::max(la.high, lb.high);
    std::printf("figure:\tbulk price, write lock held, %zu products\t%.1f ms (most %.1f ms)\trequest %.1f ms\t"
                "< 1 s\t%s\n",
                large, lb.median * 1e3, lock_high * 1e3, sb.median * 1e3, lock_high < 1 ? "met" : "not met");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bulk_price_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
