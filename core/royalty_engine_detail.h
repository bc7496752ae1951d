#pragma once
// Inside the royalty engine: the prepared form of facts that the aggregation
// and the report share. Not for use outside core/royalty_engine_*.cpp.
//
// A report reads each fact's payload once (its date, its date|PRODUCT key,
// its units, source, royalty and group) into a prepared fact, which is
// folded at once into two aggregations, one over all dates and one over the
// period, and then dropped: what a report holds grows with the dates and
// products, not with the facts. Dates and keys are interned into dense ids
// so that the aggregation indexes arrays instead of hashing texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/json_reader.h"
#include "core/royalty_engine.h"

namespace quorvex::core::royalty_detail {

enum class SourceClass : std::uint8_t { ads, organic, external, unknown };
inline constexpr std::size_t kSourceClassCount = 4;

std::string_view source_class_name(SourceClass source_class);

enum class FactKind : std::uint8_t {
  sale_or_royalty,   // "sales", "royalties"
  ads_campaigns,     // "adsCampaigns"
  ads_search_terms,  // "adsSearchTerms"
  other_ads,         // any other type beginning with "ads"
  other,             // everything else ("returns" among them)
};

FactKind fact_kind(std::string_view import_type);

// Texts named by dense ids 0, 1, 2, ... in order of first sight. A report
// interns two texts per fact, so a lookup takes the text as it is, without
// building a string first. The lookups are open-addressed (one cache line
// per lookup where a node-based map chases two or three): on a seller's
// whole history they are most of the report's own time.
class TextIds {
 public:
  std::uint32_t intern(std::string_view text);
  // Valid as long as the table.
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;  // never moved, so the map's views stay valid
  boost::unordered_flat_map<std::string_view, std::uint32_t> ids_;
};

// A mapping from 64-bit values to ids.
class PairIds {
 public:
  // The id stored for `value`, or `make()` stored and returned when new.
  template <class Make>
  std::uint32_t find_or_add(std::uint64_t value, Make&& make) {
    if (const auto found = ids_.find(value); found != ids_.end()) return found->second;
    const std::uint32_t id = make();
    ids_.emplace(value, id);
    return id;
  }

 private:
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> ids_;
};

// What the aggregation needs of one fact.
struct PreparedFact {
  FactKind kind = FactKind::other;
  SourceClass source_class = SourceClass::unknown;  // sales and royalties only
  std::uint32_t date = 0;                           // id in FactTable::dates
  std::uint32_t key = 0;                            // id in FactTable::keys (not for `other`)
  double units = 0;                                 // sales, royalties and ads
  double spend = 0;                                 // adsCampaigns and adsSearchTerms
  std::optional<double> royalty;                    // sales and royalties
  std::string group;                                // sales and royalties
};

struct FactTable {
  TextIds dates;
  TextIds keys;  // "date|PRODUCT"
  // The key of a (date, product) pair whose texts hold no "|": such a pair
  // and its key text determine each other, so the pair's ids stand in for
  // hashing the whole key text again.
  TextIds products;
  PairIds key_of_pair;
  std::string scratch;
};

// The payload members the report reads (their JSON keys are set by
// PayloadFields()).
enum class PayloadKey : std::uint8_t {
  marketplace,
  order_date,
  date,
  recorded_at,
  asin,
  product_id,
  units,
  spend,
  source_classification,
  source,
  royalty,
  royalties,
  group,
  royalty_group,
};
inline constexpr std::size_t kPayloadKeyCount = 14;

// What a payload gives under each member the report reads. A report reuses
// one value fact after fact, so that its texts keep their capacity.
struct PayloadFields {
  PayloadFields();
  // The member's value, or null when the payload has none.
  const JsonScalar* get(PayloadKey key) const {
    const JsonSelectedMember& member = members[static_cast<std::size_t>(key)];
    return member.found ? &member.value : nullptr;
  }
  std::array<JsonSelectedMember, kPayloadKeyCount> members;
};

// Fills `fields` from a payload's JSON text, read without a tree: a text
// that is not JSON (by read_json_value's rules) or a value that is not an
// object has none of the members, as the empty object would.
void read_payload_fields(std::string_view payload_json, PayloadFields& fields);

// Fills `fields` from a payload already read.
void read_payload_fields(const nlohmann::json& payload, PayloadFields& fields);

// get_val_str(payload, "marketplace"), upper-cased, is "US".
bool is_us_marketplace(const PayloadFields& fields);

// Reads what the aggregation and the report need from one fact's payload.
PreparedFact prepare_fact(FactTable& table, std::string_view import_type,
                          const PayloadFields& fields, std::string_view recorded_at);

// One ProductSourceUnits record: the units of key `key` under `source_class`.
struct SourceRecord {
  std::uint32_t key = 0;
  SourceClass source_class = SourceClass::unknown;
  std::uint32_t date = 0;
  std::string group;
  double units = 0;
  std::optional<double> royalty;
};

struct Aggregate {
  PeriodTotals totals;
  std::vector<ReportedGroupHistoryEntry> reported_group_history;
  std::vector<SourceRecord> records;     // in the order they were made
  std::vector<DateUnits> units_by_date;  // indexed by date id; zero where no record
  std::vector<bool> has_units;           // indexed by date id: some record has the date
};

// What the aggregation keeps of a date and product that the seller's
// reports sold.
struct SellerProduct {
  std::uint32_t key = 0;
  std::uint32_t date = 0;
  SourceClass source_class = SourceClass::unknown;
  std::string group;
  double units = 0;
  std::optional<double> royalty;
};

// aggregate_reported_group over prepared facts, fed one fact at a time in
// the facts' order: it keeps one record per date and product, never the
// facts.
class AggregateFold {
 public:
  // Facts of kind `other` are skipped.
  void add(const PreparedFact& fact);

  // The aggregate of the facts added. May add dates to the table
  // (advertising keys without sales).
  Aggregate finish(FactTable& table, bool include_unknown_in_non_organic, std::string_view start,
                   std::string_view end) const;

 private:
  // Ad units of a key: the largest figure any advertising report gives.
  std::vector<double> ad_units_;
  std::vector<bool> has_ad_units_;
  std::vector<std::uint32_t> ad_keys_;  // in order of first sight
  std::vector<std::uint32_t> product_of_key_;
  std::vector<SellerProduct> products_;
};

}  // namespace quorvex::core::royalty_detail
