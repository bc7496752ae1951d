#pragma once
// Sales aggregation: how concentrated sales are across designs (Pareto tiers)
// and which products are returned unusually often (return spikes).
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

}  // namespace quorvex::core
