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

using royalty_detail::PayloadKey;

// The text get_val_str gives for a member's value, as a view: into the
// value for a JSON text (the common case, so no copy), into `scratch` for
// the other kinds.
std::string_view value_text(const JsonScalar* value, std::string& scratch) {
  if (value == nullptr) return {};
  switch (value->kind) {
    case JsonScalar::Kind::string: return trim_white_space(value->text);
    case JsonScalar::Kind::boolean: return value->boolean ? "true" : "false";
    case JsonScalar::Kind::unsigned_integer: scratch = std::to_string(value->unsigned_integer); return scratch;
    case JsonScalar::Kind::integer: scratch = std::to_string(value->integer); return scratch;
    case JsonScalar::Kind::floating: scratch = shortest_double_text(value->floating); return scratch;
    default: return {};
  }
}

// A JSON number as a double, as nlohmann's get<double> converts it.
std::optional<double> number_of(const JsonScalar& value) {
  switch (value.kind) {
    case JsonScalar::Kind::unsigned_integer: return static_cast<double>(value.unsigned_integer);
    case JsonScalar::Kind::integer: return static_cast<double>(value.integer);
    case JsonScalar::Kind::floating: return value.floating;
    default: return std::nullopt;
  }
}

// A value of a parsed payload in the form the report reads.
void scalar_of(const nlohmann::json& value, JsonScalar& out) {
  using Kind = JsonScalar::Kind;
  switch (value.type()) {
    case nlohmann::json::value_t::null: out.kind = Kind::null; break;
    case nlohmann::json::value_t::boolean: out.kind = Kind::boolean; out.boolean = value.get<bool>(); break;
    case nlohmann::json::value_t::number_unsigned:
      out.kind = Kind::unsigned_integer;
      out.unsigned_integer = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer:
      out.kind = Kind::integer;
      out.integer = value.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_float: out.kind = Kind::floating; out.floating = value.get<double>(); break;
    case nlohmann::json::value_t::string:
      out.kind = Kind::string;
      out.text = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array: out.kind = Kind::array; break;
    default: out.kind = Kind::object; break;  // objects, and binary values, read as no text and no number
  }
}

// A number written as text in a seller's report: "$1,200.50". Commas are
// thousands separators, never a decimal point. Deliberately narrower than the
// outside ad import's amount reader (parse_amount_cell in
// server/routes/royalty_external_ads.h), which also drops quotes, "£" and
// "€" and reads anything unreadable as 0: report payloads hold only "$" and
// ",", and here an unreadable figure must stay unknown, not become 0.
std::optional<double> parse_report_number(const std::string& text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '$' && c != ',') cleaned.push_back(c);
  }
  return parse_f64(trim_white_space(cleaned));
}

// The number get_val_num gives for a member's value.
double value_number(const JsonScalar* value) {
  if (value == nullptr) return 0;
  if (value->kind == JsonScalar::Kind::string) return parse_report_number(value->text).value_or(0.0);
  return number_of(*value).value_or(0.0);
}

std::string_view date_view(const PayloadFields& fields, std::string_view recorded_at,
                           std::string& scratch) {
  for (const PayloadKey key : {PayloadKey::order_date, PayloadKey::date, PayloadKey::recorded_at}) {
    const std::string_view text = value_text(fields.get(key), scratch);
    if (!text.empty()) return utf8_prefix(text, 10);
  }
  return utf8_prefix(recorded_at, 10);
}

