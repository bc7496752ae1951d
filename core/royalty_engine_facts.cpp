// Royalty-group facts: payload accessors and the aggregation per date and
// product.

#include <cmath>
#include <map>

#include "common/json_reader.h"
#include "common/numbers.h"
#include "common/unicode.h"
#include "core/normalize.h"
#include "core/royalty_engine.h"

namespace quorvex::core {
namespace {

// A mapping that remembers the order in which its keys were first inserted,
// so that sums over it come out the same on every run.
template <class T>
class InsertionOrderedMap {
 public:
  // The entry of `key`, and whether it was just created (value-initialised).
  std::pair<T*, bool> find_or_insert(std::string key) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.emplace_back(std::move(key), T{});
    return {&entries_[it->second].second, inserted};
  }

  T* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  std::vector<std::pair<std::string, T>>& entries() { return entries_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, T>> entries_;
};

struct SellerProduct {
  std::optional<double> royalty;
  std::string date;
  std::string source_class;
  std::string group;
  double units = 0;
};

const nlohmann::json* member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// A number written as text in a seller's report: "$1,200.50". Commas are
// thousands separators, never a decimal point.
std::optional<double> parse_report_number(const std::string& text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '$' && c != ',') cleaned.push_back(c);
  }
  return parse_f64(trim_white_space(cleaned));
}

bool starts_with_ads(std::string_view import_type) { return import_type.starts_with("ads"); }

std::string classify_source(const nlohmann::json& payload) {
  std::string source = get_val_str(payload, "sourceClassification");
  if (source.empty()) source = get_val_str(payload, "source");
  const std::string lowered = to_lower(source);
  auto contains = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (contains("ad") || contains("sponsored") || contains("paid")) return "ads";
  if (contains("organic")) return "organic";
  if (contains("external") || contains("off amazon") || contains("off-amazon")) return "external";
  return "unknown";
}

// `royalty` wins over `royalties` whenever the key is present, even as null.
std::optional<double> royalty_of(const nlohmann::json& payload) {
  const nlohmann::json* value = member(payload, "royalty");
  if (value == nullptr) value = member(payload, "royalties");
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_report_number(value->get_ref<const std::string&>());
  return std::nullopt;
}

std::string group_of(const nlohmann::json& payload) {
  std::string group = get_val_str(payload, "group");
  if (group.empty()) group = get_val_str(payload, "royaltyGroup");
  return group;
}

std::string product_key(const FactTuple& fact) {
  std::string product = get_val_str(*fact.payload, "asin");
  if (product.empty()) product = get_val_str(*fact.payload, "productId");
  std::string key = date_of(*fact.payload, fact.recorded_at);
  key.push_back('|');
  key += to_upper(product);
  return key;
}

// Merges `record` into the entry of `key`: created when new, replaced when
// `add` is false, summed (units and royalties) when it is true.
void put_record(InsertionOrderedMap<ProductSourceUnits>& records, std::string key,
                ProductSourceUnits record, bool add) {
  auto [entry, created] = records.find_or_insert(std::move(key));
  if (created || !add) {
    *entry = std::move(record);
    return;
  }
  entry->units += record.units;
  if (entry->royalty && record.royalty) {
    *entry->royalty += *record.royalty;
  } else if (record.royalty) {
    entry->royalty = record.royalty;
  }
}

bool counts_as_non_organic(std::string_view source_class, bool include_unknown) {
  if (source_class == "ads" || source_class == "external") return true;
  return include_unknown && source_class == "unknown";
}

}  // namespace

// The JSON forms of the input records, found by the reader through
// argument-dependent lookup. Declared order is the order of the array form
// and of "missing field".
constexpr auto describe_json(JsonTag<FactInput>) {
  return json_record("FactInput", json_field("importType", &FactInput::import_type),
                     json_field("payload", &FactInput::payload),
                     json_field("provenance", &FactInput::provenance),
                     json_field("recordedAt", &FactInput::recorded_at),
                     json_field("undone", &FactInput::undone));
}

constexpr auto describe_json(JsonTag<RoyaltyGroupRule>) {
  return json_record("RoyaltyGroupRule", json_field("name", &RoyaltyGroupRule::name),
                     json_field("minimumTotalUnits", &RoyaltyGroupRule::minimum_total_units),
                     json_field("minimumNonOrganicUnits", &RoyaltyGroupRule::minimum_non_organic_units),
                     json_field("minimumNonOrganicShare", &RoyaltyGroupRule::minimum_non_organic_share),
                     json_field("royaltyPerUnit", &RoyaltyGroupRule::royalty_per_unit));
}

constexpr auto describe_json(JsonTag<RoyaltyGroupSettings>) {
  return json_record(
      "RoyaltyGroupSettings",
      json_field("qualifyingPeriodDays", &RoyaltyGroupSettings::qualifying_period_days),
      json_field("includeUnknownInNonOrganic", &RoyaltyGroupSettings::include_unknown_in_non_organic),
      json_field("rules", &RoyaltyGroupSettings::rules));
}

Result<std::vector<FactInput>> read_fact_inputs(std::string_view json_text) {
  JsonResult<std::vector<FactInput>> facts = read_json<std::vector<FactInput>>(json_text);
  if (!facts) return Error{facts.error().text()};
  return std::move(*facts);
}

