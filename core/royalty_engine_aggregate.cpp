// Royalty-group facts aggregated per date and product: units split between
// advertising and each product's own source, period totals and the groups
// the seller's reports name.

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/royalty_engine.h"
#include "core/royalty_engine_detail.h"

namespace quorvex::core {
namespace {

using royalty_detail::FactKind;
using royalty_detail::FactTable;
using royalty_detail::SourceClass;
using royalty_detail::SourceRecord;

// Ads and external always count as non-organic, unknown only when the caller asks for it, and
// organic never does. This matches how finish builds the period's total.
bool counts_as_non_organic(SourceClass source_class, bool include_unknown) {
  return source_class == SourceClass::ads || source_class == SourceClass::external ||
         (include_unknown && source_class == SourceClass::unknown);
}

}  // namespace

namespace royalty_detail {

std::uint32_t TextIds::intern(std::string_view text) {
  // last_id_ starts at UINT32_MAX to mean nothing has been looked up yet, so the one-entry cache
  // is never consulted before the first real lookup.
  if (last_id_ != UINT32_MAX && text == last_text_) return last_id_;
  if (const auto found = ids_.find(text); found != ids_.end()) {
    last_text_ = found->first;
    last_id_ = found->second;
    return last_id_;
  }
  // A new text gets the number of texts already held, which keeps ids dense (0, 1, 2, ...) in
  // order of first sight.
  const auto id = static_cast<std::uint32_t>(texts_.size());
  // last_text_ and the map key view the copy held in the deque, not the caller's text, which may
  // not outlive this call.
  last_text_ = texts_.emplace_back(text);
  last_id_ = id;
  ids_.emplace(last_text_, id);
  return id;
}

std::uint32_t KeyFold::slot_of(std::uint64_t key, std::uint8_t odd_flag) {
  // The period's slot of an odd key is told from its whole-history slot by
  // the bit below kOddKey (odd key ids stay far below it).
  const std::uint64_t lookup = odd_flag == kOddPeriod ? key | (kOddKey >> 1) : key;
  // A new key takes the next free index and appends a slot whose flags start as odd_flag. That
  // flag later tells period_records and history_records which kind of slot it is.
  const auto [it, created] = slot_of_key_.try_emplace(lookup, static_cast<std::uint32_t>(slots_.size()));
  if (created) slots_.emplace_back().flags = odd_flag;
  return it->second;
}

void KeyFold::add_sale(std::uint32_t index, const PreparedFact& fact) {
  Slot& slot = slots_[index];
  // The first sale fills every field and fixes the slot's place in sales_order_. Later sales of
  // the same key only refine the slot.
  if ((slot.flags & kSold) == 0) {
    slot.flags |= kSold;
    slot.date = fact.date;
    slot.units = fact.units;
    slot.source_class = fact.source_class;
    slot.group = fact.group;
    if (fact.royalty) {
      slot.flags |= kHasRoyalty;
      slot.royalty = *fact.royalty;
    }
    sales_order_.push_back(index);
    return;
  }
  // Repeated sale reports of a key overlap, so units keep the largest (3, 5, then 2 gives 5).
  // Royalty, a known class and a nonzero group keep the latest.
  slot.units = std::fmax(slot.units, fact.units);
  if (fact.royalty) {
    slot.flags |= kHasRoyalty;
    slot.royalty = *fact.royalty;
  }
  if (fact.source_class != SourceClass::unknown) slot.source_class = fact.source_class;
  if (fact.group != 0) slot.group = fact.group;
}

void KeyFold::add(FactTable& table, const PreparedFact& fact, bool in_period) {
  if (fact.kind == FactKind::other) return;
  const bool odd = (fact.key & kOddKey) != 0;
  if (fact.kind == FactKind::sale_or_royalty) {
    // A sale always reaches the whole-history slot, whatever in_period says. An odd key also gets
    // its separate period slot, and an ordinary key shares one slot for both.
    add_sale(slot_of(fact.key, odd ? kOddWhole : 0), fact);
    if (odd && in_period) add_sale(slot_of(fact.key, kOddPeriod), fact);
    return;
  }
  // Advertising counts only inside the period.
  if (!in_period) return;
  const std::uint32_t index = slot_of(fact.key, odd ? kOddPeriod : 0);
  Slot& slot = slots_[index];
  if ((slot.flags & kHasAds) != 0) {
    // Campaign and search-term reports overlap: the largest figure, never a sum.
    slot.ad_units = std::fmax(slot.ad_units, fact.units);
    return;
  }
  slot.flags |= kHasAds;
  slot.ad_units = fact.units;
  ads_order_.push_back(index);
  // A key already dated by a sale keeps that date.
  if ((slot.flags & kSold) != 0) return;
  // Until a sale dates the key, it is dated by its text before the first "|".
  if (!odd) {
    slot.date = fact.date;
  } else {
    const std::string_view key_text = table.odd_keys.text(static_cast<std::uint32_t>(fact.key & ~kOddKey));
    // find gives npos when there is no "|", and substr(0, npos) then takes the whole text.
    // Interning here may add a date to the table.
    slot.date = table.dates.intern(key_text.substr(0, key_text.find('|')));
  }
}

std::vector<std::string> KeyFold::key_texts(const FactTable& table) const {
  std::vector<std::string> texts(slots_.size());
  for (const auto& [lookup, index] : slot_of_key_) {
    std::string& text = texts[index];
    // Masking both kOddKey and the bit below it maps an odd key's whole-history slot and its
    // period slot to the same odd_keys id.
    if ((lookup & kOddKey) != 0) {
      text = table.odd_keys.text(static_cast<std::uint32_t>(lookup & ~(kOddKey | (kOddKey >> 1))));
    } else {
      // An ordinary key carries the date id in its high 32 bits and the product id in its low 32.
      // For example, (2 << 32) | 5 gives dates.text(2) + "|" + products.text(5).
      text = table.dates.text(static_cast<std::uint32_t>(lookup >> 32));
      text.push_back('|');
      text += table.products.text(static_cast<std::uint32_t>(lookup));
    }
  }
  return texts;
}

void PeriodSums::add(const SourceRecord& record, bool include_unknown_in_non_organic) {
  totals.total_units += record.units;
  switch (record.source_class) {
    case SourceClass::ads: totals.attributed_ad_units += record.units; break;
    case SourceClass::external: totals.attributed_external_units += record.units; break;
    case SourceClass::organic: totals.organic_units += record.units; break;
    case SourceClass::unknown: totals.unknown_attribution_units += record.units; break;
  }
  // total_royalty stays empty until some record carries a royalty, so "no royalty" stays distinct
  // from a royalty of 0.
  if (record.royalty) totals.total_royalty = totals.total_royalty.value_or(0.0) + *record.royalty;

  // The per-date vectors grow to date + 1 so the date id can index all three. has_units marks
  // dates that were reached, even by zero units.
  if (record.date >= units_by_date.size()) {
    const std::size_t size = std::size_t{record.date} + 1;
    units_by_date.resize(size);
    has_units.resize(size, false);
    royalty_by_date.resize(size);
  }
  DateUnits& day = units_by_date[record.date];
  has_units[record.date] = true;
  day.total_units += record.units;
  if (counts_as_non_organic(record.source_class, include_unknown_in_non_organic)) {
    day.non_organic_units += record.units;
  }
  if (record.royalty) {
    royalty_by_date[record.date] = royalty_by_date[record.date].value_or(0.0) + *record.royalty;
  }
}

void PeriodSums::finish(bool include_unknown_in_non_organic) {
  totals.non_organic_units = totals.attributed_ad_units + totals.attributed_external_units;
  if (include_unknown_in_non_organic) totals.non_organic_units += totals.unknown_attribution_units;
  // With no units, the share and the royalty per unit are left unset rather than divided by zero.
  if (totals.total_units > 0) {
    totals.non_organic_share = totals.non_organic_units / totals.total_units;
    if (totals.total_royalty) totals.royalty_per_unit = *totals.total_royalty / totals.total_units;
  }
}

void GroupSums::add(const SourceRecord& record) {
  // Group id 0 is the empty group, so unnamed records are left out.
  if (record.group == 0) return;
  const std::uint64_t key = (std::uint64_t{record.date} << 32) | record.group;
  const auto [it, created] = index_.try_emplace(key, static_cast<std::uint32_t>(sums_.size()));
  // Sums are appended in order of first sight of each (date, group) pair; entries sorts them
  // afterwards.
  if (created) sums_.push_back(Sum{record.date, record.group, 0, 0});
  Sum& sum = sums_[it->second];
  sum.units += record.units;
  if (record.royalty) sum.royalties += *record.royalty;
}

std::vector<ReportedGroupHistoryEntry> GroupSums::entries(const FactTable& table) const {
  std::vector<ReportedGroupHistoryEntry> entries;
  entries.reserve(sums_.size());
  for (const Sum& sum : sums_) {
    entries.push_back(ReportedGroupHistoryEntry{std::string(table.groups.text(sum.group)),
                                                std::string(table.dates.text(sum.date)), sum.units,
                                                sum.royalties});
  }
  std::sort(entries.begin(), entries.end(), [](const ReportedGroupHistoryEntry& a, const ReportedGroupHistoryEntry& b) {
    // Comparing the texts, not the ids, orders entries by date, then group, byte-wise.
    return std::tie(a.date, a.group) < std::tie(b.date, b.group);
  });
  return entries;
}

}  // namespace royalty_detail

ReportedGroupAggregate aggregate_reported_group(const std::vector<FactTuple>& facts,
                                                bool include_unknown_in_non_organic,
                                                std::string_view start,
                                                std::string_view end) {
  FactTable table;
  royalty_detail::PayloadFields fields;
  royalty_detail::KeyFold fold;
  for (const FactTuple& fact : facts) {
    // One PayloadFields is refilled for each fact so its texts keep their capacity.
    royalty_detail::read_payload_fields(*fact.payload, fields);
    // in_period is true for every fact, and period_records below accepts every date, so all facts
    // form the period. start and end only label the totals.
    fold.add(table, royalty_detail::prepare_fact(table, fact.import_type, fields, fact.recorded_at), true);
  }

  royalty_detail::PeriodSums sums;
  sums.totals.start = std::string(start);
  sums.totals.end = std::string(end);
  royalty_detail::GroupSums groups;
  // Key texts are built only after every fact is folded, because record.slot indexes this vector.
  const std::vector<std::string> key_texts = fold.key_texts(table);
  ReportedGroupAggregate result;
  fold.period_records([](std::uint32_t) { return true; }, [&](const SourceRecord& record) {
    sums.add(record, include_unknown_in_non_organic);
    groups.add(record);
    const std::string_view class_name = royalty_detail::source_class_name(record.source_class);
    // The product_source_units key is "date|PRODUCT|class".
    std::string key = key_texts[record.slot];
    key.push_back('|');
    key += class_name;
    result.product_source_units.emplace_back(
        std::move(key), ProductSourceUnits{record.royalty, std::string(table.dates.text(record.date)),
                                           std::string(class_name), std::string(table.groups.text(record.group)),
                                           record.units});
  });
  // finish needs every record added first, because shares are taken from the full totals.
  sums.finish(include_unknown_in_non_organic);

  result.totals = std::move(sums.totals);
  result.reported_group_history = groups.entries(table);
  // Only dates some record reached are reported. Dates interned by other facts but never reached
  // are skipped.
  for (std::size_t date = 0; date < sums.has_units.size(); ++date) {
    if (sums.has_units[date]) {
      result.units_by_date.emplace(std::string(table.dates.text(static_cast<std::uint32_t>(date))),
                                   sums.units_by_date[date]);
    }
  }
  return result;
}

}  // namespace quorvex::core
