#pragma once
// Inside the royalty engine: the prepared form of facts that the aggregation
// and the report share. Not for use outside core/royalty_engine_*.cpp.
//
// A report reads each fact's payload once (its date, its date|PRODUCT key,
// its units, source, royalty and group) and then aggregates the prepared
// facts twice, once over all dates and once over the period. Dates and keys
// are interned into dense ids so that the aggregation indexes arrays instead
// of hashing texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Texts named by dense ids 0, 1, 2, ... in order of first sight. An
// open-addressing table of ids with each text's hash kept beside it: a
// report interns two texts per fact, so lookups must stay cheap.
class TextIds {
 public:
  std::uint32_t intern(std::string_view text);
  // Valid until the next intern().
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }

 private:
  void grow();

  std::vector<std::uint32_t> slots_;  // id + 1, or 0 when empty; size a power of two
  std::vector<std::string> texts_;
  std::vector<std::size_t> hashes_;
};

// A mapping from 64-bit values to ids, open addressing with linear probing.
class PairIds {
 public:
  // The id stored for `value`, or `make()` stored and returned when new.
  template <class Make>
  std::uint32_t find_or_add(std::uint64_t value, Make&& make) {
    if ((count_ + 1) * 2 > values_.size()) grow();
    const std::size_t mask = values_.size() - 1;
    for (std::size_t i = mix(value) & mask;; i = (i + 1) & mask) {
      if (ids_[i] == kEmpty) {
        values_[i] = value;
        ids_[i] = make();
        ++count_;
        return ids_[i];
      }
      if (values_[i] == value) return ids_[i];
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::size_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
  }
  void grow();

  std::vector<std::uint64_t> values_;
  std::vector<std::uint32_t> ids_;
  std::size_t count_ = 0;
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

// The payload members the report reads (null where absent), found in one
// walk over the payload.
struct PayloadFields {
  const nlohmann::json* marketplace = nullptr;
  const nlohmann::json* order_date = nullptr;
  const nlohmann::json* date = nullptr;
  const nlohmann::json* recorded_at = nullptr;
  const nlohmann::json* asin = nullptr;
  const nlohmann::json* product_id = nullptr;
  const nlohmann::json* units = nullptr;
  const nlohmann::json* spend = nullptr;
  const nlohmann::json* source_classification = nullptr;
  const nlohmann::json* source = nullptr;
  const nlohmann::json* royalty = nullptr;
  const nlohmann::json* royalties = nullptr;
  const nlohmann::json* group = nullptr;
  const nlohmann::json* royalty_group = nullptr;
};

PayloadFields payload_fields(const nlohmann::json& payload);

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

// aggregate_reported_group over prepared facts (facts of other kinds are
// skipped). May add dates to the table (advertising keys without sales).
Aggregate aggregate_prepared(FactTable& table, const std::vector<const PreparedFact*>& facts,
                             bool include_unknown_in_non_organic, std::string_view start,
                             std::string_view end);

}  // namespace quorvex::core::royalty_detail
