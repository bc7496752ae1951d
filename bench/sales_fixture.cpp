/*
 * Fills a SQLite file with sales fixture data. It first checks the options, then opens the
 * database for filling and prepares three inserts. It writes options.rows sale rows spread over
 * the days and over marketplace/ASIN pairs, then one listing per ASIN and marketplace for up to
 * two marketplaces each, then five campaign cost metrics per day, and finally commits. A failing
 * step returns its Status at once.
 */
#include "bench/sales_fixture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/fixture_db.h"

namespace quorvex::bench {

namespace {

using fixture::bind_text;
using fixture::next_random;

constexpr std::array<const char*, 7> kMarketplaces = {"US", "UK", "DE", "FR", "IT", "ES", "JP"};

constexpr const char* kInsertListing =
    "INSERT OR REPLACE INTO PlenkProductMetadata(marketplace, asin, title, productType, imageUrl,"
    " lastSeenAt) VALUES (?1, ?2, ?3, '', ?4, ?5)";
constexpr const char* kInsertMetric =
    "INSERT INTO Metric(profileId, kind, date, dimensionKey, cost) VALUES ('p1', 'campaign', ?1, ?2, ?3)";

}  // namespace

Status write_sales_fixture(const std::filesystem::path& db_path, const SalesFixtureOptions& options) {
  const std::vector<std::string> days = fixture::days_ending(options.last_day, options.days);
  // days_ending gives an empty list for unusable day options, which is reported here and not by a
  // later index past the end.
  if (days.empty()) return Error{"invalid fixture days"};
  const std::size_t marketplace_count = options.marketplaces;
  if (marketplace_count == 0 || marketplace_count > kMarketplaces.size()) {
    return Error{"invalid fixture marketplaces"};
  }
  // With fixed ASINs each pair sells at most once a day; 30 days, 2 marketplaces and 10 ASINs hold
  // at most 600 rows.
  if (options.asins > 0 && options.rows > options.days * marketplace_count * options.asins) {
    return Error{"more fixture rows than days, marketplaces and ASINs can hold"};
  }

  fixture::Database db;
  fixture::Prepared sale, listing, metric;
  if (Status opened = fixture::open_for_filling(db, db_path); !opened) return opened;
  // Each of the three statements is prepared in turn; the first that fails is returned.
  for (auto [statement, sql] : {std::pair{&sale, fixture::kInsertSaleSql}, std::pair{&listing, kInsertListing},
                                std::pair{&metric, kInsertMetric}}) {
    if (Status prepared = fixture::prepare(db, *statement, sql); !prepared) return prepared;
  }

  std::uint64_t state = 20260301;
  for (std::size_t i = 0; i < options.rows; ++i) {
    // Row i goes to day i % days, so rows cycle through the days.
    const std::string& day = days[i % options.days];
    const char* marketplace = nullptr;
    std::string asin;
    if (options.asins == 0) {
      // Each run of `days` rows is one pair, taking marketplaces in turn and moving to a new ASIN
      // after every marketplace_count pairs. With 30 days and 2 marketplaces, rows 0-29 are US and
      // the first ASIN, 30-59 are UK and the first ASIN, and 60-89 are US and the second ASIN.
      const std::size_t pair = i / options.days;
      marketplace = kMarketplaces[pair % marketplace_count];
      asin = fixture::asin_of(options.first_asin + pair / marketplace_count);
    } else {
      // Each day starts dealing at its own place, so every pair sells.
      const std::size_t pair =
          (i / options.days + (i % options.days) * 37) % (options.asins * marketplace_count);
      // pair / asins picks the marketplace, and pair % asins picks the ASIN.
      marketplace = kMarketplaces[pair / options.asins];
      asin = fixture::asin_of(options.first_asin + pair % options.asins);
    }
    // The generator state runs on into the metric costs below, so those costs depend on the row
    // count.
    const std::uint64_t r = next_random(state);
    if (Status done = fixture::insert_sale(db, sale, marketplace, asin, day, r); !done) return done;
  }

  const std::size_t per_asin = options.days * marketplace_count;
  const std::size_t asins =
      options.asins > 0 ? options.asins : (options.rows + per_asin - 1) / per_asin;
  for (std::size_t a = 0; a < asins; ++a) {
    const std::string asin = fixture::asin_of(options.first_asin + a);
    for (std::size_t m = 0; m < std::min<std::size_t>(2, marketplace_count); ++m) {
      // ASIN a is listed in marketplace a % count and the one after it, or only once when there is
      // one marketplace.
      const char* marketplace = kMarketplaces[(a + m) % marketplace_count];
      // The marketplace names are string literals with static storage, so SQLite may keep the
      // pointer.
      sqlite3_bind_text(listing.handle, 1, marketplace, -1, SQLITE_STATIC);
      bind_text(listing.handle, 2, asin);
      bind_text(listing.handle, 3, "Listing " + asin);
      bind_text(listing.handle, 4, "https://images.example/" + asin + ".png");
      bind_text(listing.handle, 5, options.last_day);
      if (Status done = fixture::step(db, listing); !done) return done;
    }
  }

  for (const std::string& day : days) {
    for (int campaign = 0; campaign < 5; ++campaign) {
      bind_text(metric.handle, 1, day);
      bind_text(metric.handle, 2, "campaign-" + std::to_string(campaign));
      // Costs run from 0.00 to 9.99 in steps of 0.01.
      sqlite3_bind_double(metric.handle, 3, static_cast<double>(next_random(state) % 1000) / 100.0);
      if (Status done = fixture::step(db, metric); !done) return done;
    }
  }
  return fixture::commit_and_finish(db);
}

}  // namespace quorvex::bench
