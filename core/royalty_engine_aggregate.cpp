// Royalty-group facts aggregated per date and product: units split between
// advertising and each product's own source, period totals and the groups
// the seller's reports name.

#include <cmath>
#include <functional>
#include <map>

#include "core/royalty_engine.h"
#include "core/royalty_engine_detail.h"

namespace quorvex::core {
namespace {

using royalty_detail::Aggregate;
using royalty_detail::FactKind;
using royalty_detail::FactTable;
using royalty_detail::PreparedFact;
using royalty_detail::SellerProduct;
using royalty_detail::SourceClass;
using royalty_detail::SourceRecord;

constexpr std::uint32_t kNone = UINT32_MAX;

// The ProductSourceUnits records of one aggregation, one per key and class.
class RecordSet {
 public:
  explicit RecordSet(std::size_t key_count)
      : index_(key_count * royalty_detail::kSourceClassCount, kNone) {}

  // Makes the record of (record.key, record.source_class): created when new,
  // replaced when `add` is false, summed (units and royalties) when true.
  // Keys "K|class" of different (K, class) pairs never coincide, since no
  // class name is "|" and another class name's ending.
  void put(SourceRecord record, bool add) {
    std::uint32_t& slot =
        index_[record.key * royalty_detail::kSourceClassCount + static_cast<std::size_t>(record.source_class)];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(records_.size());
      records_.push_back(std::move(record));
      return;
    }
    SourceRecord& existing = records_[slot];
    if (!add) {
      existing = std::move(record);
      return;
    }
    existing.units += record.units;
    if (existing.royalty && record.royalty) {
      *existing.royalty += *record.royalty;
    } else if (record.royalty) {
      existing.royalty = record.royalty;
    }
  }

  std::vector<SourceRecord> take() { return std::move(records_); }

 private:
  std::vector<std::uint32_t> index_;
  std::vector<SourceRecord> records_;
};

bool counts_as_non_organic(SourceClass source_class, bool include_unknown) {
  return source_class == SourceClass::ads || source_class == SourceClass::external ||
         (include_unknown && source_class == SourceClass::unknown);
}


}  // namespace

