#pragma once
// Imported royalty facts for the royalty benchmarks: 90 days of 2024 over
// 2,000 products, in the mix a seller's imports give (sales and royalty rows,
// campaign and search-term rows, some returns, a few other marketplaces and
// a few undone facts). The same seed always gives the same facts.

#include <array>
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

// One fact of product "B0" + eight digits of `product` on `day`
// ("%Y-%m-%d"), not undone and with no recordedAt yet. `kind` 0-3 gives a
// sales row (its source and group drawn), 4-5 a royalties row written as a
// report's texts, 6-7 a campaign row, 8 a search-term row, 9 a return; its
// figures come from the five draws.
RoyaltyFactRow royalty_fact(unsigned kind, const char* marketplace, const char* day, unsigned product,
                            const std::array<unsigned, 5>& draws);

// The statement the royalty-group route reads the facts with, for the
// sqlite3 shell to run as the benchmarks' anchor.
inline constexpr const char* kRoyaltyFactsSql =
    "SELECT f.importType, f.payload, f.provenance, f.recordedAt, "
    "CASE WHEN u.factId IS NULL THEN 0 ELSE 1 END AS undone "
    "FROM ImportFact f LEFT JOIN ImportUndo u ON u.factId = f.id "
    "WHERE f.importType IN ('sales', 'royalties', 'returns', 'adsCampaigns', 'adsSearchTerms', "
    "'products', 'listings')";

// Royalty settings with a ladder of three groups over a period long enough
// to hold every fact, so that the report reads them all.
inline constexpr const char* kThreeTierRoyaltySettings =
    R"({"qualifyingPeriodDays":1500,"includeUnknownInNonOrganic":false,"rules":[)"
    R"({"name":"Tier 1","minimumTotalUnits":100},)"
    R"({"name":"Tier 2","minimumTotalUnits":1000,"minimumNonOrganicShare":0.3},)"
    R"({"name":"Tier 3","minimumTotalUnits":10000,"minimumNonOrganicUnits":3000}]})";

// The facts as the core's JSON array of FactInput records (`undone` written
// only when true).
std::string royalty_facts_json(const std::vector<RoyaltyFactRow>& facts);

}  // namespace quorvex::bench
