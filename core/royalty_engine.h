#pragma once
// Royalty estimation and royalty-group intelligence.
//
// Three layers, each usable on its own:
// - estimate_unit_royalty_fast: what one sale earns, from a price, a product
//   type and a tier (or a known royalty rate).
// - The fact layer: imported facts (free-form JSON payloads tagged with their
//   import type) aggregated per date and product into organic and
//   non-organic units, period totals and the royalty groups the seller's own
//   reports name.
// - The report: the fact layer over a qualifying period ending on an as-of
//   date, the distance to the next configured royalty group and a daily
//   history with ad spend and net earnings, read from and written as JSON.
//
// Everything here is pure: no state, no I/O, safe to call from any thread.
// No amount of the fact layer or the report is rounded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorvex::core {

// ---------------------------------------------------------------------------
// Unit-royalty estimate

// The estimated royalty of one unit, rounded to cents with round_currency.
// With a `royalty_rate` greater than 0 the estimate is price x rate (no floor,
// so a negative price gives a negative estimate). Otherwise it is the tier
// factor (0.78 for a tier containing "premium", 0.68 for "creator" or
// "standard", else 0.74; the tier lower-cased first) times the price less the
// product type's base cost (the type trimmed and matched exactly; 13.38 for an
// unknown type), and never below 0. A non-finite input gives 0. Never fails.
double estimate_unit_royalty_fast(std::string_view product_type, double price,
                                  std::string_view tier,
                                  std::optional<double> royalty_rate);

// ---------------------------------------------------------------------------
// Input records

// One imported fact. `payload` is any JSON value; `provenance` is read and
// not used; `undone` is any JSON value (see is_undone).
struct FactInput {
  std::string import_type;                  // importType
  nlohmann::json payload;                   // payload (required, null allowed)
  std::optional<nlohmann::json> provenance; // provenance
  std::optional<std::string> recorded_at;   // recordedAt
  std::optional<nlohmann::json> undone;     // undone
};

// One rung of the seller's ladder of royalty groups. An absent threshold is
// not configured. The share is a fraction between 0 and 1.
struct RoyaltyGroupRule {
  std::string name;
  std::optional<double> minimum_total_units;
  std::optional<double> minimum_non_organic_units;
  std::optional<double> minimum_non_organic_share;
  std::optional<double> royalty_per_unit;
};

// The seller's assumptions. `rules` runs from the lowest group to the highest.
struct RoyaltyGroupSettings {
  std::int64_t qualifying_period_days = 0;
  bool include_unknown_in_non_organic = false;
  std::vector<RoyaltyGroupRule> rules;
};

// Reads a JSON array of FactInput records (each an object by exact keys, or an
// array of its 5 values). On failure the error is the reader's message with
// its position, e.g. "missing field `importType` at line 1 column 14".
Result<std::vector<FactInput>> read_fact_inputs(std::string_view json_text);

// Reads one RoyaltyGroupSettings record (object, or array of its 3 values;
// each rule an object or an array of its 5 values). No member has a default.
Result<RoyaltyGroupSettings> read_royalty_group_settings(std::string_view json_text);

// True when a fact's `undone` marks it as undone: JSON true, or an integer
// other than 0 that fits a signed 64-bit integer. Anything else (absent,
// null, false, 0, 1.0, "true", arrays, objects) keeps the fact.
bool is_undone(const std::optional<nlohmann::json>& undone);

// ---------------------------------------------------------------------------
// Payload accessors. None fails.

// The number under `key`: a JSON number as is; a JSON text with every "$"
// and "," removed, trimmed and parsed as a decimal float (else 0); anything
// else, a missing key or a payload that is not an object gives 0.
double get_val_num(const nlohmann::json& payload, std::string_view key);

// The text under `key`: a JSON text trimmed; a boolean as "true"/"false"; an
// integer as its digits, any other number in the JSON writer's shortest form;
// null, arrays, objects, a missing key or a non-object payload give "".
std::string get_val_str(const nlohmann::json& payload, std::string_view key);

// The date of a fact: the first non-empty of the payload's `orderDate`,
// `date` and `recordedAt` (as get_val_str gives them), else `recorded_at`;
// cut to its first 10 bytes, never inside a multi-byte character. Not checked
// to be a date.
std::string date_of(const nlohmann::json& payload, std::string_view recorded_at);

// ---------------------------------------------------------------------------
// Aggregation

// A fact as the aggregation sees it. The pointers refer to storage the caller
// keeps alive for the duration of the call.
struct FactTuple {
  std::string_view import_type;
  const nlohmann::json* payload = nullptr;
  std::string_view recorded_at;  // "" when the fact had none
};

// Units of one date and product under one attribution.
struct ProductSourceUnits {
  std::optional<double> royalty;
  std::string date;
  std::string source_class;  // "ads", "organic", "external" or "unknown"
  std::string group;         // may be empty
  double units = 0;
};

struct PeriodTotals {
  std::string start;
  std::string end;
  double total_units = 0;
  double organic_units = 0;
  double attributed_ad_units = 0;
  double attributed_external_units = 0;
  double unknown_attribution_units = 0;
  double non_organic_units = 0;
  std::optional<double> non_organic_share;
  std::optional<double> total_royalty;
  std::optional<double> royalty_per_unit;
};

