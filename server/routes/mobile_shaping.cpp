#include "server/routes/mobile_shaping.h"

#include <limits>

namespace quorvex::server::routes {

namespace {

// The member `key` of `item` when it is a JSON string, else `fallback`.
std::string string_member(const nlohmann::json& item, const char* key, std::string_view fallback) {
  if (item.is_object()) {
    auto found = item.find(key);
    if (found != item.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

std::int64_t signed_integer_member(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return 0;
  auto found = item.find(key);
  if (found == item.end()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

double number_member(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return 0.0;
  auto found = item.find(key);
  if (found == item.end() || !found->is_number()) return 0.0;
  return found->get<double>();
}

}  // namespace

nlohmann::json marketplace_entry(const MarketplaceRow& row, const UnitsByMarketplace& units) {
  std::int64_t count = 0;
  if (auto found = units.find(row.code); found != units.end()) {
    count = found->second;
  } else if (row.code == "UK") {
    if (auto gb = units.find(std::string_view("GB")); gb != units.end()) count = gb->second;
  }
  return nlohmann::json{{"code", row.code},
                        {"currency", row.currency},
                        {"flag", row.flag},
                        {"name", row.name},
                        {"units", count}};
}

nlohmann::json items_sold_entry(const nlohmann::json& item) {
  return nlohmann::json{{"adSpend", 0.0},
                        {"asin", string_member(item, "asin", "")},
                        {"cancelled", 0},
                        {"currency", "USD"},
                        {"imageUrl", string_member(item, "imageUrl", "")},
                        {"marketplace", string_member(item, "marketplace", "US")},
                        {"price", 19.99},
                        {"productType", string_member(item, "productType", "")},
                        {"returned", 0},
                        {"royalties", number_member(item, "royalty")},
                        {"title", string_member(item, "title", "")},
                        {"unitsSold", signed_integer_member(item, "units")}};
}

}  // namespace quorvex::server::routes
