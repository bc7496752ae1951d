/*
 * Writes a synthetic seller's multi-year history into an SQLite database for benchmarks. It
 * returns the row count of each non-empty schema table. `write_large_seller_fixture` checks the
 * scale and the last day, opens the database and builds a `Writer`, whose `Shape` derives every
 * table size from the scale. `make_products` must run before any part, because each part draws
 * listings from `products`, `by_sales` and `sales_cdf`. The parts then run in a fixed order and
 * share one random state that starts from a fixed seed. `write_facts` fills the rank import ids
 * that `write_watched` consumes, and the first failing part stops the run before the commit.
 */
#include "bench/large_seller_fixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>

#include "bench/fixture_db.h"
#include "bench/royalty_facts_fixture.h"
#include "server/store/db.h"

namespace quorvex::bench {

namespace {

using fixture::bind_text;
using fixture::Database;
using fixture::Prepared;

// Every dated table is spread over this many days. `days` is indexed by every `d < kDays`, so it
// must hold exactly this many dates, oldest first.
constexpr std::size_t kDays = 1095;
// Days of rank snapshots, the newest: usually a month, two years for the
// long watched history.
constexpr std::size_t kSnapshotDays = 30;
// Must not exceed `kDays`, since `write_watched` and `write_facts` index `days` from `kDays -
// snapshot_days`.
constexpr std::size_t kLongWatchDays = 730;
// With `long_watch`, this many products are watched, capped by the product count in `Shape`.
constexpr std::size_t kLongWatchProducts = 30'000;
// Index 0 is the US market, which `make_products` gives to the first `us_products` listings. The
// remaining listings cycle over indices 1 to 6, which is why that code uses `% 6`.
constexpr std::array<const char*, 7> kMarketplaces = {"US", "UK", "DE", "FR", "IT", "ES", "JP"};
// Chosen by `design % 6`, so every listing of one design has the same type and title.
constexpr std::array<const char*, 6> kProductTypes = {"Standard t-shirt",    "Premium t-shirt",
                                                      "V-neck t-shirt",      "Tank top",
                                                      "Long sleeve t-shirt", "Pullover hoodie"};
// Picked with `r % 4` from the same draw that sets the rest of an outside ad row.
constexpr std::array<const char*, 4> kOutsideChannels = {"meta", "tiktok", "pinterest", "google"};
// Profile index `k` also picks the country here and the currency and timezone in `write_ads`, so
// `kProfileCountries` must keep the same length.
constexpr std::array<const char*, 3> kProfiles = {"1000000001", "1000000002", "1000000003"};
constexpr std::array<const char*, 3> kProfileCountries = {"US", "UK", "DE"};
// Rule ids run from `rule-0` to `rule-19`. Proposals and logs name rules through `r % kRules`, so
// they only point at rules that were written.
constexpr std::size_t kRules = 20;
// A design's ASIN is "B0" and the eight digits of this plus its number.
constexpr unsigned kFirstDesign = 20'000'000;

// Rounds `base * scale` to the nearest integer and never returns less than 1, so every table gets
// at least one row. For example, base 60 at scale 0.001 gives 0.06, which rounds to 0 and becomes
// 1.
std::size_t scaled(double base, double scale) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(base * scale)));
}

// Every count of the fixture at one scale.
struct Shape {
  // The sizes of every table or group the writers fill, all fixed once from the scale and the
  // long-watch flag.
  std::size_t designs, products, us_products, sales_rows, dated_facts, snapshot_days, rank_facts, campaigns,
      metrics, outside_ads, watched, price_updates, pending_prices, deletions, pending_deletions, proposals, logs,
      reviews, sync_jobs, sync_errors, audits;

