#pragma once
// Sales aggregation: how concentrated sales are across designs (Pareto tiers),
// which products are returned unusually often (return spikes), and the
// cleaning of product types and niches of catalog and sales rows.
//
// Pure functions; safe to call from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvex::core {

// ---------------------------------------------------------------------------
// Pareto tiers and return spikes

// One design's sales. `designId` is read but not used by the computation.
struct DesignUnitItem {
  std::optional<std::string> designId;
  double units = 0.0;
};

// One product's sales and returns, members in the order of the JSON record.
// `returnRate` is taken as given, never recomputed; a `confidenceLowerBound`
// of 0 asks for the Wilson lower bound of returns over sales.
struct ReturnProductItem {
  std::string asin;
  std::string marketplace;
  std::optional<std::string> design;
  std::optional<std::string> niche;
  std::optional<std::string> productType;
  std::optional<double> price;
  double unitsSold = 0.0;
  double unitsReturned = 0.0;
  double returnRate = 0.0;
  double confidenceLowerBound = 0.0;
  std::optional<bool> returnsAfterAds;
  std::optional<double> adSpend;

  friend bool operator==(const ReturnProductItem&, const ReturnProductItem&) = default;
};

// A group of designs: how many, their summed units and that sum's fraction
// of all units (0 when the total is not positive; not rounded).
struct ParetoTier {
  std::uint64_t designs = 0;
  double units = 0.0;
  double salesShare = 0.0;

  friend bool operator==(const ParetoTier&, const ParetoTier&) = default;
};

// The best 1, 5, 10 and 20 per cent of designs by units, under the keys
// "top1", "top5", "top10" and "top20", and the weakest 60 per cent.
struct ParetoResult {
  std::map<std::string, ParetoTier> top;
  ParetoTier bottom60;
};

// Ranks designs by units (largest first; equal units keep their input order)
// and sums each tier: the top p per cent holds ceil(n * p / 100) designs, the
// bottom tier ceil(n * 0.6) designs from the end, so small lists overlap.
// Sums run in ranked order from -0.0, so an empty list gives units of -0.0.
ParetoResult compute_pareto_tiers(std::span<const DesignUnitItem> designs);

// The products returned unusually often: after filling in a zero
// `confidenceLowerBound` (when `unitsSold` > 0) with the Wilson lower bound
// of `unitsReturned` over `unitsSold`, those with at least 20 sold, at least 3
// returned and a bound strictly above `baseline_return_rate` + 0.05, ordered
// by `returnRate`, highest first (stable). Each keeps every other field.
std::vector<ReturnProductItem> find_return_spikes(std::vector<ReturnProductItem> products,
                                                  double baseline_return_rate);

// Reads `designs_json` (a JSON array of DesignUnitItem records, as objects or
// as arrays of their values in declared order) and `returns_json` (the same
// for ReturnProductItem), and returns compact JSON text
// {"pareto":{"top":{...},"bottom60":{...}},"returnAlerts":[...]}.
// Fails with "Invalid designs JSON: " or "Invalid return products JSON: "
// followed by the JSON reader's description (ending " at line L column C");
// the returns text is not read when the designs text fails.
CoreResult<std::string> compute_pareto_and_return_spikes_json(std::string_view designs_json,
                                                              std::string_view returns_json,
                                                              double baseline_return_rate);

// ---------------------------------------------------------------------------
// Product-type and niche cleaning

// The product type of a row: the stated type, trimmed, unless it is empty or
// exactly "Unknown", "HOUSE_BRAND" or "unclassified"; otherwise the type of
// the first keyword rule the lower-cased title hits ("hoodie"/"pullover",
// "sweatshirt", "long sleeve", "tank", "raglan", "popsockets"/"grip", "tote",
// "pillow", "case"), else "Standard t-shirt". Never empty.
std::string clean_product_type(std::optional<std::string_view> product_type,
                               std::optional<std::string_view> title);

// A short niche label. The first source that yields one wins: the stated
// niche (trimmed, unless empty, "unknown" or "unclassified" in any case); the
// alternative niche (trimmed, when longer than 2 bytes); the brand without
// generic apparel words (when longer than 2 bytes); the first two meaningful
// words of the title (at least 3 bytes, no stop words); else "General".
// Note the argument order: the alternative niche is consulted before the brand.
std::string extract_clean_niche(std::optional<std::string_view> niche,
                                std::optional<std::string_view> brand,
                                std::optional<std::string_view> alternative_niche,
                                std::optional<std::string_view> title);

}  // namespace quorvex::core
