#pragma once
// Sales aggregation helpers: product-type and niche cleaning of catalog and
// sales rows.
//
// Pure functions; safe to call from any thread; none fails.

#include <optional>
#include <string>
#include <string_view>

namespace quorvex::core {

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
