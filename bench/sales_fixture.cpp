#include "bench/sales_fixture.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/time_util.h"
#include "server/store/db.h"

namespace quorvex::bench {

namespace {

constexpr std::array<const char*, 7> kMarketplaces = {"US", "UK", "DE", "FR", "IT", "ES", "JP"};

constexpr const char* kInsertSale =
    "INSERT INTO PlenkSalesDaily(marketplace, asin, saleDate, units, cancelled, returned,"
    " grossSales, royalties, productType, title, lastSeenAt, royalty, observedAt)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr const char* kInsertListing =
    "INSERT OR REPLACE INTO PlenkProductMetadata(marketplace, asin, title, productType, imageUrl,"
    " lastSeenAt) VALUES (?1, ?2, ?3, '', ?4, ?5)";
constexpr const char* kInsertMetric =
    "INSERT INTO Metric(profileId, kind, date, dimensionKey, cost) VALUES ('p1', 'campaign', ?1, ?2, ?3)";

struct Database {
  sqlite3* handle = nullptr;
  ~Database() { sqlite3_close(handle); }
  Status fail() const { return Error{sqlite3_errmsg(handle)}; }
};

struct Prepared {
  sqlite3_stmt* handle = nullptr;
  ~Prepared() { sqlite3_finalize(handle); }
};

// A fixed-seed generator, so every run writes the same database.
std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string asin_of(std::size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "B0%08zu", index % 100'000'000);
  return text;
}

}  // namespace

Status write_sales_fixture(const std::filesystem::path& db_path, const SalesFixtureOptions& options) {
  std::optional<date::year_month_day> last = parse_day(options.last_day);
  if (!last || options.days == 0) return Error{"invalid fixture days"};
  const std::size_t marketplace_count = options.marketplaces;
  if (marketplace_count == 0 || marketplace_count > kMarketplaces.size()) {
    return Error{"invalid fixture marketplaces"};
  }
  if (options.asins > 0 && options.rows > options.days * marketplace_count * options.asins) {
    return Error{"more fixture rows than days, marketplaces and ASINs can hold"};
  }
  std::vector<std::string> days;
  for (std::size_t i = 0; i < options.days; ++i) {
    days.push_back(format_day(date::year_month_day(
        date::sys_days(*last) - date::days(static_cast<int>(options.days - 1 - i)))));
  }

  std::filesystem::create_directories(db_path.parent_path());
  Database db;
  if (sqlite3_open(db_path.c_str(), &db.handle) != SQLITE_OK) return db.fail();
  if (sqlite3_exec(db.handle, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.handle, server::db::kSchemaBatch, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.handle, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db.fail();
  }
  Prepared sale, listing, metric;
  if (sqlite3_prepare_v2(db.handle, kInsertSale, -1, &sale.handle, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.handle, kInsertListing, -1, &listing.handle, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db.handle, kInsertMetric, -1, &metric.handle, nullptr) != SQLITE_OK) {
    return db.fail();
  }

  std::uint64_t state = 20260301;
  for (std::size_t i = 0; i < options.rows; ++i) {
    const std::string& day = days[i % options.days];
    const char* marketplace = nullptr;
    std::string asin;
    if (options.asins == 0) {
      const std::size_t pair = i / options.days;
      marketplace = kMarketplaces[pair % marketplace_count];
      asin = asin_of(options.first_asin + pair / marketplace_count);
    } else {
      // Each day starts dealing at its own place, so every pair sells.
      const std::size_t pair =
          (i / options.days + (i % options.days) * 37) % (options.asins * marketplace_count);
      marketplace = kMarketplaces[pair / options.asins];
      asin = asin_of(options.first_asin + pair % options.asins);
    }
    const std::uint64_t r = next_random(state);
    const std::int64_t units = 1 + static_cast<std::int64_t>(r % 4);
    const std::int64_t cancelled = r % 13 == 0 ? 1 : 0;
    const std::int64_t returned = r % 17 == 0 ? 1 : 0;
    const double royalty = static_cast<double>(r % 500) / 100.0;
    char observed[40];
    std::snprintf(observed, sizeof observed, "%sT%02u:%02u:%02uZ", day.c_str(),
                  static_cast<unsigned>(r % 24), static_cast<unsigned>((r / 24) % 60),
                  static_cast<unsigned>((r / 1440) % 60));
    sqlite3_reset(sale.handle);
    sqlite3_bind_text(sale.handle, 1, marketplace, -1, SQLITE_STATIC);
    bind_text(sale.handle, 2, asin);
    bind_text(sale.handle, 3, day);
    sqlite3_bind_int64(sale.handle, 4, units);
    sqlite3_bind_int64(sale.handle, 5, cancelled);
    sqlite3_bind_int64(sale.handle, 6, returned);
    sqlite3_bind_double(sale.handle, 7, static_cast<double>(units) * 19.99);
    sqlite3_bind_double(sale.handle, 8, royalty);
    sqlite3_bind_text(sale.handle, 9, r % 3 == 0 ? "" : "Standard t-shirt", -1, SQLITE_STATIC);
    bind_text(sale.handle, 10, "Design " + asin);
    bind_text(sale.handle, 11, day);
    sqlite3_bind_double(sale.handle, 12, royalty);
    sqlite3_bind_text(sale.handle, 13, observed, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(sale.handle) != SQLITE_DONE) return db.fail();
  }

  const std::size_t per_asin = options.days * marketplace_count;
  const std::size_t asins =
      options.asins > 0 ? options.asins : (options.rows + per_asin - 1) / per_asin;
  for (std::size_t a = 0; a < asins; ++a) {
    const std::string asin = asin_of(options.first_asin + a);
    for (std::size_t m = 0; m < std::min<std::size_t>(2, marketplace_count); ++m) {
      const char* marketplace = kMarketplaces[(a + m) % marketplace_count];
      sqlite3_reset(listing.handle);
      sqlite3_bind_text(listing.handle, 1, marketplace, -1, SQLITE_STATIC);
      bind_text(listing.handle, 2, asin);
      bind_text(listing.handle, 3, "Listing " + asin);
      bind_text(listing.handle, 4, "https://images.example/" + asin + ".png");
      bind_text(listing.handle, 5, options.last_day);
      if (sqlite3_step(listing.handle) != SQLITE_DONE) return db.fail();
    }
  }

  for (const std::string& day : days) {
    for (int campaign = 0; campaign < 5; ++campaign) {
      sqlite3_reset(metric.handle);
      bind_text(metric.handle, 1, day);
      bind_text(metric.handle, 2, "campaign-" + std::to_string(campaign));
      sqlite3_bind_double(metric.handle, 3, static_cast<double>(next_random(state) % 1000) / 100.0);
      if (sqlite3_step(metric.handle) != SQLITE_DONE) return db.fail();
    }
  }
  if (sqlite3_exec(db.handle, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return db.fail();
  // What the server adds at start-up, built once over the rows (faster than
  // keeping indexes up to date while filling).
  for (const char* statement : server::db::kServerSchemaStatements) {
    if (sqlite3_exec(db.handle, statement, nullptr, nullptr, nullptr) != SQLITE_OK) return db.fail();
  }
  return ok_status();
}

}  // namespace quorvex::bench
