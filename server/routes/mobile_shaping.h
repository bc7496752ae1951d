#pragma once
// The two pure shaping steps of the mobile sales dashboard: the phone's
// marketplace rows (seven fixed marketplaces with the day's units) and its
// sold-item entries (each recent sold item with the phone's fixed
// placeholders). Neither touches the database or any shared state; both are
// safe to call from any thread and cannot fail.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvex::server::routes {

// One row of the dashboard's fixed marketplace table.
struct MarketplaceRow {
  std::string_view code;
  std::string_view name;
  std::string_view flag;  // the country's two regional-indicator symbols
  std::string_view currency;
};

// The seven marketplaces the phone knows, in the order it lists them.
inline constexpr std::array<MarketplaceRow, 7> kMobileMarketplaces = {{
    {"US", "USA", "\U0001F1FA\U0001F1F8", "USD"},
    {"UK", "United Kingdom", "\U0001F1EC\U0001F1E7", "GBP"},
    {"DE", "Germany", "\U0001F1E9\U0001F1EA", "EUR"},
    {"FR", "France", "\U0001F1EB\U0001F1F7", "EUR"},
    {"IT", "Italy", "\U0001F1EE\U0001F1F9", "EUR"},
    {"ES", "Spain", "\U0001F1EA\U0001F1F8", "EUR"},
    {"JP", "Japan", "\U0001F1EF\U0001F1F5", "JPY"},
}};

// The day's net units per trimmed, upper-cased marketplace code.
using UnitsByMarketplace = std::map<std::string, std::int64_t, std::less<>>;

// The phone's entry for `row`: its four texts and `units`, the map's value
// for its code. The UK row also takes the units stored under "GB" when the
// map has no "UK"; a code the map lacks gives 0. Codes of the map outside the
// table are simply never asked for.
nlohmann::json marketplace_entry(const MarketplaceRow& row, const UnitsByMarketplace& units);

// The phone's sold-item entry for one recent sold item. Reads the item's
// `asin`, `title`, `productType`, `imageUrl` (strings, else ""), `marketplace`
// (a string, else "US"), `units` (an integer within 64-bit signed range, else
// 0) and `royalty` (any number, else 0.0), and adds the fixed `adSpend` 0.0,
// `cancelled` 0, `currency` "USD", `price` 19.99 and `returned` 0. An item
// that is not an object gives the defaults.
nlohmann::json items_sold_entry(const nlohmann::json& item);

}  // namespace quorvex::server::routes
