// Royalty-group facts: reading the input records, the payload accessors,
// and the prepared form of a fact.


#include "common/json_reader.h"
#include "common/numbers.h"
#include "common/unicode.h"
#include "core/normalize.h"
#include "core/royalty_engine.h"
#include "core/royalty_engine_detail.h"

namespace quorvex::core {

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

namespace {

using royalty_detail::FactKind;
using royalty_detail::FactTable;
using royalty_detail::PayloadFields;
using royalty_detail::PreparedFact;
using royalty_detail::SourceClass;

// The text get_val_str gives for a member's value, as a view: into the
// payload for a JSON text (the common case, so no copy), into `scratch` for
// the other kinds.
std::string_view value_text(const nlohmann::json* value, std::string& scratch) {
  if (value == nullptr) return {};
  if (value->is_string()) return trim_white_space(value->get_ref<const std::string&>());
  scratch = json_value_text(*value);
  return scratch;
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

// The number get_val_num gives for a member's value.
double value_number(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    return parse_report_number(value->get_ref<const std::string&>()).value_or(0.0);
  }
  return 0;
}

std::string_view date_view(const PayloadFields& fields, std::string_view recorded_at,
                           std::string& scratch) {
  for (const nlohmann::json* value : {fields.order_date, fields.date, fields.recorded_at}) {
    const std::string_view text = value_text(value, scratch);
    if (!text.empty()) return utf8_prefix(text, 10);
  }
  return utf8_prefix(recorded_at, 10);
}

SourceClass classify_source(const PayloadFields& fields, std::string& scratch) {
  std::string_view source = value_text(fields.source_classification, scratch);
  if (source.empty()) source = value_text(fields.source, scratch);
  const std::string lowered = to_lower(source);
  auto contains = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  // "ad" is tested first and anywhere: "broadcast" counts as advertising.
  if (contains("ad") || contains("sponsored") || contains("paid")) return SourceClass::ads;
  if (contains("organic")) return SourceClass::organic;
  if (contains("external") || contains("off amazon") || contains("off-amazon")) {
    return SourceClass::external;
  }
  return SourceClass::unknown;
}

// `royalty` wins over `royalties` whenever the key is present, even as null.
std::optional<double> royalty_of(const PayloadFields& fields) {
  const nlohmann::json* value = fields.royalty != nullptr ? fields.royalty : fields.royalties;
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_report_number(value->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

namespace royalty_detail {

std::string_view source_class_name(SourceClass source_class) {
  switch (source_class) {
    case SourceClass::ads: return "ads";
    case SourceClass::organic: return "organic";
    case SourceClass::external: return "external";
    case SourceClass::unknown: break;
  }
  return "unknown";
}

FactKind fact_kind(std::string_view import_type) {
  if (import_type == "sales" || import_type == "royalties") return FactKind::sale_or_royalty;
  if (import_type == "adsCampaigns") return FactKind::ads_campaigns;
  if (import_type == "adsSearchTerms") return FactKind::ads_search_terms;
  if (import_type.starts_with("ads")) return FactKind::other_ads;
  return FactKind::other;
}

namespace {

// The id of the key "date|PRODUCT".
std::uint32_t key_id(FactTable& table, std::string_view date, std::uint32_t date_id,
                     const std::string& product) {
  auto key_text = [&] {
    std::string key;
    key.reserve(date.size() + 1 + product.size());
    key.append(date).push_back('|');
    key += product;
    return key;
  };
  if (date.find('|') != std::string_view::npos || product.find('|') != std::string::npos) {
    return table.keys.intern(key_text());
  }
  const std::uint64_t pair = (std::uint64_t{date_id} << 32) | table.products.intern(product);
  return table.key_of_pair.find_or_add(pair, [&] { return table.keys.intern(key_text()); });
}

}  // namespace

PayloadFields payload_fields(const nlohmann::json& payload) {
  PayloadFields fields;
  if (!payload.is_object()) return fields;
  // One walk over the members instead of a lookup per name.
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json* value = &*it;
    switch (key.size()) {
      case 4:
        if (key == "date") fields.date = value;
        else if (key == "asin") fields.asin = value;
        break;
      case 5:
        if (key == "units") fields.units = value;
        else if (key == "spend") fields.spend = value;
        else if (key == "group") fields.group = value;
        break;
      case 6:
        if (key == "source") fields.source = value;
        break;
      case 7:
        if (key == "royalty") fields.royalty = value;
        break;
      case 9:
        if (key == "orderDate") fields.order_date = value;
        else if (key == "productId") fields.product_id = value;
        else if (key == "royalties") fields.royalties = value;
        break;
      case 10:
        if (key == "recordedAt") fields.recorded_at = value;
        break;
      case 11:
        if (key == "marketplace") fields.marketplace = value;
        break;
      case 12:
        if (key == "royaltyGroup") fields.royalty_group = value;
        break;
      case 20:
        if (key == "sourceClassification") fields.source_classification = value;
        break;
      default:
        break;
    }
  }
  return fields;
}

bool is_us_marketplace(const PayloadFields& fields) {
  std::string scratch;
  return to_upper(value_text(fields.marketplace, scratch)) == "US";
}

PreparedFact prepare_fact(FactTable& table, std::string_view import_type,
                          const PayloadFields& fields, std::string_view recorded_at) {
  PreparedFact fact;
  fact.kind = fact_kind(import_type);
  const std::string_view date = date_view(fields, recorded_at, table.scratch);
  fact.date = table.dates.intern(date);
  if (fact.kind == FactKind::other) return fact;

  std::string text_scratch;
  std::string_view product = value_text(fields.asin, text_scratch);
  if (product.empty()) product = value_text(fields.product_id, text_scratch);
  fact.key = key_id(table, date, fact.date, to_upper(product));
  fact.units = value_number(fields.units);
  if (fact.kind == FactKind::ads_campaigns || fact.kind == FactKind::ads_search_terms) {
    fact.spend = value_number(fields.spend);
  }
  if (fact.kind != FactKind::sale_or_royalty) return fact;

  fact.source_class = classify_source(fields, text_scratch);
  fact.royalty = royalty_of(fields);
  std::string_view group = value_text(fields.group, text_scratch);
  if (group.empty()) group = value_text(fields.royalty_group, text_scratch);
  fact.group = std::string(group);
  return fact;
}

}  // namespace royalty_detail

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
  return value_number(find_json_member(payload, key));
}

std::string get_val_str(const nlohmann::json& payload, std::string_view key) {
  std::string scratch;
  return std::string(value_text(find_json_member(payload, key), scratch));
}

std::string date_of(const nlohmann::json& payload, std::string_view recorded_at) {
  std::string scratch;
  return std::string(date_view(royalty_detail::payload_fields(payload), recorded_at, scratch));
}

}  // namespace quorvex::core
