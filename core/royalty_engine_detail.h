#pragma once
// Inside the royalty engine: the prepared form of facts that the aggregation
// and the report share. Not for use outside core/royalty_engine_*.cpp.
//
// A report reads each fact's payload once (its date, its date|PRODUCT key,
// its units, source, royalty and group) into a prepared fact, which is
// folded at once into one slot per key and then dropped: what a report holds
// grows with the keys, dates and products, not with the facts, and holds no
// text per key. Dates, products and groups are interned into dense ids so
// that the aggregation indexes arrays instead of hashing texts.

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/json_reader.h"
#include "core/royalty_engine.h"

namespace quorvex::core::royalty_detail {

enum class SourceClass : std::uint8_t { ads, organic, external, unknown };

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
  // The text looked up last: facts imported together mostly share a date
  // and a group.
  std::string_view last_text_;
  std::uint32_t last_id_ = UINT32_MAX;
};

// What the aggregation needs of one fact.
struct PreparedFact {
  FactKind kind = FactKind::other;
  SourceClass source_class = SourceClass::unknown;  // sales and royalties only
  std::uint32_t date = 0;                           // id in FactTable::dates
  std::uint64_t key = 0;                            // see FactTable (not for `other`)
  double units = 0;                                 // sales, royalties and ads
  double spend = 0;                                 // adsCampaigns and adsSearchTerms
  std::optional<double> royalty;                    // sales and royalties
  std::uint32_t group = 0;                          // id in FactTable::groups; sales and royalties
};

// The texts a report has met, by id. A fact's key is its text "date|PRODUCT"
// held as a number: a (date, product) pair whose texts hold no "|" and its
// key text determine each other, so such a key is the pair of ids,
// (date << 32) | product. A key text from a pair with a "|" in it may also
// come from another pair ("A|B" + "C" and "A" + "B|C"): it is interned whole
// and its key is kOddKey | its id in `odd_keys`, a key no pair of ids gives
// (that would take 2^31 dates).
struct FactTable {
  FactTable() { groups.intern(""); }
  TextIds dates;
  TextIds products;  // upper-cased
  TextIds groups;    // id 0 is "": no group
  TextIds odd_keys;
  std::string scratch;
};
inline constexpr std::uint64_t kOddKey = std::uint64_t{1} << 63;

// The payload members the report reads, in the order of kPayloadKeys.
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
  end_of_keys,  // not a key: the number of keys
};

struct PayloadKeyName {
  PayloadKey key;
  std::string_view json_key;
};

// The JSON key of each member, one entry per PayloadKey in its order.
inline constexpr PayloadKeyName kPayloadKeys[] = {
    {PayloadKey::marketplace, "marketplace"},
    {PayloadKey::order_date, "orderDate"},
    {PayloadKey::date, "date"},
    {PayloadKey::recorded_at, "recordedAt"},
    {PayloadKey::asin, "asin"},
    {PayloadKey::product_id, "productId"},
    {PayloadKey::units, "units"},
    {PayloadKey::spend, "spend"},
    {PayloadKey::source_classification, "sourceClassification"},
    {PayloadKey::source, "source"},
    {PayloadKey::royalty, "royalty"},
    {PayloadKey::royalties, "royalties"},
    {PayloadKey::group, "group"},
    {PayloadKey::royalty_group, "royaltyGroup"},
};
inline constexpr std::size_t kPayloadKeyCount = std::size(kPayloadKeys);

constexpr bool payload_keys_in_enum_order() {
  for (std::size_t i = 0; i < kPayloadKeyCount; ++i) {
    if (static_cast<std::size_t>(kPayloadKeys[i].key) != i) return false;
  }
  return true;
}
static_assert(kPayloadKeyCount == static_cast<std::size_t>(PayloadKey::end_of_keys),
              "every PayloadKey needs its JSON key in kPayloadKeys");
static_assert(payload_keys_in_enum_order(), "kPayloadKeys must list the keys in PayloadKey's order");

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

// One ProductSourceUnits record: units of one key under one source class.
struct SourceRecord {
  std::uint32_t slot = 0;  // the key's place in its KeyFold
  std::uint32_t date = 0;
  std::uint32_t group = 0;
  SourceClass source_class = SourceClass::unknown;
  double units = 0;
  std::optional<double> royalty;
};

// The facts of a report folded per key, fed one fact at a time in the
// facts' order. It keeps one compact slot per key (numbers and ids, no
// text), never the facts, and gives the ProductSourceUnits records of two
// aggregations in the order aggregate_reported_group makes them:
// - the period's: its sales, royalties and advertising;
// - the whole history's: sales and royalties of every date.
// A key's date lies in the period or not, so one slot serves both, except
// for an odd key (its facts may be of several dates): it has one slot for
// each.
class KeyFold {
 public:
  // Facts of kind `other`, and advertising outside the period, are skipped.
  // May add dates to the table (those of advertising keys without sales).
  void add(FactTable& table, const PreparedFact& fact, bool in_period);

  // Calls emit(record) for each record of the period's aggregation, in
  // order. `in_period(date)` says whether a date lies in the period.
  template <class InPeriod, class Emit>
  void period_records(InPeriod&& in_period, Emit&& emit) const {
    for (const std::uint32_t index : sales_order_) {
      const Slot& slot = slots_[index];
      if ((slot.flags & kOddWhole) != 0) continue;
      if ((slot.flags & kOddPeriod) == 0 && !in_period(slot.date)) continue;
      const double ad_units = (slot.flags & kHasAds) != 0 ? slot.ad_units : 0.0;
      emit_sale_records(index, ad_units, emit);
    }
    // Advertising without sales.
    for (const std::uint32_t index : ads_order_) {
      const Slot& slot = slots_[index];
      if ((slot.flags & kSold) != 0) continue;
      emit(SourceRecord{index, slot.date, 0, SourceClass::ads, slot.ad_units, std::nullopt});
    }
  }

