#pragma once
// Imported royalty facts for the royalty benchmarks: 90 days of 2024 over
// 2,000 products, in the mix a seller's imports give (sales and royalty rows,
// campaign and search-term rows, some returns, a few other marketplaces and
// a few undone facts). The same seed always gives the same facts.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::bench {

// One fact as the ImportFact table stores it.
struct RoyaltyFactRow {
  std::string import_type;
  std::string payload;  // JSON text
  std::optional<std::string> provenance;
  std::string recorded_at;
  bool undone = false;
};

std::vector<RoyaltyFactRow> make_royalty_facts(std::size_t count);

// The facts as the core's JSON array of FactInput records (`undone` written
// only when true).
std::string royalty_facts_json(const std::vector<RoyaltyFactRow>& facts);

}  // namespace quorvex::bench
