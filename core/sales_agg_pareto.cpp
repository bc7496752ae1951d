/*
 * Ranks designs by units into top 1, 5, 10 and 20 percent tiers plus a bottom 60 percent tier,
 * each with its share of all units, and separately picks products whose returns stand out.
 * compute_pareto_and_return_spikes_json parses both JSON inputs, runs the tier and spike
 * computations in turn, and writes one JSON object holding the pareto tiers and the return alerts.
 * Tiers are taken from a stable sort of pointers into the caller's designs, so designs with equal
 * units keep their input order. Return alerts first fill a zero confidence bound with a Wilson
 * lower bound, then filter, then sort by return rate.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "core/math.h"
#include "core/sales_agg.h"

namespace quorvex::core {

// The JSON forms of the input records: objects by key, or arrays of all
// values in declared order. Kept out of the header so that its users need not
// include the reader.
constexpr auto describe_json(JsonTag<DesignUnitItem>) {
  return json_record("DesignUnitItem", json_field("designId", &DesignUnitItem::designId),
                     json_field("units", &DesignUnitItem::units));
}

constexpr auto describe_json(JsonTag<ReturnProductItem>) {
  using P = ReturnProductItem;
  return json_record("ReturnProductItem", json_field("asin", &P::asin), json_field("marketplace", &P::marketplace),
                     json_field("design", &P::design), json_field("niche", &P::niche),
                     json_field("productType", &P::productType), json_field("price", &P::price),
                     json_field("unitsSold", &P::unitsSold), json_field("unitsReturned", &P::unitsReturned),
                     json_field("returnRate", &P::returnRate),
                     json_field("confidenceLowerBound", &P::confidenceLowerBound),
                     json_field("returnsAfterAds", &P::returnsAfterAds), json_field("adSpend", &P::adSpend));
}

namespace {

// The ranking order: largest first, a NaN (not possible from JSON) last, so
// that the order stays a strict weak one whatever the caller passes.
bool larger_first(double a, double b) {
  // When exactly one value is NaN, the other sorts first; two NaNs compare as equivalent.
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return a > b;
}

// Sums in the given order starting from negative zero, so that an empty range
// gives -0.0.
double sum_units(std::span<const DesignUnitItem* const> designs) {
  double total = -0.0;
  for (const DesignUnitItem* design : designs) total += design->units;
  return total;
}

ParetoTier make_tier(std::span<const DesignUnitItem* const> designs, double total) {
  ParetoTier tier;
  tier.designs = designs.size();
  tier.units = sum_units(designs);
  // A total of zero or less, as from an empty list, gives share 0 rather than a division.
  tier.salesShare = total > 0.0 ? tier.units / total : 0.0;
  return tier;
}

void write_tier(JsonWriter& w, const ParetoTier& tier) {
  w.begin_object();
  w.key("designs");
  w.unsigned_integer(tier.designs);
  w.key("units");
  w.number(tier.units);
  w.key("salesShare");
  w.number(tier.salesShare);
  w.end_object();
}

void write_return_product(JsonWriter& w, const ReturnProductItem& p) {
  w.begin_object();
  w.key("asin");
  w.string(p.asin);
  w.key("marketplace");
  w.string(p.marketplace);
  w.key("design");
  w.string_or_null(p.design);
  w.key("niche");
  w.string_or_null(p.niche);
  w.key("productType");
  w.string_or_null(p.productType);
  w.key("price");
  w.number_or_null(p.price);
  w.key("unitsSold");
  w.number(p.unitsSold);
  w.key("unitsReturned");
  w.number(p.unitsReturned);
  w.key("returnRate");
  w.number(p.returnRate);
  w.key("confidenceLowerBound");
  w.number(p.confidenceLowerBound);
  w.key("returnsAfterAds");
  w.boolean_or_null(p.returnsAfterAds);
  w.key("adSpend");
  w.number_or_null(p.adSpend);
  w.end_object();
}

std::string write_answer(const ParetoResult& pareto, const std::vector<ReturnProductItem>& alerts) {
  JsonWriter w;
  w.begin_object();
  w.key("pareto");
  w.begin_object();
  w.key("top");
  w.begin_object();
  for (const auto& [name, tier] : pareto.top) {  // std::map: byte-wise key order
    w.key(name);
    write_tier(w, tier);
  }
  w.end_object();
  w.key("bottom60");
  write_tier(w, pareto.bottom60);
  w.end_object();
  w.key("returnAlerts");
  w.begin_array();
  for (const ReturnProductItem& alert : alerts) write_return_product(w, alert);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

ParetoResult compute_pareto_tiers(std::span<const DesignUnitItem> designs) {
  // The ranking points into `designs`, which must stay alive until the tiers are built; tiers keep
  // only counts and sums.
  std::vector<const DesignUnitItem*> ranked(designs.size());
  std::transform(designs.begin(), designs.end(), ranked.begin(), [](const DesignUnitItem& d) { return &d; });
  std::stable_sort(ranked.begin(), ranked.end(), [](const DesignUnitItem* a, const DesignUnitItem* b) {
    return larger_first(a->units, b->units);
  });

  const std::size_t n = ranked.size();
  const std::span<const DesignUnitItem* const> all(ranked);
  const double total = sum_units(all);
  ParetoResult result;
  for (const std::size_t percent : std::array<std::size_t, 4>{1, 5, 10, 20}) {
    // Rounds up: with n = 150 and 1 percent, (150 + 99) / 100 = 2 designs, so any non-empty list
    // puts at least one design in every top tier; min caps the count at n.
    const std::size_t count = std::min(n, (n * percent + 99) / 100);
    result.top["top" + std::to_string(percent)] = make_tier(all.first(count), total);
  }
  // Ceiling of 3n/5 taken from the low end, e.g. n = 7 gives 25 / 5 = 5 designs; for small n this
  // overlaps the top tiers, and n = 1 counts the single design everywhere.
  const std::size_t bottom_count = std::min(n, (3 * n + 4) / 5);
  result.bottom60 = make_tier(all.last(bottom_count), total);
  return result;
}

std::vector<ReturnProductItem> find_return_spikes(std::vector<ReturnProductItem> products,
                                                  double baseline_return_rate) {
  // Example: a baseline of 0.08 gives a threshold of 0.13 on the lower bound.
  const double threshold = baseline_return_rate + 0.05;
  std::vector<ReturnProductItem> alerts;
  for (ReturnProductItem& product : products) {
    // A bound of exactly zero counts as not supplied; products with no sales keep it and cannot
    // pass the threshold.
    if (product.confidenceLowerBound == 0.0 && product.unitsSold > 0.0) {
      product.confidenceLowerBound = wilson_lower_bound(product.unitsReturned, product.unitsSold);
    }
    // Selection uses the strict lower bound against the threshold, while the order below uses
    // returnRate.
    if (product.unitsSold >= 20.0 && product.unitsReturned >= 3.0 && product.confidenceLowerBound > threshold) {
      // `products` is this function's own copy, so moving entries out leaves the caller's data
      // untouched.
      alerts.push_back(std::move(product));
    }
  }
  std::stable_sort(alerts.begin(), alerts.end(), [](const ReturnProductItem& a, const ReturnProductItem& b) {
    return larger_first(a.returnRate, b.returnRate);
  });
  return alerts;
}

CoreResult<std::string> compute_pareto_and_return_spikes_json(std::string_view designs_json,
                                                              std::string_view returns_json,
                                                              double baseline_return_rate) {
  const auto designs = read_json<std::vector<DesignUnitItem>>(designs_json);
  // Bad designs JSON fails the whole call before the return products are parsed.
  if (!designs.ok()) return generic_failure("Invalid designs JSON: " + designs.error().text());
  const ParetoResult pareto = compute_pareto_tiers(designs.value());
  auto products = read_json<std::vector<ReturnProductItem>>(returns_json);
  if (!products.ok()) return generic_failure("Invalid return products JSON: " + products.error().text());
  return write_answer(pareto, find_return_spikes(std::move(products.value()), baseline_return_rate));
}

}  // namespace quorvex::core
