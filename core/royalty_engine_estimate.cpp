// The unit-royalty estimate.

#include <algorithm>
#include <array>
#include <cmath>

#include "common/unicode.h"
#include "core/math.h"
#include "core/royalty_engine.h"

namespace quorvex::core {
namespace {

struct BaseCost {
  std::string_view product_type;
  double cost;
};

// Product types are matched exactly after trimming white space, case included. Any other type
// costs kDefaultBaseCost.
constexpr std::array<BaseCost, 13> kBaseCosts{{
    {"Premium T-Shirt", 14.80},
    {"V-Neck T-Shirt", 15.05},
    {"Tank Top", 15.05},
    {"Long Sleeve T-Shirt", 17.70},
    {"Raglan", 18.81},
    {"Standard Sweatshirt", 24.92},
    {"Pullover Hoodie", 25.08},
    {"Zip Hoodie", 25.08},
    {"PopSockets", 11.72},
    {"Phone Case", 13.80},
    {"Tote Bag", 14.50},
    {"Throw Pillow", 14.50},
    {"Tumbler", 21.75},
}};
constexpr double kDefaultBaseCost = 13.38;

// Checks run in this order on the lower-cased tier, so a tier naming both "premium" and "standard"
// gets 0.78. A tier naming none gets 0.74.
double tier_factor(std::string_view tier) {
  const std::string lowered = to_lower(tier);
  if (lowered.find("premium") != std::string::npos) return 0.78;
  if (lowered.find("creator") != std::string::npos) return 0.68;
  if (lowered.find("standard") != std::string::npos) return 0.68;
  return 0.74;
}

double base_cost(std::string_view product_type) {
  const std::string_view trimmed = trim_white_space(product_type);
  for (const BaseCost& entry : kBaseCosts) {
    if (entry.product_type == trimmed) return entry.cost;
  }
  return kDefaultBaseCost;
}

}  // namespace

double estimate_unit_royalty_fast(std::string_view product_type, double price,
                                  std::string_view tier,
                                  std::optional<double> royalty_rate) {
  // A NaN rate is not greater than 0, so it takes the tier path.
  if (royalty_rate && *royalty_rate > 0) return round_currency(price * *royalty_rate);
  // For example, "Premium T-Shirt" at 24.99 on a "Standard" tier gives 0.68 × (24.99 − 14.80) =
  // 6.9292 before round_currency. A price below the base cost gives a negative estimate, which is
  // returned as 0.
  const double estimate = round_currency(tier_factor(tier) * (price - base_cost(product_type)));
  return estimate > 0 ? estimate : 0.0;
}

}  // namespace quorvex::core
