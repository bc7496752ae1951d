// The sales-rank momentum list through the real server, on a seller's
// database that also holds a long daily sales history, beside the sqlite3
// shell reading the rows the list is made of (the catalog facts and their
// rank snapshots) with the analytics core's batch analysis of the same
// histories on top. The list should take at most 1.5 times that however
// large the sales table grows, and keep no memory after its requests beyond
// SQLite's page cache.
//
//   momentum_list_bench [--rows N[,N...]] [--products P] [--rounds K] [--smoke]
//
// For each sales table size (default 100,000, 1,000,000 and 3,000,000 rows)
// a fresh database holds P catalog products (default 2,000) with 90 daily
// snapshots each, and the sales rows spread over those products' ASINs in
// one marketplace, one row a product a day. The answer is read through one
// socket into one buffer. Both sides are warmed, then measured in K rounds
// whose order alternates (bench/bench_rounds.h). The server's resident memory
// is read before and after ten more requests.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_rounds.h"
#include "bench/momentum_products.h"
#include "bench/process_status.h"
#include "bench/sales_fixture.h"
#include "bench/shell_anchor.h"
#include "common/time_util.h"
#include "core/bsr_momentum.h"
#include "server/routes/catalog_momentum.h"
#include "server/store/bsr_snapshots.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "tests/server/support/raw_connection.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"

namespace {

using namespace quorvex;
using CoreResultVector = core::CoreResult<std::vector<core::BsrMomentumResult>>;

constexpr int kSnapshotsPerProduct = 90;
// The catalog products' ASINs ("B0" and eight digits), which the sales share.
constexpr std::size_t kFirstAsin = 10'000'000;

constexpr std::string_view kInsertFact =
    "INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt) VALUES"
    " (?1, 'products', ?2, 'bench', '2024-01-01T00:00:00Z')";
constexpr std::string_view kInsertSnapshot =
    "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES"
    " (?1, 'US', ?2, ?3, ?4, 'bench', 'bench')";

// Writes one catalog fact per product and its snapshots, tied to that fact,
// through the server's own store in one transaction.
Status write_catalog(const std::filesystem::path& db_path, const std::vector<core::BsrProduct>& products) {
  Result<std::shared_ptr<server::db::Pool>> pool =
      server::db::init_pool(db_path, {.max_connections = 1, .blocking_threads = 1});
  if (!pool) return std::move(pool).take_error();
  Result<server::db::Connection> connection = server::db::acquire(*pool);
  if (!connection) return std::move(connection).take_error();
  Result<server::db::Transaction> transaction = server::db::Transaction::begin(*connection);
  if (!transaction) return std::move(transaction).take_error();
  for (const auto& [asin, snapshots] : products) {
    const std::string fact = "fact_" + asin;
    const std::string payload = R"({"asin":")" + asin + R"(","marketplace":"US","title":"Product )" + asin + "\"}";
    if (auto done = server::db::execute(*connection, kInsertFact, fact, payload); !done) {
      return std::move(done).take_error();
    }
    for (const core::BsrSnapshot& snapshot : snapshots) {
      auto done = server::db::execute(*connection, kInsertSnapshot, fact, asin, snapshot.date, snapshot.rank);
      if (!done) return std::move(done).take_error();
    }
  }
  return transaction->commit();
}

// The list's own statements, as the sqlite3 shell runs them.
const std::vector<std::string_view> kListStatements = {
    server::routes::kMomentumFactsSql, server::db::kUnusualKeySnapshotsSql, server::db::kProductSnapshotsSql,
    server::routes::kWatchedProductsSql};

struct Figures {
  double route_ms = 0;
  bench::Spread route;
  bench::Spread anchor;
  double shell_ms = 0;
  double core_ms = 0;
  double first_ms = 0;  // the first request after the server started
  double written_ms = 0;  // median of requests each after the worker's writes
  double body_megabytes = 0;
  double start_rss = 0, before_rss = 0, after_rss = 0, peak = 0;
};