// Units and royalties that the seller's reports put in one group on one date.
struct ReportedGroupHistoryEntry {
  std::string group;
  std::string date;
  double units = 0;
  double royalties = 0;
};

struct DateUnits {
  double total_units = 0;
  double non_organic_units = 0;
};

struct ReportedGroupAggregate {
  PeriodTotals totals;
  // Ordered by date, then group, both byte-wise ascending.
  std::vector<ReportedGroupHistoryEntry> reported_group_history;
  // Keyed "date|PRODUCT|class"; kept in the order the records were made.
  std::vector<std::pair<std::string, ProductSourceUnits>> product_source_units;
  std::unordered_map<std::string, DateUnits> units_by_date;
};

// Aggregates the facts whose import type is "royalties", "sales" or begins
// with "ads" (others are skipped) per date and product, splits each
// product's units between advertising and its own source class, and totals
// them. Does not filter by date: `start` and `end` are only copied into the
// totals. Never fails.
ReportedGroupAggregate aggregate_reported_group(const std::vector<FactTuple>& facts,
                                                bool include_unknown_in_non_organic,
                                                std::string_view start,
                                                std::string_view end);

// ---------------------------------------------------------------------------
// The report

struct Assumptions {
  std::string notice;
  bool configured_only = true;
  std::int64_t qualifying_period_days = 0;
  std::string period_start;
  std::string period_end;
  bool include_unknown_in_non_organic = false;
};

struct CurrentState {
  std::optional<std::string> reported_group;
  std::vector<ReportedGroupHistoryEntry> reported_group_history;
  PeriodTotals period;
};

struct NextThreshold {
  std::optional<std::string> group;
  bool configured = false;
  std::optional<double> distance;
  std::optional<std::string> exact_copy;
  std::vector<std::string> unconfigured_fields;
};

struct DatedRoyaltyMetric {
  std::string date;
  std::optional<std::string> group;
  double ad_spend = 0;
  bool has_ads = false;
  bool has_royalty = false;
  std::optional<double> non_organic_share;
  std::optional<double> royalties;
  std::optional<double> net_earnings;
};

struct RoyaltyGroupIntelligence {
  Assumptions assumptions;
  RoyaltyGroupSettings settings;
  CurrentState current;
  NextThreshold next_threshold;
  std::vector<DatedRoyaltyMetric> history;
};

// The fixed notice of every report.
extern const std::string_view kRoyaltyGroupNotice;

// The first and last day of the qualifying period that ends on `as_of` (its
// first 10 bytes, used unchanged as the end text; the start is computed from
// the year, month and day read from it, with 2026-01-01 for parts that do
// not read). Arithmetic saturates, so any period length is safe.
std::pair<std::string, std::string> qualifying_period(std::string_view as_of,
                                                      std::int64_t qualifying_period_days);

// The report over already-read facts and settings. Facts that are undone,
// not of the report's five import types or not of the US marketplace are left
// out. Never fails.
RoyaltyGroupIntelligence build_royalty_group_intelligence(const std::vector<FactInput>& facts,
                                                          const RoyaltyGroupSettings& settings,
                                                          std::string_view as_of);

// The report built one fact at a time, for callers that read the facts from
// storage: it keeps what the report aggregates in compact form (a few
// numbers and ids per date and product, one record per date, each text
// once), never the facts, and reads each payload without building a JSON
// tree. Adding the facts of a list in order and finishing
// gives exactly build_royalty_group_intelligence over that list. Move-only;
// one thread at a time.
class RoyaltyGroupReportBuilder {
 public:
  RoyaltyGroupReportBuilder(RoyaltyGroupSettings settings, std::string_view as_of);
  ~RoyaltyGroupReportBuilder();
  RoyaltyGroupReportBuilder(RoyaltyGroupReportBuilder&&) noexcept;
  RoyaltyGroupReportBuilder& operator=(RoyaltyGroupReportBuilder&&) noexcept;

  // A fact whose payload is JSON text. A text that read_json_value refuses,
  // or a value that is not an object, counts as {} (as a FactInput whose
  // payload is {}). `recorded_at` is "" for a fact that has none.
  void add(std::string_view import_type, std::string_view payload_json, std::string_view recorded_at,
           bool undone);
  // A fact already read.
  void add(const FactInput& fact);

  // The facts added so far, counted or not.
  std::size_t fact_count() const;

  // The report over the facts added. Call once; the builder is spent.
  RoyaltyGroupIntelligence finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The compact JSON text of a report, members in declared order.
std::string write_royalty_group_intelligence_json(const RoyaltyGroupIntelligence& report);

// Reads the facts and the settings, builds the report and writes it. Fails
// with "Invalid facts JSON: <reader message>" or "Invalid settings JSON:
// <reader message>" (the facts are read first; the settings are not read
// when the facts fail).
CoreResult<std::string> build_royalty_group_intelligence_json(std::string_view facts_json,
                                                              std::string_view settings_json,
                                                              std::string_view as_of);

}  // namespace quorvex::core