Result<RoyaltyGroupSettings> read_royalty_group_settings(std::string_view json_text) {
  JsonResult<RoyaltyGroupSettings> settings = read_json<RoyaltyGroupSettings>(json_text);
  if (!settings) return Error{settings.error().text()};
  return std::move(*settings);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

bool is_undone(const std::optional<nlohmann::json>& undone) {
  if (!undone) return false;
  if (undone->is_boolean()) return undone->get<bool>();
  if (undone->is_number_unsigned()) {
    const std::uint64_t value = undone->get<std::uint64_t>();
    return value != 0 && value <= static_cast<std::uint64_t>(INT64_MAX);
  }
  if (undone->is_number_integer()) return undone->get<std::int64_t>() != 0;
  return false;
}

double get_val_num(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json* value = member(payload, key);
  if (value == nullptr) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    return parse_report_number(value->get_ref<const std::string&>()).value_or(0.0);
  }
  return 0;
}

std::string get_val_str(const nlohmann::json& payload, std::string_view key) {
  // Only a JSON text can carry surrounding white space; the other kinds come
  // out of get_str already bare.
  std::string text = get_str(payload, key);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.size() != text.size()) {
    text = std::string(trimmed);
  }
  return text;
}

std::string date_of(const nlohmann::json& payload, std::string_view recorded_at) {
  std::string text = get_val_str(payload, "orderDate");
  if (text.empty()) text = get_val_str(payload, "date");
  if (text.empty()) text = get_val_str(payload, "recordedAt");
  if (text.empty()) return std::string(utf8_prefix(recorded_at, 10));
  text.resize(utf8_prefix(text, 10).size());
  return text;
}

ReportedGroupAggregate aggregate_reported_group(const std::vector<FactTuple>& facts,
                                                bool include_unknown_in_non_organic,
                                                std::string_view start,
                                                std::string_view end) {
  // Ad units of a date and product are the largest figure any advertising
  // report gives, never a sum: campaign and search-term reports overlap.
  InsertionOrderedMap<double> ad_units;
  InsertionOrderedMap<SellerProduct> products;

  for (const FactTuple& fact : facts) {
    const bool is_ads = starts_with_ads(fact.import_type);
    if (!is_ads && fact.import_type != "royalties" && fact.import_type != "sales") continue;
    const nlohmann::json& payload = *fact.payload;
    std::string key = product_key(fact);
    if (is_ads) {
      const double units = get_val_num(payload, "units");
      auto [recorded, created] = ad_units.find_or_insert(std::move(key));
      *recorded = created ? units : std::fmax(*recorded, units);
      continue;
    }
    std::string source_class = classify_source(payload);
    std::optional<double> royalty = royalty_of(payload);
    const double units = get_val_num(payload, "units");
    std::string group = group_of(payload);
    auto [product, created] = products.find_or_insert(std::move(key));
    if (created) {
      *product = SellerProduct{royalty, date_of(payload, fact.recorded_at),
                               std::move(source_class), std::move(group), units};
      continue;
    }
    product->units = std::fmax(product->units, units);
    if (royalty) product->royalty = royalty;
    if (source_class != "unknown") product->source_class = std::move(source_class);
    if (!group.empty()) product->group = std::move(group);
  }

  InsertionOrderedMap<ProductSourceUnits> records;
  for (auto& [key, product] : products.entries()) {
    const double* recorded_ads = ad_units.find(key);
    const double v = recorded_ads ? *recorded_ads : 0.0;
    const double total = product.units;
    const bool sold_as_ads = product.source_class == "ads";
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
      put_record(records, key + "|ads",
                 ProductSourceUnits{royalty, product.date, "ads", product.group,
                                    std::fmax(attributed, v)},
                 false);
    }
    const std::string own_key = key + "|" + product.source_class;
    if (total - attributed > 0) {
      std::optional<double> royalty;
      if (product.royalty) royalty = *product.royalty - ads_royalty;
      // Sold as ads: this lands on the ads record above and adds to it, so the
      // product keeps all its units and its whole royalty under "ads".
      put_record(records, own_key,
                 ProductSourceUnits{royalty, product.date, product.source_class, product.group,
                                    total - attributed},
                 sold_as_ads);
    }
    if (v == 0 && attributed == 0) {
      // A row with no units but a royalty still counts.
      put_record(records, own_key,
                 ProductSourceUnits{product.royalty, product.date, product.source_class,
                                    product.group, total},
                 false);
    }
  }

  for (auto& [key, units] : ad_units.entries()) {
    if (products.find(key) != nullptr) continue;
    std::string date = key.substr(0, key.find('|'));
    put_record(records, key + "|ads",
               ProductSourceUnits{std::nullopt, std::move(date), "ads", "", units}, false);
  }

  ReportedGroupAggregate result;
  PeriodTotals& totals = result.totals;
  totals.start = std::string(start);
  totals.end = std::string(end);
  std::map<std::pair<std::string_view, std::string_view>, ReportedGroupHistoryEntry> groups;
  for (const auto& [key, record] : records.entries()) {
    totals.total_units += record.units;
    if (record.source_class == "ads") {
      totals.attributed_ad_units += record.units;
    } else if (record.source_class == "external") {
      totals.attributed_external_units += record.units;
    } else if (record.source_class == "organic") {
      totals.organic_units += record.units;
    } else {
      totals.unknown_attribution_units += record.units;
    }
    if (record.royalty) totals.total_royalty = totals.total_royalty.value_or(0.0) + *record.royalty;

    if (!record.group.empty()) {
      auto [it, created] = groups.try_emplace({record.date, record.group});
      if (created) {
        it->second.group = record.group;
        it->second.date = record.date;
      }
      it->second.units += record.units;
      if (record.royalty) it->second.royalties += *record.royalty;
    }

    DateUnits& day = result.units_by_date[record.date];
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
  result.product_source_units = std::move(records.entries());
  return result;
}

}  // namespace quorvex::core