Figures measure(std::size_t sales_rows, std::size_t product_count, int rounds) {
  const double now = static_cast<double>(now_epoch_millis());
  const std::vector<core::BsrProduct> products = bench::momentum_products(product_count, kSnapshotsPerProduct, now);

  server::testing::TempDir folder;
  const std::filesystem::path data_root = folder.path() / "data";
  const std::filesystem::path db_path = data_root / "live" / "history.sqlite";
  bench::SalesFixtureOptions sales;
  sales.rows = sales_rows;
  sales.days = std::max<std::size_t>(365, (sales_rows + product_count - 1) / product_count);
  sales.marketplaces = 1;
  sales.asins = product_count;
  sales.first_asin = kFirstAsin;
  const double written_seconds = bench::seconds_of([&] {
    Status written = bench::write_sales_fixture(db_path, sales);
    if (written) written = write_catalog(db_path, products);
    if (!written) {
      std::fprintf(stderr, "fixture: %s\n", written.error().message.c_str());
      std::exit(1);
    }
  });
  std::printf("fixture: %zu sales rows over %zu days, %zu products x %d snapshots, written in %.1f s\n",
              sales_rows, sales.days, product_count, kSnapshotsPerProduct, written_seconds);
  const std::filesystem::path input = folder.path() / "statements.sql";
  std::ofstream(input) << bench::shell_input(kListStatements);

  server::testing::ServerProcess server({.environment = {{"PLENK_DATA_DIR", data_root.string()},
                                                         {"PLENK_NATIVE_ROUTES", "all"},
                                                         {"QUORVEX_LOG", "quorvex_server=warn"}}});
  Figures figures;
  figures.start_rss = bench::status_megabytes(server.pid(), "VmRSS");
  std::size_t body_bytes = 0;
  const auto route = [&] {
    server::testing::RawConnection connection(server.port());
    bool read = false;
    const double seconds = bench::seconds_of([&] {
      connection.send("GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      read = connection.read_to_end(std::chrono::minutes(2));
    });
    const std::string& answer = connection.received;
    if (!read || answer.rfind("HTTP/1.1 200", 0) != 0 || answer.find("\"snapshotCount\":90") == std::string::npos) {
      std::fprintf(stderr, "momentum list answered: %.300s\n", answer.c_str());
      std::exit(1);
    }
    body_bytes = answer.size();
    return seconds * 1e3;
  };
  const auto shell = [&] { return bench::shell_millis(db_path, input, kListStatements.size()); };
  const auto analysis = [&] {
    std::optional<CoreResultVector> results;
    const double seconds = bench::seconds_of(
        [&] { results.emplace(core::analyze_bsr_momentum_batch(products, static_cast<double>(now_epoch_millis()))); });
    if (!results->ok() || results->value().size() != products.size()) {
      std::fprintf(stderr, "batch analysis failed\n");
      std::exit(1);
    }
    return seconds * 1e3;
  };

  figures.first_ms = route();
  shell();
  analysis();
  // The anchor: the shell's reading and the core's analysis, one after the other.
  std::vector<double> shell_times, core_times;
  const auto anchor = [&] {
    shell_times.push_back(shell());
    core_times.push_back(analysis());
    return shell_times.back() + core_times.back();
  };
  const bench::RoundFigures timed = bench::alternate_rounds(rounds, route, anchor);
  // The first of each is the warming call.
  shell_times.erase(shell_times.begin());
  core_times.erase(core_times.begin());
  figures.route = bench::spread_of(timed.a);
  figures.anchor = bench::spread_of(timed.b);
  figures.shell_ms = bench::spread_of(shell_times).median;
  figures.core_ms = bench::spread_of(core_times).median;
  figures.body_megabytes = static_cast<double>(body_bytes) / 1e6;

  // Each read after a second of idleness: the server's allocator hands
  // freed memory back to the system over that second, not at once.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  figures.before_rss = bench::status_megabytes(server.pid(), "VmRSS");
  for (int i = 0; i < 10; ++i) route();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  figures.after_rss = bench::status_megabytes(server.pid(), "VmRSS");
  figures.peak = bench::status_megabytes(server.pid(), "VmHWM");

  // The worker's side between requests: the newest rows' sales grow, and
  // an old row of one product is written again (it moves to the table's end).
  server::testing::SqliteFile worker(db_path);
  worker.exec("PRAGMA busy_timeout=30000");
  std::vector<double> written;
  for (int i = 0; i < std::max(3, rounds); ++i) {
    worker.exec("UPDATE PlenkSalesDaily SET units = units + 1"
                " WHERE rowid > (SELECT MAX(rowid) FROM PlenkSalesDaily) - " + std::to_string(product_count) + ";"
                "INSERT OR REPLACE INTO PlenkSalesDaily(marketplace, asin, saleDate, units, title, lastSeenAt)"
                " SELECT marketplace, asin, saleDate, units, title, lastSeenAt FROM PlenkSalesDaily"
                " WHERE rowid = (SELECT MIN(rowid) FROM PlenkSalesDaily WHERE asin = 'B0" +
                std::to_string(kFirstAsin + static_cast<std::size_t>(i) % product_count) + "')");
    written.push_back(route());
  }
  figures.written_ms = bench::spread_of(written).median;
  return figures;
}

std::vector<std::size_t> sizes_of(std::string_view text) {
  std::vector<std::size_t> sizes;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    sizes.push_back(std::strtoull(std::string(text.substr(0, comma)).c_str(), nullptr, 10));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {100'000, 1'000'000, 3'000'000};
  std::size_t product_count = 2'000;
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      sizes = {20'000};
      product_count = 200;
      rounds = 2;
    } else if (arg == "--rows" && i + 1 < argc) {
      sizes = sizes_of(argv[++i]);
    } else if (arg == "--products" && i + 1 < argc) {
      product_count = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rows N[,N...]] [--products P] [--rounds K] [--smoke]\n", argv[0]);
      return 2;
    }
  }

  // The list holds no memory of its own after a request: what stays is
  // SQLite's page cache (one per pooled connection) and the kept sold
  // products. Ten requests may leave at most this much more resident.
  constexpr double kKeptLimitMegabytes = 8;
  for (const std::size_t rows : sizes) {
    const Figures f = measure(rows, product_count, rounds);
    const double ratio = f.route.median / f.anchor.median;
    const double kept = f.after_rss - f.before_rss;
    std::printf("GET /api/bsr/momentum, %zu sales rows: median %.1f ms (%.1f to %.1f) over %d rounds, %.1f MB;"
                " first request %.1f ms\n",
                rows, f.route.median, f.route.low, f.route.high, rounds, f.body_megabytes, f.first_ms);
    std::printf("sqlite3 reading its rows %.1f ms + core analysis %.1f ms: median %.1f ms (%.1f to %.1f)\n",
                f.shell_ms, f.core_ms, f.anchor.median, f.anchor.low, f.anchor.high);
    std::printf("ratio %.2f to the shell and core, %.2f to the shell alone (target: at most 1.50)\n", ratio,
                f.route.median / f.shell_ms);
    std::printf("server memory: %.0f MB at start, %.0f MB before ten requests, %.0f MB after, peak %.0f MB\n",
                f.start_rss, f.before_rss, f.after_rss, f.peak);
    std::printf("each request after the worker's writes: median %.1f ms\n", f.written_ms);
    std::printf("figure:\tmomentum list, %zu products, %zuk sales rows\t%.0f ms [%.0f-%.0f], %.2fx;"
                " %.0f ms after writes; peak %.0f MB, %+.0f MB after ten\tshell %.0f ms + core %.0f ms\t"
                "<= 1.5x, nothing kept\t%s\n",
                product_count, rows / 1000, f.route.median, f.route.low, f.route.high, ratio, f.written_ms, f.peak,
                kept, f.shell_ms, f.core_ms, ratio <= 1.5 && kept <= kKeptLimitMegabytes ? "met" : "not met");
    std::fflush(stdout);
  }
  return 0;
}
