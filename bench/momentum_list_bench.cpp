// The sales-rank momentum list through the real server, over 10,000 catalog
// products with 90 daily snapshots each, printed next to the analytics
// core's parallel batch analysis of the same histories alone. The route
// reads the database, analyses every product and writes the whole list as
// JSON; it should stay within 1.5 times the bare analysis.
//
//   momentum_list_bench [--products N] [--rounds K] [--smoke]
//
// Both sides are warmed twice, then measured in K rounds whose order
// alternates (bench/bench_rounds.h).

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_rounds.h"
#include "bench/momentum_products.h"
#include "common/time_util.h"
#include "core/bsr_momentum.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/temp_dir.h"

namespace {

using namespace quorvex;
using CoreResultVector = core::CoreResult<std::vector<core::BsrMomentumResult>>;

constexpr int kSnapshotsPerProduct = 90;

constexpr std::string_view kInsertFact =
    "INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt) VALUES"
    " (?1, 'products', ?2, 'bench', '2024-01-01T00:00:00Z')";
constexpr std::string_view kInsertSnapshot =
    "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance) VALUES"
    " (?1, 'US', ?2, ?3, ?4, 'bench', 'bench')";

// Writes one catalog fact per product and its snapshots, tied to that fact,
// through the server's own store in one transaction.
Status write_fixture(const std::filesystem::path& db_path, const std::vector<core::BsrProduct>& products) {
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t product_count = 10'000;
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      product_count = 200;
      rounds = 2;
    } else if (arg == "--products" && i + 1 < argc) {
      product_count = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--products N] [--rounds K] [--smoke]\n", argv[0]);
      return 2;
    }
  }

  const double now = static_cast<double>(now_epoch_millis());
  const std::vector<core::BsrProduct> products = bench::momentum_products(product_count, kSnapshotsPerProduct, now);

  server::testing::TempDir folder;
  const std::filesystem::path data_root = folder.path() / "data";
  const double written_seconds = bench::seconds_of([&] {
    if (Status written = write_fixture(data_root / "live" / "history.sqlite", products); !written) {
      std::fprintf(stderr, "fixture: %s\n", written.error().message.c_str());
      std::exit(1);
    }
  });
  std::printf("fixture: %zu products x %d snapshots written in %.0f ms\n", product_count, kSnapshotsPerProduct,
              written_seconds * 1e3);

  server::testing::ServerProcess server({.environment = {{"PLENK_DATA_DIR", data_root.string()},
                                                         {"PLENK_NATIVE_ROUTES", "all"},
                                                         {"QUORVEX_LOG", "quorvex_server=warn"}}});
  std::size_t body_bytes = 0;
  const auto route = [&] {
    server::testing::HttpAnswer answer;
    const double seconds =
        bench::seconds_of([&] { answer = server::testing::http_get(server.port(), "/api/bsr/momentum"); });
    if (answer.status != 200 || answer.body.find("\"snapshotCount\":90") == std::string::npos) {
      std::fprintf(stderr, "momentum list answered %u: %.200s\n", answer.status, answer.body.c_str());
      std::exit(1);
    }
    body_bytes = answer.body.size();
    return seconds * 1e3;
  };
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

  // One more warm-up of each side besides the one alternate_rounds makes.
  route();
  analysis();
  const bench::RoundFigures figures = bench::alternate_rounds(rounds, route, analysis);
  const bench::Spread served = bench::spread_of(figures.a);
  const bench::Spread analysed = bench::spread_of(figures.b);
  std::printf("GET /api/bsr/momentum through the server: median %8.1f ms (%.1f to %.1f) over %d rounds, %.1f MB\n",
              served.median, served.low, served.high, rounds, static_cast<double>(body_bytes) / 1e6);
  std::printf("core batch analysis of the same data:      median %8.1f ms (%.1f to %.1f)\n", analysed.median,
              analysed.low, analysed.high);
  std::printf("ratio: %.2f (target: at most 1.50)\n", served.median / analysed.median);
  return 0;
}