  // Calls emit(record) for each record of the whole history's aggregation
  // (sales and royalties of every date, without advertising), in order.
  template <class Emit>
  void history_records(Emit&& emit) const {
    for (const std::uint32_t index : sales_order_) {
      if ((slots_[index].flags & kOddPeriod) == 0) emit_sale_records(index, 0.0, emit);
    }
  }

  // The key text "date|PRODUCT" of every slot, by slot.
  std::vector<std::string> key_texts(const FactTable& table) const;

 private:
  enum : std::uint8_t {
    kSold = 1,        // some sale or royalty fact counted
    kHasAds = 2,      // some advertising fact counted
    kHasRoyalty = 4,  // `royalty` holds the last royalty a sale gave
    kOddWhole = 8,    // an odd key's slot for the whole history
    kOddPeriod = 16,  // an odd key's slot for the period
  };
  struct Slot {
    double units = 0;     // the largest units a sale gave
    double royalty = 0;   // see kHasRoyalty
    double ad_units = 0;  // the largest units an advertising report gave
    std::uint32_t date = 0;   // of the first sale; before it, of the key
    std::uint32_t group = 0;  // the last group a sale named
    SourceClass source_class = SourceClass::unknown;  // the last one known
    std::uint8_t flags = 0;
  };

  std::uint32_t slot_of(std::uint64_t key, std::uint8_t odd_flag);
  void add_sale(std::uint32_t index, const PreparedFact& fact);

  // The records of a sold key with `ad_units` of advertising (0: none).
  template <class Emit>
  void emit_sale_records(std::uint32_t index, double ad_units, Emit& emit) const {
    const Slot& slot = slots_[index];
    const double v = ad_units;
    const double total = slot.units;
    const bool sold_as_ads = slot.source_class == SourceClass::ads;
    std::optional<double> product_royalty;
    if ((slot.flags & kHasRoyalty) != 0) product_royalty = slot.royalty;
    double attributed = 0;
    if (v > 0) {
      attributed = std::fmin(total, v);
    } else if (sold_as_ads) {
      attributed = total;
    }

    // At most two records: advertising's share, then the rest under the
    // product's own class. Sold as ads, the rest adds to the first, so the
    // product keeps all its units and its whole royalty under "ads".
    SourceRecord ads{index, slot.date, slot.group, SourceClass::ads, 0, std::nullopt};
    SourceRecord own{index, slot.date, slot.group, slot.source_class, 0, std::nullopt};
    bool has_ads = false;
    bool has_own = false;
    double ads_royalty = 0;
    if (attributed > 0 || v > attributed) {
      if (product_royalty) {
        ads.royalty = total > 0 ? (attributed / total) * *product_royalty : *product_royalty;
        ads_royalty = *ads.royalty;
      }
      ads.units = std::fmax(attributed, v);
      has_ads = true;
    }
    if (total - attributed > 0) {
      std::optional<double> royalty;
      if (product_royalty) royalty = *product_royalty - ads_royalty;
      if (!sold_as_ads) {
        own.units = total - attributed;
        own.royalty = royalty;
        has_own = true;
      } else if (!has_ads) {
        ads.units = total - attributed;
        ads.royalty = royalty;
        has_ads = true;
      } else {
        ads.units += total - attributed;
        if (ads.royalty && royalty) {
          *ads.royalty += *royalty;
        } else if (royalty) {
          ads.royalty = royalty;
        }
      }
    }
    if (v == 0 && attributed == 0) {
      // A row with no units but a royalty still counts: it replaces what the
      // product's own class held.
      SourceRecord& record = sold_as_ads ? ads : own;
      (sold_as_ads ? has_ads : has_own) = true;
      record.units = total;
      record.royalty = product_royalty;
    }
    if (has_ads) emit(ads);
    if (has_own) emit(own);
  }

  std::deque<Slot> slots_;  // grows without moving what it holds
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> slot_of_key_;
  std::vector<std::uint32_t> sales_order_;  // slots in order of their first sale
  std::vector<std::uint32_t> ads_order_;    // slots in order of their first advertising
};

// The sums a list of records gives, added one record at a time in the
// records' order (floating-point sums depend on it).
struct PeriodSums {
  PeriodTotals totals;
  std::vector<DateUnits> units_by_date;                // by date id
  std::vector<bool> has_units;                         // by date id: some record has the date
  std::vector<std::optional<double>> royalty_by_date;  // by date id

  void add(const SourceRecord& record, bool include_unknown_in_non_organic);
  // Totals of shares and the non-organic units, once every record is added.
  void finish(bool include_unknown_in_non_organic);
};

// Units and royalties per date and named group, added one record at a time.
class GroupSums {
 public:
  void add(const SourceRecord& record);
  // By date, then group, both byte-wise ascending.
  std::vector<ReportedGroupHistoryEntry> entries(const FactTable& table) const;

 private:
  struct Sum {
    std::uint32_t date = 0;
    std::uint32_t group = 0;
    double units = 0;
    double royalties = 0;
  };
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> index_;
  std::vector<Sum> sums_;
};

}  // namespace quorvex::core::royalty_detail