namespace royalty_detail {

std::uint32_t TextIds::intern(std::string_view text) {
  if (const auto found = ids_.find(text); found != ids_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(texts_.size());
  ids_.emplace(texts_.emplace_back(text), id);
  return id;
}

void AggregateFold::add(const PreparedFact& fact) {
  if (fact.kind == FactKind::other) return;
  if (fact.key >= product_of_key_.size()) {
    const std::size_t size = std::size_t{fact.key} + 1;
    ad_units_.resize(size, 0.0);
    has_ad_units_.resize(size, false);
    product_of_key_.resize(size, kNone);
  }
  if (fact.kind != FactKind::sale_or_royalty) {
    // Campaign and search-term reports overlap: the largest figure, never a sum.
    if (!has_ad_units_[fact.key]) {
      has_ad_units_[fact.key] = true;
      ad_units_[fact.key] = fact.units;
      ad_keys_.push_back(fact.key);
    } else {
      ad_units_[fact.key] = std::fmax(ad_units_[fact.key], fact.units);
    }
    return;
  }
  std::uint32_t& index = product_of_key_[fact.key];
  if (index == kNone) {
    index = static_cast<std::uint32_t>(products_.size());
    products_.push_back(
        SellerProduct{fact.key, fact.date, fact.source_class, fact.group, fact.units, fact.royalty});
    return;
  }
  SellerProduct& product = products_[index];
  product.units = std::fmax(product.units, fact.units);
  if (fact.royalty) product.royalty = fact.royalty;
  if (fact.source_class != SourceClass::unknown) product.source_class = fact.source_class;
  if (!fact.group.empty()) product.group = fact.group;
}

Aggregate AggregateFold::finish(FactTable& table, bool include_unknown_in_non_organic,
                                std::string_view start, std::string_view end) const {
  const std::size_t key_count = table.keys.size();
  RecordSet records(key_count);
  for (const SellerProduct& product : products_) {
    const double v = has_ad_units_[product.key] ? ad_units_[product.key] : 0.0;
    const double total = product.units;
    const bool sold_as_ads = product.source_class == SourceClass::ads;
    double attributed = 0;
    if (v > 0) {
      attributed = std::fmin(total, v);
    } else if (sold_as_ads) {
      attributed = total;
    }

    double ads_royalty = 0;
    if (attributed > 0 || v > attributed) {
      std::optional<double> royalty;
      if (product.royalty) {
        royalty = total > 0 ? (attributed / total) * *product.royalty : *product.royalty;
        ads_royalty = *royalty;
      }
      records.put(SourceRecord{product.key, SourceClass::ads, product.date, product.group,
                               std::fmax(attributed, v), royalty},
                  false);
    }
    if (total - attributed > 0) {
      std::optional<double> royalty;
      if (product.royalty) royalty = *product.royalty - ads_royalty;
      // Sold as ads, this lands on the ads record above and adds to it, so
      // the product keeps all its units and its whole royalty under "ads".
      records.put(SourceRecord{product.key, product.source_class, product.date, product.group,
                               total - attributed, royalty},
                  sold_as_ads);
    }
    if (v == 0 && attributed == 0) {
      // A row with no units but a royalty still counts.
      records.put(SourceRecord{product.key, product.source_class, product.date, product.group,
                               total, product.royalty},
                  false);
    }
  }

  // Advertising without sales: dated by the key's text before its first "|".
  for (std::uint32_t key : ad_keys_) {
    if (product_of_key_[key] != kNone) continue;
    const std::string_view key_text = table.keys.text(key);
    const std::uint32_t date = table.dates.intern(key_text.substr(0, key_text.find('|')));
    records.put(SourceRecord{key, SourceClass::ads, date, "", ad_units_[key], std::nullopt}, false);
  }

  Aggregate result;
  result.records = records.take();
  result.units_by_date.assign(table.dates.size(), DateUnits{});
  result.has_units.assign(table.dates.size(), false);
  PeriodTotals& totals = result.totals;
  totals.start = std::string(start);
  totals.end = std::string(end);
  std::map<std::pair<std::string_view, std::string_view>, ReportedGroupHistoryEntry> groups;
  for (const SourceRecord& record : result.records) {
    totals.total_units += record.units;
    switch (record.source_class) {
      case SourceClass::ads: totals.attributed_ad_units += record.units; break;
      case SourceClass::external: totals.attributed_external_units += record.units; break;
      case SourceClass::organic: totals.organic_units += record.units; break;
      case SourceClass::unknown: totals.unknown_attribution_units += record.units; break;
    }
    if (record.royalty) totals.total_royalty = totals.total_royalty.value_or(0.0) + *record.royalty;

    if (!record.group.empty()) {
      const std::string_view date = table.dates.text(record.date);
      auto [it, created] = groups.try_emplace({date, record.group});
      if (created) {
        it->second.group = record.group;
        it->second.date = std::string(date);
      }
      it->second.units += record.units;
      if (record.royalty) it->second.royalties += *record.royalty;
    }

    DateUnits& day = result.units_by_date[record.date];
    result.has_units[record.date] = true;
    day.total_units += record.units;
    if (counts_as_non_organic(record.source_class, include_unknown_in_non_organic)) {
      day.non_organic_units += record.units;
    }
  }
  totals.non_organic_units = totals.attributed_ad_units + totals.attributed_external_units;
  if (include_unknown_in_non_organic) totals.non_organic_units += totals.unknown_attribution_units;
  if (totals.total_units > 0) {
    totals.non_organic_share = totals.non_organic_units / totals.total_units;
    if (totals.total_royalty) totals.royalty_per_unit = *totals.total_royalty / totals.total_units;
  }

  result.reported_group_history.reserve(groups.size());
  for (auto& [ignored, entry] : groups) result.reported_group_history.push_back(std::move(entry));
  return result;
}

}  // namespace royalty_detail

ReportedGroupAggregate aggregate_reported_group(const std::vector<FactTuple>& facts,
                                                bool include_unknown_in_non_organic,
                                                std::string_view start,
                                                std::string_view end) {
  FactTable table;
  royalty_detail::PayloadFields fields;
  royalty_detail::AggregateFold fold;
  for (const FactTuple& fact : facts) {
    royalty_detail::read_payload_fields(*fact.payload, fields);
    fold.add(royalty_detail::prepare_fact(table, fact.import_type, fields, fact.recorded_at));
  }
  Aggregate aggregate = fold.finish(table, include_unknown_in_non_organic, start, end);

  ReportedGroupAggregate result;
  result.totals = std::move(aggregate.totals);
  result.reported_group_history = std::move(aggregate.reported_group_history);
  result.product_source_units.reserve(aggregate.records.size());
  for (SourceRecord& record : aggregate.records) {
    const std::string_view class_name = royalty_detail::source_class_name(record.source_class);
    std::string key(table.keys.text(record.key));
    key.push_back('|');
    key += class_name;
    result.product_source_units.emplace_back(
        std::move(key), ProductSourceUnits{record.royalty, std::string(table.dates.text(record.date)),
                                           std::string(class_name), std::move(record.group),
                                           record.units});
  }
  for (std::size_t date = 0; date < aggregate.has_units.size(); ++date) {
    if (aggregate.has_units[date]) {
      result.units_by_date.emplace(std::string(table.dates.text(static_cast<std::uint32_t>(date))),
                                   aggregate.units_by_date[date]);
    }
  }
  return result;
}


}  // namespace quorvex::core