SourceClass classify_source(const PayloadFields& fields, std::string& scratch) {
  std::string_view source = value_text(fields.get(PayloadKey::source_classification), scratch);
  if (source.empty()) source = value_text(fields.get(PayloadKey::source), scratch);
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
  const JsonScalar* value = fields.get(PayloadKey::royalty);
  if (value == nullptr) value = fields.get(PayloadKey::royalties);
  if (value == nullptr) return std::nullopt;
  if (value->kind == JsonScalar::Kind::string) return parse_report_number(value->text);
  return number_of(*value);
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

// The key of "date|PRODUCT" (see FactTable).
std::uint64_t key_id(FactTable& table, std::string_view date, std::uint32_t date_id,
                     const std::string& product) {
  if (date.find('|') == std::string_view::npos && product.find('|') == std::string::npos) {
    return (std::uint64_t{date_id} << 32) | table.products.intern(product);
  }
  std::string key;
  key.reserve(date.size() + 1 + product.size());
  key.append(date).push_back('|');
  key += product;
  return kOddKey | table.odd_keys.intern(key);
}

}  // namespace

PayloadFields::PayloadFields() {
  for (std::size_t i = 0; i < kPayloadKeyCount; ++i) members[i].key = kPayloadKeys[i].json_key;
}

void read_payload_fields(std::string_view payload_json, PayloadFields& fields) {
  // A refused text leaves no member found: the payload reads as {}.
  (void)read_json_selected_members(payload_json, fields.members);
}

void read_payload_fields(const nlohmann::json& payload, PayloadFields& fields) {
  for (JsonSelectedMember& member : fields.members) member.found = false;
  if (!payload.is_object()) return;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    for (JsonSelectedMember& member : fields.members) {
      if (member.key != it.key()) continue;
      scalar_of(*it, member.value);
      member.found = true;
      break;
    }
  }
}

bool is_us_marketplace(const PayloadFields& fields) {
  std::string scratch;
  return to_upper(value_text(fields.get(PayloadKey::marketplace), scratch)) == "US";
}

PreparedFact prepare_fact(FactTable& table, std::string_view import_type,
                          const PayloadFields& fields, std::string_view recorded_at) {
  PreparedFact fact;
  fact.kind = fact_kind(import_type);
  const std::string_view date = date_view(fields, recorded_at, table.scratch);
  fact.date = table.dates.intern(date);
  if (fact.kind == FactKind::other) return fact;

  std::string text_scratch;
  std::string_view product = value_text(fields.get(PayloadKey::asin), text_scratch);
  if (product.empty()) product = value_text(fields.get(PayloadKey::product_id), text_scratch);
  fact.key = key_id(table, date, fact.date, to_upper(product));
  fact.units = value_number(fields.get(PayloadKey::units));
  if (fact.kind == FactKind::ads_campaigns || fact.kind == FactKind::ads_search_terms) {
    fact.spend = value_number(fields.get(PayloadKey::spend));
  }
  if (fact.kind != FactKind::sale_or_royalty) return fact;

  fact.source_class = classify_source(fields, text_scratch);
  fact.royalty = royalty_of(fields);
  std::string_view group = value_text(fields.get(PayloadKey::group), text_scratch);
  if (group.empty()) group = value_text(fields.get(PayloadKey::royalty_group), text_scratch);
  fact.group = table.groups.intern(group);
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

namespace {

// The member `key` of `payload` in the form the report reads; null when absent.
const JsonScalar* member_scalar(const nlohmann::json& payload, std::string_view key, JsonScalar& out) {
  const nlohmann::json* value = find_json_member(payload, key);
  if (value == nullptr) return nullptr;
  scalar_of(*value, out);
  return &out;
}

}  // namespace

double get_val_num(const nlohmann::json& payload, std::string_view key) {
  JsonScalar value;
  return value_number(member_scalar(payload, key, value));
}

std::string get_val_str(const nlohmann::json& payload, std::string_view key) {
  JsonScalar value;
  std::string scratch;
  return std::string(value_text(member_scalar(payload, key, value), scratch));
}

std::string date_of(const nlohmann::json& payload, std::string_view recorded_at) {
  royalty_detail::PayloadFields fields;
  royalty_detail::read_payload_fields(payload, fields);
  std::string scratch;
  return std::string(date_view(fields, recorded_at, scratch));
}

}  // namespace quorvex::core