  // Several sizes are clamped so later code stays in range. `products` is at least `designs`, so
  // `p % designs` reaches every design. `us_products` is at most `designs`, so US listings all
  // have distinct designs. `rank_facts` is at least `snapshot_days`, so each snapshot day gets at
  // least one rank import. `metrics` is at least the campaign rows, so the keyword remainder in
  // `write_ads` cannot wrap. At scale 1 these give 50,000 designs, 77,000 products and 46,200 US
  // listings.
  Shape(double s, bool long_watch)
      : designs(scaled(50'000, s)),
        products(std::max(designs, scaled(77'000, s))),
        us_products(std::min(designs, scaled(77'000 * 0.6, s))),
        sales_rows(scaled(1'000'000, s)),
        dated_facts(scaled(1'000'000, s)),
        snapshot_days(long_watch ? kLongWatchDays : kSnapshotDays),
        rank_facts(std::max(snapshot_days, scaled(3'000, s))),
        campaigns(scaled(60, s)),
        metrics(std::max(scaled(850'000, s), kProfiles.size() * campaigns * kDays)),
        outside_ads(scaled(50'000, s)),
        watched(std::min(products, long_watch ? kLongWatchProducts : scaled(20'000, s))),
        price_updates(scaled(100'000, s)),
        pending_prices(scaled(5'000, s)),
        deletions(scaled(30'000, s)),
        pending_deletions(scaled(3'000, s)),
        proposals(scaled(50'000, s)),
        logs(scaled(200'000, s)),
        reviews(scaled(20'000, s)),
        sync_jobs(scaled(1'000, s)),
        sync_errors(scaled(300, s)),
        audits(scaled(2'000, s)) {}
};

// One listing: a design in a marketplace.
struct Product {
  // Index from 0 to `designs - 1`. The ASIN, type, title and prices all follow from it.
  unsigned design = 0;
  // Index into `kMarketplaces`.
  unsigned marketplace = 0;
  // Built from `kFirstDesign + design`, so the listings of one design in different marketplaces
  // share an ASIN.
  std::string asin;
  std::string title;
  // Points into `kProductTypes`, whose literals live for the whole program, which is why it is
  // bound with `SQLITE_STATIC`.
  const char* product_type = "";
};

// Holds the open database, the sizes, the dates, the random state and the listing table. Each
// `write_*` method prepares its INSERT statements once and then rebinds and steps them for each
// row.
struct Writer {
  Database db;
  Shape shape;
  std::vector<std::string> days;
  // The seed. Every draw advances it, so adding, removing or reordering a draw anywhere changes
  // all the data written after it.
  std::uint64_t state = 36'000'001;
  std::vector<Product> products;
  // Products by how well they sell, best first.
  std::vector<std::size_t> by_sales;
  // The chance of each place of `by_sales` in one draw, summed.
  std::vector<double> sales_cdf;

  // Leaves `days` and `products` empty. The caller must fill `days` and call `make_products`
  // before any write.
  Writer(double scale, bool long_watch) : shape(scale, long_watch) {}

  // Every random value in the fixture comes from this one call on the shared `state`.
  std::uint64_t random() { return fixture::next_random(state); }
  // A uniform draw in [0, 1).
  double uniform() { return static_cast<double>(random()) / 2147483648.0; }

  // Prepares against this writer's database, so statements are tied to `db`.
  Status prepare(Prepared& statement, std::string_view sql) { return fixture::prepare(db, statement, sql); }
  // Runs one row of the statement through the fixture helper, which reports errors as a `Status`.
  Status step(Prepared& statement) { return fixture::step(db, statement); }

  // A text id in the form of a random UUID; `serial` keeps it unique.
  std::string uuid(std::uint64_t serial) {
    // The two draws fill the random-looking groups, with the version digit fixed at 4 and the top
    // bit of the fourth group set. The last group is `serial` in twelve hex digits, so ids from
    // one counter stay distinct even if the random groups repeat. For example, serial 5 ends in
    // `-000000000005`.
    const std::uint64_t a = random(), b = random();
    // The id is 36 characters plus the terminator, which leaves room in 48 bytes.
    char text[48];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a),
                  static_cast<unsigned>(b & 0xFFFF), static_cast<unsigned>((b >> 16) & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((a >> 16) & 0x3FFF)),
                  static_cast<unsigned long long>(serial));
    return text;
  }

  // Splits one draw into hour, minute, second and millisecond by successive divisions. For
  // example, r = 100,000 gives `T16:26:09.001Z`.
  std::string time_on(const std::string& day) {
    const std::uint64_t r = random();
    char text[40];
    std::snprintf(text, sizeof text, "%sT%02u:%02u:%02u.%03uZ", day.c_str(), static_cast<unsigned>(r % 24),
                  static_cast<unsigned>((r / 24) % 60), static_cast<unsigned>((r / 1440) % 60),
                  static_cast<unsigned>((r / 86400) % 1000));
    return text;
  }

  // `total` spread over the days, later days busier (the last about four
  // times the first).
  std::vector<std::size_t> per_day(std::size_t total) const {
    // The weights rise linearly from 0.4 on the first day to 1.6 on the last, averaging 1.0.
    std::vector<double> weights(kDays);
    for (std::size_t d = 0; d < kDays; ++d) weights[d] = 0.4 + 1.2 * static_cast<double>(d) / (kDays - 1);
    const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    std::vector<std::size_t> counts(kDays);
    std::size_t given = 0;
    for (std::size_t d = 0; d < kDays; ++d) {
      // Truncation loses less than one row per day, so the sum here is at most `total`. The
      // shortfall is less than `kDays`.
      counts[d] = static_cast<std::size_t>(static_cast<double>(total) * weights[d] / sum);
      given += counts[d];
    }
    // Hands out the leftover rows one per day, starting from the last day and moving backward, and
    // wraps back to the last day after day 1. For example, with a total of 10, every share
    // truncates to 0, so the last ten days get one row each.
    for (std::size_t d = kDays; given < total; d = d == 1 ? kDays : d - 1, ++given) ++counts[d - 1];
    return counts;
  }

  // A product drawn by how well it sells: the few best are drawn most.
  std::size_t seller() {
    // `upper_bound` returns the first rank whose cumulative chance exceeds the draw.
    const auto found = std::upper_bound(sales_cdf.begin(), sales_cdf.end(), uniform());
    // The `min` keeps the rank inside the list if rounding leaves the last cumulative value below
    // the draw. `by_sales` then maps the rank to a product index.
    return by_sales[std::min<std::size_t>(found - sales_cdf.begin(), by_sales.size() - 1)];
  }

  void shuffle(std::vector<std::size_t>& values) {
    // Fisher–Yates shuffle: each position from the end swaps with a random position at or before
    // it.
    for (std::size_t i = values.size(); i > 1; --i) std::swap(values[i - 1], values[random() % i]);
  }

  // Listings cycle through the designs. For example, at scale 1, product 50,000 has design 0 and
  // marketplace `1 + 3,800 % 6 = 3`, FR, while product 0 is design 0 in the US.
  void make_products() {
    products.resize(shape.products);
    for (std::size_t p = 0; p < shape.products; ++p) {
      Product& product = products[p];
      product.design = static_cast<unsigned>(p % shape.designs);
      product.marketplace = p < shape.us_products ? 0 : 1 + static_cast<unsigned>((p - shape.us_products) % 6);
      product.asin = fixture::asin_of(kFirstDesign + product.design);
      product.product_type = kProductTypes[product.design % kProductTypes.size()];
      product.title = "Design " + std::to_string(product.design) + " " + product.product_type;
    }
    by_sales.resize(shape.products);
    std::iota(by_sales.begin(), by_sales.end(), 0);
    // The shuffle spreads the best sellers over the product indices, so they are not simply the
    // lowest ones.
    shuffle(by_sales);
    sales_cdf.resize(shape.products);
    double sum = 0;
    // Rank k gets weight `1 / (k + 1)^1.1`, so rank 0 weighs 1 and rank 1 about 0.47. The running
    // sum is then divided by its total so the last value is 1.
    for (std::size_t k = 0; k < shape.products; ++k) sales_cdf[k] = sum += 1.0 / std::pow(k + 1.0, 1.1);
    for (double& value : sales_cdf) value /= sum;
  }

  // Writes one catalog row per listing, all last seen on the final day.
  Status write_catalog() {
    Prepared listing;
    if (Status s = prepare(listing,
                           "INSERT INTO PlenkProductMetadata(marketplace, asin, title, productType, imageUrl, colors,"
                           " lastSeenAt, price) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        !s) {
      return s;
    }
    for (const Product& product : products) {
      sqlite3_stmt* h = listing.handle;
      sqlite3_bind_text(h, 1, kMarketplaces[product.marketplace], -1, SQLITE_STATIC);
      bind_text(h, 2, product.asin);
      bind_text(h, 3, product.title);
      sqlite3_bind_text(h, 4, product.product_type, -1, SQLITE_STATIC);
      bind_text(h, 5, "https://images.example/" + product.asin + ".png");
      // Every third design lists three colours, and the others list one.
      sqlite3_bind_text(h, 6, product.design % 3 == 0 ? R"(["black","navy","heather grey"])" : R"(["black"])", -1,
                        SQLITE_STATIC);
      bind_text(h, 7, days.back());
      // The price runs from 17.99 to 24.99 by `design % 8`. `write_queues` uses the same formula
      // for the old price, and the catalog facts use the same numbers.
      sqlite3_bind_double(h, 8, 17.99 + static_cast<double>(product.design % 8));
      if (Status s = step(listing); !s) return s;
    }
    return ok_status();
  }

  // Writes the sales rows, day by day, with products chosen by how well they sell.
  Status write_sales() {
    Prepared sale;
    if (Status s = prepare(sale, fixture::kInsertSaleSql); !s) return s;
    const std::vector<std::size_t> counts = per_day(shape.sales_rows);
    // The last day each product sold: a product sells at most once a day.
    std::vector<std::size_t> sold_on(shape.products, kDays);
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t n = 0; n < counts[d]; ++n) {
        std::size_t p = seller();
        while (sold_on[p] == d) p = seller();
        sold_on[p] = d;
        const Product& product = products[p];
        // The final draw is passed on to the sale helper along with the listing and the day.
        if (Status s = fixture::insert_sale(db, sale, kMarketplaces[product.marketplace], product.asin, days[d],
                                            random());
            !s) {
          return s;
        }
      }
    }
    return ok_status();
  }

  // The import facts in the order they were imported, day by day: each
  // design's catalog facts on the day it was listed, the day's report rows
  // and, in the last days, the rank imports. 1% are undone. The rank
  // imports' ids, by snapshot day, are kept for their snapshots.
  Status write_facts(std::vector<std::vector<std::string>>& rank_fact_ids) {
    Prepared fact, undo;
    if (Status s = prepare(fact,
                           "INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt, uploadedAt)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
        !s) {
      return s;
    }
    if (Status s = prepare(undo, "INSERT INTO ImportUndo(factId, undoneAt) VALUES (?1, ?2)"); !s) return s;
    // One counter for all the fact ids in this method, so their trailing groups are distinct.
    std::uint64_t serial = 0;
    auto insert = [&](const char* import_type, const std::string& payload, const char* provenance,
                      const std::string& recorded_at) -> Result<std::string> {
      std::string id = uuid(serial++);
      sqlite3_stmt* h = fact.handle;
      bind_text(h, 1, id);
      sqlite3_bind_text(h, 2, import_type, -1, SQLITE_STATIC);
      bind_text(h, 3, payload);
      if (provenance) {
        sqlite3_bind_text(h, 4, provenance, -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_null(h, 4);
      }
      bind_text(h, 5, recorded_at);
      if (Status s = step(fact); !s) return std::move(s).take_error();
      // About one fact in a hundred also gets an undo row, stamped at the same time as the fact.
      if (random() % 100 == 0) {
        bind_text(undo.handle, 1, id);
        bind_text(undo.handle, 2, recorded_at);
        if (Status s = step(undo); !s) return std::move(s).take_error();
      }
      return id;
    };

    std::vector<std::vector<unsigned>> listed_on(kDays);
    // Each design is given one random listing day. `products_of` then makes all of that design's
    // listings appear as catalog facts on that same day.
    for (unsigned g = 0; g < shape.designs; ++g) listed_on[random() % kDays].push_back(g);
    std::vector<std::vector<std::size_t>> products_of(shape.designs);
    for (std::size_t p = 0; p < products.size(); ++p) products_of[products[p].design].push_back(p);
    const std::vector<std::size_t> counts = per_day(shape.dated_facts);
    // Integer division drops the remainder. For example, long watch has `max(730, 3,000) = 3,000`
    // rank facts, giving 4 a day and 2,920 in all, while the month setting gives 100 a day.
    const std::size_t rank_facts_a_day = shape.rank_facts / shape.snapshot_days;
    rank_fact_ids.assign(shape.snapshot_days, {});

    for (std::size_t d = 0; d < kDays; ++d) {
      const std::string& day = days[d];
      for (unsigned g : listed_on[d]) {
        for (std::size_t p : products_of[g]) {
          const Product& product = products[p];
          // The price here, `17 + g % 8` followed by `.99`, gives the same value as the catalog
          // price of that design.
          const std::string payload =
              R"({"asin":")" + product.asin + R"(","marketplace":")" + kMarketplaces[product.marketplace] +
              R"(","title":")" + product.title + R"(","designId":"design-)" + std::to_string(g) +
              R"(","productType":")" + product.product_type + R"(","price":)" +
              std::to_string(17 + g % 8) + R"(.99,"imageUrl":"https://images.example/)" + product.asin +
              R"(.png","status":"LIVE"})";
          if (Result<std::string> id = insert("products", payload, "catalog-ingest", time_on(day)); !id) {
            return std::move(id).take_error();
          }
        }
      }
      for (std::size_t n = 0; n < counts[d]; ++n) {
        // Report rows pick listings uniformly rather than through `seller()`.
        const Product& product = products[random() % products.size()];
        const unsigned kind = static_cast<unsigned>(random() % 10);
        // A braced list evaluates its elements left to right, so the five draws always reach
        // `royalty_fact` in the same order.
        const std::array<unsigned, 5> draws = {
            static_cast<unsigned>(random()), static_cast<unsigned>(random()), static_cast<unsigned>(random()),
            static_cast<unsigned>(random()), static_cast<unsigned>(random())};
        RoyaltyFactRow row =
            royalty_fact(kind, kMarketplaces[product.marketplace], day.c_str(), kFirstDesign + product.design, draws);
        Result<std::string> id = insert(row.import_type.c_str(), row.payload,
                                        row.provenance ? row.provenance->c_str() : nullptr, time_on(day));
        if (!id) return std::move(id).take_error();
      }
      // True only on the last `snapshot_days` days. For example, with 30 snapshot days, day 1,065
      // maps to snapshot index 0 and day 1,094 to index 29.
      if (d + shape.snapshot_days >= kDays) {
        const std::size_t t = d + shape.snapshot_days - kDays;
        for (std::size_t n = 0; n < rank_facts_a_day; ++n) {
          const std::string payload =
              R"({"source":"extension","day":")" + day + R"(","part":)" + std::to_string(n) + "}";
          Result<std::string> id = insert("bsrSnapshots", payload, "extension", time_on(day));
          if (!id) return std::move(id).take_error();
          // Kept in import order, per snapshot day, for `write_watched` to attach its snapshots
          // to.
          rank_fact_ids[t].push_back(std::move(id).value());
        }
      }
    }
    return ok_status();
  }

  // The watched products and their daily rank snapshots of the last days,
  // each carried by one of that day's rank imports.
  Status write_watched(const std::vector<std::vector<std::string>>& rank_fact_ids) {
    Prepared watch, snapshot;
    if (Status s = prepare(watch,
                           "INSERT INTO BsrWatchlist(asin, marketplace, isWatched, note, updatedAt)"
                           " VALUES (?1, ?2, 1, ?3, ?4)");
        !s) {
      return s;
    }
    if (Status s = prepare(snapshot,
                           "INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, category, source,"
                           " provenance) VALUES (?1, ?2, ?3, ?4, ?5, 'Clothing, Shoes & Jewelry', 'extension',"
                           " 'extension')");
        !s) {
      return s;
    }
    // Shuffling every index and keeping the first `shape.watched` gives distinct products. `Shape`
    // caps that count at the product count.
    std::vector<std::size_t> watched(products.size());
    std::iota(watched.begin(), watched.end(), 0);
    shuffle(watched);
    watched.resize(shape.watched);
    std::vector<double> ranks(watched.size());
    for (std::size_t i = 0; i < watched.size(); ++i) {
      const Product& product = products[watched[i]];
      // The starting rank runs from 2,000 to 3,001,999.
      ranks[i] = 2'000.0 + static_cast<double>(random() % 3'000'000);
      bind_text(watch.handle, 1, product.asin);
      sqlite3_bind_text(watch.handle, 2, kMarketplaces[product.marketplace], -1, SQLITE_STATIC);
      // Every fourth watched listing gets a note, and the rest get NULL.
      if (i % 4 == 0) {
        bind_text(watch.handle, 3, "Watch " + product.title);
      } else {
        sqlite3_bind_null(watch.handle, 3);
      }
      // The watch starts on the first snapshot day.
      bind_text(watch.handle, 4, days[kDays - shape.snapshot_days] + "T09:00:00Z");
      if (Status s = step(watch); !s) return s;
    }
    for (std::size_t t = 0; t < shape.snapshot_days; ++t) {
      const std::string& day = days[kDays - shape.snapshot_days + t];
      for (std::size_t i = 0; i < watched.size(); ++i) {
        const Product& product = products[watched[i]];
        // A daily random walk: each day multiplies the rank by a factor in [0.8, 1.2) and never
        // lets it fall below 1.
        ranks[i] = std::max(1.0, ranks[i] * (0.8 + 0.4 * uniform()));
        // Snapshot `i` on day `t` refers to one of that day's rank imports, taken round-robin.
        // This needs the day's list to be non-empty, which the `rank_facts` floor in `Shape`
        // ensures.
        bind_text(snapshot.handle, 1, rank_fact_ids[t][i % rank_fact_ids[t].size()]);
        sqlite3_bind_text(snapshot.handle, 2, kMarketplaces[product.marketplace], -1, SQLITE_STATIC);
        bind_text(snapshot.handle, 3, product.asin);
        bind_text(snapshot.handle, 4, time_on(day));
        sqlite3_bind_int64(snapshot.handle, 5, std::llround(ranks[i]));
        if (Status s = step(snapshot); !s) return s;
      }
    }
    return ok_status();
  }

  // Profile 2, campaign 7 gives 300000200007. Ids stay distinct while campaigns stay below
  // 100,000, and the scale limit of 100 keeps them at or below 6,000.
  std::string campaign_id(std::size_t profile, std::size_t campaign) const {
    return std::to_string(300'000'000'000ULL + profile * 100'000 + campaign);
  }

  // The profiles, their campaigns, and each day's campaign and keyword rows.
  Status write_ads() {
    Prepared profile, entity, metric;
    // `?3` is bound twice, so each profile's marketplace equals its country code.
    if (Status s = prepare(profile,
                           "INSERT INTO Profile(profileId, accountId, countryCode, currencyCode, timezone,"
                           " marketplace, accountName, provenance, active) VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?6,"
                           " 'ads-api', 1)");
        !s) {
      return s;
    }
    if (Status s = prepare(entity,
                           "INSERT INTO Entity(profileId, resource, entityId, fields, provenance, syncedAt)"
                           " VALUES (?1, 'campaign', ?2, ?3, 'ads-api', ?4)");
        !s) {
      return s;
    }
    if (Status s = prepare(metric,
                           "INSERT INTO Metric(profileId, kind, date, dimensionKey, campaignId, adGroupId,"
                           " impressions, clicks, cost, sales, purchases, fields, provenance, syncedAt)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'ads-api', ?13)");
        !s) {
      return s;
    }
    for (std::size_t k = 0; k < kProfiles.size(); ++k) {
      sqlite3_bind_text(profile.handle, 1, kProfiles[k], -1, SQLITE_STATIC);
      bind_text(profile.handle, 2, "ENTITY" + std::to_string(k + 1));
      sqlite3_bind_text(profile.handle, 3, kProfileCountries[k], -1, SQLITE_STATIC);
      // Profile 0 gets USD, profile 1 GBP and the rest EUR. The timezone gives profile 0 one zone
      // and all the others another.
      sqlite3_bind_text(profile.handle, 4, k == 0 ? "USD" : k == 1 ? "GBP" : "EUR", -1, SQLITE_STATIC);
      sqlite3_bind_text(profile.handle, 5, k == 0 ? "America/Los_Angeles" : "Europe/London", -1, SQLITE_STATIC);
      bind_text(profile.handle, 6, std::string("Seller ") + kProfileCountries[k]);
      if (Status s = step(profile); !s) return s;
      for (std::size_t c = 0; c < shape.campaigns; ++c) {
        bind_text(entity.handle, 1, kProfiles[k]);
        bind_text(entity.handle, 2, campaign_id(k, c));
        // Every seventh campaign is paused, odd-numbered ones use manual targeting, and the budget
        // is 10 to 49.
        bind_text(entity.handle, 3,
                  R"({"name":"Campaign )" + std::to_string(c) + R"(","state":")" +
                      (c % 7 == 0 ? "paused" : "enabled") + R"(","targetingType":")" +
                      (c % 2 ? "manual" : "auto") + R"(","dailyBudget":)" + std::to_string(10 + c % 40) + "}");
        bind_text(entity.handle, 4, days.back() + "T05:00:00Z");
        if (Status s = step(entity); !s) return s;
      }
    }

    // One campaign row per profile, campaign and day. The rest of `shape.metrics` is spread over
    // the days as keyword rows, which the floor in `Shape` keeps from going negative.
    const std::size_t campaign_rows = kProfiles.size() * shape.campaigns * kDays;
    const std::vector<std::size_t> keyword_rows = per_day(shape.metrics - campaign_rows);
    // Clicks reach at most 1.6% of impressions, each click costs 0.20 to 0.99, purchases reach at
    // most 20% of clicks, and each purchase adds 19.99 of sales. For example, 2,500 impressions
    // with both uniform draws at 0.5 and a cost draw of 50 give 20 clicks, 10.00 of cost and 2
    // purchases worth 39.98.
    auto write_row = [&](std::size_t k, const char* kind, const std::string& day, const std::string& key,
                         const std::string& campaign, const std::string* ad_group, double scale_by,
                         const std::string* fields) {
      sqlite3_stmt* h = metric.handle;
      const double impressions = static_cast<double>(random() % 5000) * scale_by;
      const double clicks = std::floor(impressions * 0.004 * uniform() * 4);
      const double cost = std::round(clicks * (20 + random() % 80)) / 100.0;
      const double purchases = std::floor(clicks * 0.1 * uniform() * 2);
      sqlite3_bind_text(h, 1, kProfiles[k], -1, SQLITE_STATIC);
      sqlite3_bind_text(h, 2, kind, -1, SQLITE_STATIC);
      bind_text(h, 3, day);
      bind_text(h, 4, key);
      bind_text(h, 5, campaign);
      if (ad_group) {
        bind_text(h, 6, *ad_group);
      } else {
        sqlite3_bind_null(h, 6);
      }
      sqlite3_bind_double(h, 7, impressions);
      sqlite3_bind_double(h, 8, clicks);
      sqlite3_bind_double(h, 9, cost);
      sqlite3_bind_double(h, 10, purchases * 19.99);
      sqlite3_bind_double(h, 11, purchases);
      if (fields) {
        bind_text(h, 12, *fields);
      } else {
        sqlite3_bind_null(h, 12);
      }
      bind_text(h, 13, day + "T05:00:00Z");
      return step(metric);
    };
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t k = 0; k < kProfiles.size(); ++k) {
        for (std::size_t c = 0; c < shape.campaigns; ++c) {
          const std::string id = campaign_id(k, c);
          // Campaign rows use the campaign id as their dimension key and have no ad group or
          // fields.
          if (Status s = write_row(k, "campaign", days[d], id, id, nullptr, 1.0, nullptr); !s) return s;
        }
      }
      for (std::size_t j = 0; j < keyword_rows[d]; ++j) {
        // `j` cycles through the profiles first and then the campaigns. For example, `j` of 0 is
        // profile 0, campaign 0, `j` of 1 is profile 1, campaign 0, and `j` of 3 is profile 0,
        // campaign 1.
        const std::size_t k = j % kProfiles.size();
        const std::size_t c = (j / kProfiles.size()) % shape.campaigns;
        // The ad group id is the campaign id with a 1 appended, so each campaign has a single ad
        // group.
        const std::string ad_group = campaign_id(k, c) + "1";
        const std::string fields =
            R"({"keywordText":"funny design shirt )" + std::to_string(j) + R"(","matchType":"broad"})";
        // The key `kw-j` is distinct within a day and repeats across days.
        if (Status s = write_row(k, "keyword", days[d], "kw-" + std::to_string(j), campaign_id(k, c), &ad_group,
                                 0.1, &fields);
            !s) {
          return s;
        }
      }
    }
    return ok_status();
  }

  // Writes the external ad rows, spread over the days with later days busier.
  Status write_outside_ads() {
    Prepared record;
    if (Status s = prepare(record,
                           "INSERT INTO ExternalAdRecords(channel, date, spend, impressions, clicks, orders, units,"
                           " revenue, source, campaignName, createdAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8,"
                           " ?9, ?10)");
        !s) {
      return s;
    }
    const std::vector<std::size_t> counts = per_day(shape.outside_ads);
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t n = 0; n < counts[d]; ++n) {
        sqlite3_stmt* h = record.handle;
        // One draw sets every field of the row, so the channel, clicks, orders, spend and campaign
        // all depend on it.
        const std::uint64_t r = random();
        const double clicks = static_cast<double>(r % 200);
        const double orders = static_cast<double>(r % 7);
        sqlite3_bind_text(h, 1, kOutsideChannels[r % kOutsideChannels.size()], -1, SQLITE_STATIC);
        bind_text(h, 2, days[d]);
        // The spend runs from 0.00 to 49.99. Impressions are 40 per click and revenue is 21.99 per
        // order.
        sqlite3_bind_double(h, 3, static_cast<double>(r % 5000) / 100.0);
        sqlite3_bind_double(h, 4, clicks * 40);
        sqlite3_bind_double(h, 5, clicks);
        sqlite3_bind_double(h, 6, orders);
        sqlite3_bind_double(h, 7, orders * 21.99);
        sqlite3_bind_text(h, 8, r % 3 == 0 ? "manual" : "csv_import", -1, SQLITE_STATIC);
        bind_text(h, 9, "Outside campaign " + std::to_string(r % 50));
        bind_text(h, 10, time_on(days[d]));
        if (Status s = step(record); !s) return s;
      }
    }
    return ok_status();
  }

  // The price-update and deletion queues, oldest first; the newest rows
  // are still pending.
  Status write_queues() {
    Prepared price, deletion;
    if (Status s = prepare(price,
                           "INSERT INTO PendingAmazonPriceUpdates(id, asin, designId, marketplace, productType,"
                           " title, oldPrice, newPrice, status, createdAt, updatedAt, error)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        !s) {
      return s;
    }
    if (Status s = prepare(deletion,
                           "INSERT INTO PendingAmazonDeletions(id, designName, plenkDesignId, status, createdAt,"
                           " completedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        !s) {
      return s;
    }
    std::uint64_t serial = 0;
    const std::vector<std::size_t> price_counts = per_day(shape.price_updates);
    std::size_t written = 0;
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t n = 0; n < price_counts[d]; ++n, ++written) {
        const Product& product = products[random() % products.size()];
        // Rows are written in date order, so the last `pending_prices` rows are the pending ones.
        // For example, at scale 1, rows from index 95,000 onward are pending.
        const bool pending = written + shape.pending_prices >= shape.price_updates;
        // `&&` skips the draw for pending rows, so only rows that are not pending consume the
        // extra draw. About one in ten of them is marked failed.
        const bool failed = !pending && random() % 10 == 0;
        const std::string created = time_on(days[d]);
        sqlite3_stmt* h = price.handle;
        bind_text(h, 1, uuid(serial++));
        bind_text(h, 2, product.asin);
        bind_text(h, 3, "design-" + std::to_string(product.design));
        sqlite3_bind_text(h, 4, kMarketplaces[product.marketplace], -1, SQLITE_STATIC);
        sqlite3_bind_text(h, 5, product.product_type, -1, SQLITE_STATIC);
        bind_text(h, 6, product.title);
        sqlite3_bind_double(h, 7, 17.99 + static_cast<double>(product.design % 8));
        // The new price runs from 15.99 to 24.99.
        sqlite3_bind_double(h, 8, 15.99 + static_cast<double>(random() % 10));
        sqlite3_bind_text(h, 9, pending ? "pending" : failed ? "failed" : "completed", -1, SQLITE_STATIC);
        bind_text(h, 10, created);
        // Pending rows have no update time, and finished rows are updated at their creation time.
        if (pending) {
          sqlite3_bind_null(h, 11);
        } else {
          bind_text(h, 11, created);
        }
        if (failed) {
          sqlite3_bind_text(h, 12, "Listing not found", -1, SQLITE_STATIC);
        } else {
          sqlite3_bind_null(h, 12);
        }
        if (Status s = step(price); !s) return s;
      }
    }
    const std::vector<std::size_t> deletion_counts = per_day(shape.deletions);
    written = 0;
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t n = 0; n < deletion_counts[d]; ++n, ++written) {
        // Uses the same rule as the price queue: the newest `pending_deletions` rows stay pending
        // with no completion time.
        const bool pending = written + shape.pending_deletions >= shape.deletions;
        // Deletions name random designs, and may repeat one.
        const unsigned design = static_cast<unsigned>(random() % shape.designs);
        const std::string created = time_on(days[d]);
        sqlite3_stmt* h = deletion.handle;
        bind_text(h, 1, uuid(serial++));
        bind_text(h, 2, "Design " + std::to_string(design));
        bind_text(h, 3, "design-" + std::to_string(design));
        sqlite3_bind_text(h, 4, pending ? "pending" : "completed", -1, SQLITE_STATIC);
        bind_text(h, 5, created);
        if (pending) {
          sqlite3_bind_null(h, 6);
        } else {
          bind_text(h, 6, created);
        }
        if (Status s = step(deletion); !s) return s;
      }
    }
    return ok_status();
  }

  // The optimizer's rules, their proposals (every other one pending) and
  // their log.
  Status write_optimizer() {
    Prepared rule, proposal, log;
    if (Status s = prepare(rule,
                           "INSERT INTO AutomationRule(id, name, isEnabled, conditionsJson, actionType, actionValue,"
                           " lastRunAt, createdAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        !s) {
      return s;
    }
    if (Status s = prepare(proposal,
                           "INSERT INTO RuleProposal(id, ruleId, campaignId, campaignName, proposedAction, reason,"
                           " metricsJson, status, createdAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        !s) {
      return s;
    }
    if (Status s = prepare(log,
                           "INSERT INTO AutomationLog(id, ruleName, campaignId, campaignName, actionType,"
                           " previousValue, newValue, reason, createdAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        !s) {
      return s;
    }
    constexpr std::array<const char*, 3> kActions = {"DECREASE_BID", "INCREASE_BID", "PAUSE_CAMPAIGN"};
    for (std::size_t i = 0; i < kRules; ++i) {
      bind_text(rule.handle, 1, "rule-" + std::to_string(i));
      bind_text(rule.handle, 2, "Rule " + std::to_string(i));
      // Every fifth rule, starting with rule 0, is disabled.
      sqlite3_bind_int(rule.handle, 3, i % 5 == 0 ? 0 : 1);
      // Appending `30 + i` after `0.` gives ACoS thresholds from 0.30 for rule 0 to 0.49 for rule
      // 19.
      bind_text(rule.handle, 4,
                R"([{"metric":"acos","operator":">","value":0.)" + std::to_string(30 + i) +
                    R"(},{"metric":"clicks","operator":">=","value":10}])");
      sqlite3_bind_text(rule.handle, 5, kActions[i % kActions.size()], -1, SQLITE_STATIC);
      sqlite3_bind_text(rule.handle, 6, "0.1", -1, SQLITE_STATIC);
      // Rules were created on the first day and last ran on the final day.
      bind_text(rule.handle, 7, days.back() + "T05:30:00Z");
      bind_text(rule.handle, 8, days.front() + "T12:00:00Z");
      if (Status s = step(rule); !s) return s;
    }
    std::uint64_t serial = 0;
    // Splits one draw into a profile (`r % 3`) and a campaign number (`(r / 3) % campaigns`),
    // matching the ids `write_ads` created. The name carries the same number.
    auto campaign_of = [&](std::uint64_t r) {
      return std::pair{campaign_id(r % kProfiles.size(), (r / 3) % shape.campaigns),
                       "Campaign " + std::to_string((r / 3) % shape.campaigns)};
    };
    const std::vector<std::size_t> proposal_counts = per_day(shape.proposals);
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t n = 0; n < proposal_counts[d]; ++n) {
        const std::uint64_t r = random();
        const auto [campaign, name] = campaign_of(r);
        sqlite3_stmt* h = proposal.handle;
        bind_text(h, 1, uuid(serial++));
        bind_text(h, 2, "rule-" + std::to_string(r % kRules));
        bind_text(h, 3, campaign);
        bind_text(h, 4, name);
        sqlite3_bind_text(h, 5, kActions[r % kActions.size()], -1, SQLITE_STATIC);
        // The reason and the metrics JSON use the same `r`, so the quoted ACoS, from 30% to 89%,
        // and the click count agree between them.
        bind_text(h, 6, "ACoS " + std::to_string(30 + r % 60) + "% over the target of 30% with " +
                            std::to_string(10 + r % 90) + " clicks in 14 days");
        bind_text(h, 7, R"({"acos":0.)" + std::to_string(30 + r % 60) + R"(,"clicks":)" +
                            std::to_string(10 + r % 90) + R"(,"impressions":)" + std::to_string(1000 + r % 9000) +
                            R"(,"orders":)" + std::to_string(r % 5) + R"(,"spend":)" +
                            std::to_string(5 + r % 40) + ".25}");
        // Even positions within a day are pending. Of the others, about a third are rejected and
        // the rest applied.
        sqlite3_bind_text(h, 8, n % 2 == 0 ? "PENDING" : r % 3 == 0 ? "REJECTED" : "APPLIED", -1, SQLITE_STATIC);
        bind_text(h, 9, time_on(days[d]));
        if (Status s = step(proposal); !s) return s;
      }
    }
    const std::vector<std::size_t> log_counts = per_day(shape.logs);
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t n = 0; n < log_counts[d]; ++n) {
        const std::uint64_t r = random();
        const auto [campaign, name] = campaign_of(r);
        sqlite3_stmt* h = log.handle;
        bind_text(h, 1, uuid(serial++));
        bind_text(h, 2, "Rule " + std::to_string(r % kRules));
        bind_text(h, 3, campaign);
        bind_text(h, 4, name);
        sqlite3_bind_text(h, 5, kActions[r % kActions.size()], -1, SQLITE_STATIC);
        // Both values come from `r % 50`, so the new value is always exactly 0.10 below the
        // previous one, for example 0.65 down to 0.55.
        bind_text(h, 6, "0." + std::to_string(40 + r % 50));
        bind_text(h, 7, "0." + std::to_string(30 + r % 50));
        bind_text(h, 8, "ACoS above the target for 14 days");
        bind_text(h, 9, time_on(days[d]));
        if (Status s = step(log); !s) return s;
      }
    }
    return ok_status();
  }

  Status write_reviews() {
    Prepared review;
    if (Status s = prepare(review,
                           "INSERT INTO ProductReview(id, asin, marketplace, designName, designId, productType,"
                           " headline, comment, author, reviewDate, rating, verifiedPurchase, imageUrl, bsr,"
                           " lastSold, reviewUrl, reviewImages, createdAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
                           " ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
        !s) {
      return s;
    }
    const std::vector<std::size_t> counts = per_day(shape.reviews);
    std::uint64_t serial = 0;
    for (std::size_t d = 0; d < kDays; ++d) {
      for (std::size_t n = 0; n < counts[d]; ++n) {
        // Reviews go to listings by how well they sell, so the best sellers get most of them.
        const Product& product = products[seller()];
        const std::uint64_t r = random();
        sqlite3_stmt* h = review.handle;
        bind_text(h, 1, uuid(serial++));
        bind_text(h, 2, product.asin);
        sqlite3_bind_text(h, 3, kMarketplaces[product.marketplace], -1, SQLITE_STATIC);
        bind_text(h, 4, "Design " + std::to_string(product.design));
        bind_text(h, 5, "design-" + std::to_string(product.design));
        sqlite3_bind_text(h, 6, product.product_type, -1, SQLITE_STATIC);
        // The headline, comment and rating share `r`. Every "Runs small" row has `r % 5 == 0` and
        // so always rates 1.
        bind_text(h, 7, r % 5 == 0 ? "Runs small" : "Love this shirt");
        bind_text(h, 8, r % 5 == 0 ? "The print is great but order a size up, it runs small after washing."
                                   : "Great print, soft fabric, my son wears it every week. Would buy again.");
        bind_text(h, 9, "Customer " + std::to_string(r % 10000));
        bind_text(h, 10, days[d]);
        sqlite3_bind_double(h, 11, 1.0 + static_cast<double>(r % 5));
        // About one review in ten is not a verified purchase.
        sqlite3_bind_int(h, 12, r % 10 == 0 ? 0 : 1);
        bind_text(h, 13, "https://images.example/" + product.asin + ".png");
        sqlite3_bind_int64(h, 14, static_cast<std::int64_t>(1000 + r % 2'000'000));
        bind_text(h, 15, days[d]);
        // `serial` was already incremented for the id, so the first review's URL ends in `/1`
        // while its id's last group is 0.
        bind_text(h, 16, "https://reviews.example/" + product.asin + "/" + std::to_string(serial));
        // About one review in four has a review image.
        bind_text(h, 17, r % 4 == 0 ? R"(["https://images.example/review-)" + std::to_string(serial) + R"(.jpg"])"
                                    : std::string("[]"));
        bind_text(h, 18, time_on(days[d]));
        if (Status s = step(review); !s) return s;
      }
    }
    return ok_status();
  }

  // The sync log, the audit trail, the royalty settings and history.
  Status write_records() {
    Prepared job, error, audit, history;
    if (Status s = prepare(job,
                           "INSERT INTO SyncJob(id, profileId, resource, status, startedAt, completedAt, createdAt,"
                           " recordsFetched, errorCount, nextAttemptAt) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?5, ?6, ?7,"
                           " ?5)");
        !s) {
      return s;
    }
    if (Status s = prepare(error,
                           "INSERT INTO SyncError(id, jobId, category, message, createdAt) VALUES (?1, ?2,"
                           " 'rate_limit', 'Too many requests; retried later', ?3)");
        !s) {
      return s;
    }
    if (Status s = prepare(audit, "INSERT INTO Audit(id, action, createdAt) VALUES (?1, ?2, ?3)"); !s) return s;
    if (Status s = prepare(history,
                           "INSERT INTO RoyaltyGroupIntelligenceHistory(recordedAt, source, summary)"
                           " VALUES (?1, 'scheduled', ?2)");
        !s) {
      return s;
    }
    std::uint64_t serial = 0;
    std::vector<std::string> job_ids;
    // Jobs are spread evenly over the history. For example, at scale 1, job 500 of 1,000 falls on
    // day 547.
    for (std::size_t i = 0; i < shape.sync_jobs; ++i) {
      const std::uint64_t r = random();
      job_ids.push_back(uuid(serial++));
      bind_text(job.handle, 1, job_ids.back());
      sqlite3_bind_text(job.handle, 2, kProfiles[r % kProfiles.size()], -1, SQLITE_STATIC);
      sqlite3_bind_text(job.handle, 3, r % 2 ? "campaign" : "keyword", -1, SQLITE_STATIC);
      // The failed status and the error count share the same `r % 20` test, so failed jobs, about
      // one in twenty, always count one error.
      sqlite3_bind_text(job.handle, 4, r % 20 == 0 ? "failed" : "completed", -1, SQLITE_STATIC);
      bind_text(job.handle, 5, time_on(days[i * kDays / shape.sync_jobs]));
      sqlite3_bind_int64(job.handle, 6, static_cast<std::int64_t>(r % 5000));
      sqlite3_bind_int64(job.handle, 7, r % 20 == 0 ? 1 : 0);
      if (Status s = step(job); !s) return s;
    }
    for (std::size_t i = 0; i < shape.sync_errors; ++i) {
      bind_text(error.handle, 1, uuid(serial++));
      // `sync_jobs` is at least 1 by `scaled`, so there is always a job to attach an error to.
      bind_text(error.handle, 2, job_ids[random() % job_ids.size()]);
      bind_text(error.handle, 3, time_on(days[i * kDays / shape.sync_errors]));
      if (Status s = step(error); !s) return s;
    }
    for (std::size_t i = 0; i < shape.audits; ++i) {
      bind_text(audit.handle, 1, uuid(serial++));
      // Every third audit row, starting with the first, is an undo, and the rest are CSV imports.
      bind_text(audit.handle, 2, i % 3 == 0 ? "import.undo" : "import.csv");
      bind_text(audit.handle, 3, time_on(days[i * kDays / shape.audits]));
      if (Status s = step(audit); !s) return s;
    }
    // One scheduled history row per day at 23:00, with a tier from 1 to 3.
    for (const std::string& day : days) {
      bind_text(history.handle, 1, day + "T23:00:00Z");
      bind_text(history.handle, 2,
                R"({"currentGroup":"Tier )" + std::to_string(1 + random() % 3) + R"(","units":)" +
                    std::to_string(random() % 20000) + "}");
      if (Status s = step(history); !s) return s;
    }
    // The settings text is placed between single quotes in the SQL, so it must contain no single
    // quote.
    return fixture::exec(db, std::string("INSERT INTO RoyaltyGroupSettings(id, settings, updatedAt) VALUES (1, '") +
                                 kThreeTierRoyaltySettings + "', '" + days.back() + "T00:00:00Z')");
  }
};

}  // namespace

// Fills the database at `db_path` and returns the row counts of the schema tables that received
// rows.
Result<TableCounts> write_large_seller_fixture(const std::filesystem::path& db_path,
                                               const LargeSellerOptions& options) {
  // Scale must lie in (0, 100]. Writing the test as `!(scale > 0)` also rejects NaN.
  if (!(options.scale > 0) || options.scale > 100) return Error{"invalid fixture scale"};
  Writer writer(options.scale, options.long_watch);
  writer.days = fixture::days_ending(options.last_day, kDays);
  // An empty list is how `days_ending` signals that the last day could not be used.
  if (writer.days.empty()) return Error{"invalid fixture last day"};
  if (Status s = fixture::open_for_filling(writer.db, db_path); !s) return std::move(s).take_error();
  // Must precede every part, since each one reads the listings or the sales ranking.
  writer.make_products();
  std::vector<std::vector<std::string>> rank_fact_ids;
  // `write_facts` must stay before `write_watched`, which reads the rank ids it collects. The
  // first failing part returns at once, so nothing is committed.
  const std::function<Status()> parts[] = {
      [&] { return writer.write_catalog(); },      [&] { return writer.write_sales(); },
      [&] { return writer.write_facts(rank_fact_ids); }, [&] { return writer.write_watched(rank_fact_ids); },
      [&] { return writer.write_ads(); },          [&] { return writer.write_outside_ads(); },
      [&] { return writer.write_queues(); },       [&] { return writer.write_optimizer(); },
      [&] { return writer.write_reviews(); },      [&] { return writer.write_records(); },
  };
  for (const std::function<Status()>& part : parts) {
    if (Status s = part(); !s) return std::move(s).take_error();
  }
  if (Status s = fixture::commit_and_finish(writer.db); !s) return std::move(s).take_error();

  TableCounts counts;
  // Counts rows after the commit. A table whose count step fails gets -1 and, like an empty table,
  // is left out of the result.
  for (const char* table : server::db::kSchemaTables) {
    sqlite3_stmt* count = nullptr;
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    if (sqlite3_prepare_v2(writer.db.handle, sql.c_str(), -1, &count, nullptr) != SQLITE_OK) {
      return std::move(writer.db.fail()).take_error();
    }
    const std::int64_t rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    if (rows > 0) counts.emplace_back(table, rows);
  }
  return counts;
}

}  // namespace quorvex::bench
