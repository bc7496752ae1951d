// The royalty-group intelligence report.

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/time_util.h"
#include "common/ascii.h"
#include "common/unicode.h"
#include "core/royalty_engine.h"
#include "core/royalty_engine_detail.h"

namespace quorvex::core {

// Copied into every report's assumptions by finish; nothing in this file branches on its text.
const std::string_view kRoyaltyGroupNotice =
    "Amazon\u2019s complete qualification rules are not known here. Estimates evaluate only the "
    "thresholds you configure and do not predict or guarantee qualification.";

namespace {

using royalty_detail::FactKind;
using royalty_detail::FactTable;
using royalty_detail::PeriodSums;
using royalty_detail::PreparedFact;
using royalty_detail::SourceRecord;

// The clamps saturating_sub returns when a day count would overflow.
constexpr std::int64_t kMaxDays = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinDays = std::numeric_limits<std::int64_t>::min();

// Subtraction can only overflow upward when b is negative and downward when b is positive, so the
// sign of b picks the clamp: a = 0, b = INT64_MIN gives kMaxDays.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMaxDays : kMinDays;
  return difference;
}

bool is_report_type(std::string_view type) {
  return type == "sales" || type == "returns" || type == "royalties" || type == "adsCampaigns" ||
         type == "adsSearchTerms";
}

// Undone facts and facts of other types are left out before their payloads
// are read; so are returns, which nothing in the report counts.
bool is_counted(std::string_view import_type, bool undone) {
  // Both tests are needed: fact_kind alone would let a type such as "adsKeywords" through as other
  // ads, and is_report_type alone would let "returns" through.
  return !undone && is_report_type(import_type) &&
         royalty_detail::fact_kind(import_type) != FactKind::other;
}


// A NaN fails the comparison too, so NaN, like -3, becomes 0.
double non_negative(double value) { return value > 0 ? value : 0.0; }

// The extra non-organic units x that bring (N + x) / (T + x) up to the share.
double share_gap(double share, const PeriodTotals& period) {
  const double total = period.total_units;
  const double non_organic = period.non_organic_units;
  // With no units at all there is nothing to close, so the share adds no gap.
  if (total == 0) return 0;
  // A period without a computed share gives an infinite gap, which later leaves the threshold with
  // no distance or copy.
  if (!period.non_organic_share) return std::numeric_limits<double>::infinity();
  // A full share is unreachable while any organic unit exists, however many non-organic units are
  // added.
  if (share == 1 && total > non_organic) return std::numeric_limits<double>::infinity();
  // Solving (N + x) / (T + x) = s gives x = (sT - N) / (1 - s), rounded up to whole units: s =
  // 0.5, T = 100, N = 30 gives 40, and (30 + 40) / 140 = 0.5. With T == N and s = 1 the quotient
  // is 0/0, hence the NaN case below.
  const double units = std::ceil((share * total - non_organic) / (1 - share));
  return non_negative(units);  // a NaN quotient counts as 0
}

// The target is the rule listed right after the one whose name matches the reported group,
// ignoring ASCII case, so the settings' rule order sets the group ladder.
NextThreshold next_threshold(const RoyaltyGroupSettings& settings,
                             const std::optional<std::string>& reported_group,
                             const PeriodTotals& period) {
  NextThreshold next;
  // With no reported group only a rule named "" can match.
  const std::string_view current = reported_group ? std::string_view(*reported_group) : "";
  const auto& rules = settings.rules;
  auto match = std::find_if(rules.begin(), rules.end(), [&](const RoyaltyGroupRule& rule) {
    return equals_ignoring_ascii_case(rule.name, current);
  });
  // No match, or a match on the last rule, returns the default: no group, not configured, no
  // distance.
  if (match == rules.end() || std::next(match) == rules.end()) return next;
  const RoyaltyGroupRule& rule = *std::next(match);

  next.group = rule.name;
  if (!rule.minimum_total_units) next.unconfigured_fields.emplace_back("minimumTotalUnits");
  if (!rule.minimum_non_organic_units) next.unconfigured_fields.emplace_back("minimumNonOrganicUnits");
  if (!rule.minimum_non_organic_share) next.unconfigured_fields.emplace_back("minimumNonOrganicShare");
  // The group is still named, but configured stays false when none of the three thresholds is set.
  if (next.unconfigured_fields.size() == 3) return next;

  double total_part = 0;
  double non_organic_part = 0;
  double share_part = 0;
  if (rule.minimum_total_units) total_part = non_negative(*rule.minimum_total_units - period.total_units);
  if (rule.minimum_non_organic_units) {
    non_organic_part = non_negative(*rule.minimum_non_organic_units - period.non_organic_units);
  }
  if (rule.minimum_non_organic_share) share_part = share_gap(*rule.minimum_non_organic_share, period);
  // Every configured threshold must be met, so the units needed are the largest single gap: total
  // 300 of 500 and non-organic 60 of 100 give gaps 200 and 40, distance 200.
  const double distance = std::max({total_part, non_organic_part, share_part});

  next.configured = true;
  // An infinite share gap leaves configured true but distance and exact copy unset.
  if (std::isfinite(distance)) {
    next.distance = distance;
    next.exact_copy = "Based on your configured assumptions, you are approximately " +
                      plain_double_text(distance) + " units from the next threshold.";
  }
  return next;
}

// Spend is kept per report kind, and the flags record that a kind was seen even when its spend
// sums to 0.
struct AdSpendItem {
  double campaign_spend = 0;
  double search_term_spend = 0;
  bool has_campaign = false;
  bool has_search_terms = false;
};

// What the history keeps of each date of the period, fed one fact at a
// time: ad spend, and the group the day's own sales last named.
class DailyFold {
 public:
  void add(const PreparedFact& fact) {
    if (fact.kind == FactKind::ads_campaigns) {
      AdSpendItem& item = day(fact.date).spend;
      item.campaign_spend += fact.spend;
      item.has_campaign = true;
    } else if (fact.kind == FactKind::ads_search_terms) {
      AdSpendItem& item = day(fact.date).spend;
      item.search_term_spend += fact.spend;
      item.has_search_terms = true;
    } else if (fact.kind == FactKind::sale_or_royalty) {
      Day& entry = day(fact.date);
      // Id 0 is skipped, so it never clears a group set earlier that day; among nonzero ids the
      // last fact added wins.
      if (fact.group != 0) entry.own_group = fact.group;
    }
  }

  struct Day {
    bool seen = false;
    std::optional<std::uint32_t> own_group;  // id in FactTable::groups
    AdSpendItem spend;
  };

  // The dates seen, in order of first sight.
  const std::vector<std::uint32_t>& dates() const { return dates_; }
  // Does not grow the vector: only dates already passed to add are valid, which is why
  // daily_history calls it only with dates().
  Day& at(std::uint32_t date) { return days_[date]; }

 private:
  // The vector grows to cover each new id, and the seen flag keeps dates_ free of duplicates.
  Day& day(std::uint32_t date) {
    if (date >= days_.size()) days_.resize(std::size_t{date} + 1);
    Day& entry = days_[date];
    if (!entry.seen) {
      entry.seen = true;
      dates_.push_back(date);
    }
    return entry;
  }

  std::vector<Day> days_;  // by date id
  std::vector<std::uint32_t> dates_;
};

// The day-by-day history of the period: ad spend, royalties, the running
// non-organic share and net earnings, each day under the group the seller's
// reports last named.
std::vector<DatedRoyaltyMetric> daily_history(const FactTable& table, DailyFold& days,
                                              const PeriodSums& period,
                                              const std::vector<ReportedGroupHistoryEntry>& reported) {
  // Copied because it is sorted: ids are in first-seen order, and the YYYY-MM-DD texts sort
  // chronologically.
  std::vector<std::uint32_t> dates = days.dates();
  std::sort(dates.begin(), dates.end(), [&](std::uint32_t a, std::uint32_t b) {
    return table.dates.text(a) < table.dates.text(b);
  });

  std::vector<DatedRoyaltyMetric> history;
  history.reserve(dates.size());
  // The totals run from the first dated day, so each day's share is cumulative up to and including
  // that day.
  double running_total = 0;
  double running_non_organic = 0;
  for (std::uint32_t date : dates) {
    DatedRoyaltyMetric entry;
    entry.date = std::string(table.dates.text(date));
    DailyFold::Day& day = days.at(date);
    if (day.own_group) entry.group = std::string(table.groups.text(*day.own_group));
    const AdSpendItem& item = day.spend;
    // A campaign report and a search-term report of one day describe the
    // same spend: take one, never their sum.
    entry.ad_spend = item.has_campaign ? item.campaign_spend : item.search_term_spend;
    entry.has_ads = item.has_campaign || item.has_search_terms;
    if (date < period.royalty_by_date.size()) entry.royalties = period.royalty_by_date[date];
    entry.has_royalty = entry.royalties.has_value();
    // Units are added only for dates the period sums flag as having units; other dates keep the
    // running share unchanged.
    if (date < period.has_units.size() && period.has_units[date]) {
      running_total += period.units_by_date[date].total_units;
      running_non_organic += period.units_by_date[date].non_organic_units;
    }
    // Days before any units leave the share null rather than 0.
    if (running_total > 0) entry.non_organic_share = running_non_organic / running_total;
    // Net earnings need both figures: royalties 12 and spend 5 give 7, while a day without ads has
    // none.
    if (entry.royalties && entry.has_ads) entry.net_earnings = *entry.royalties - entry.ad_spend;

    // The group the seller's reports last named on or before this date wins
    // over the group of the day's own facts.
    auto later = std::upper_bound(reported.begin(), reported.end(), entry.date,
                                  [](const std::string& d, const ReportedGroupHistoryEntry& e) {
                                    // upper_bound needs the reported entries sorted by date; it
                                    // finds the first entry after this date, and its predecessor
                                    // is the last on or before it. Entries on 03-01 and 03-10 give
                                    // 03-01 for date 03-05.
                                    return d < e.date;
                                  });
    if (later != reported.begin()) entry.group = std::prev(later)->group;
    history.push_back(std::move(entry));
  }
  return history;
}

// Nullable totals are written as JSON null rather than being omitted, so every key is always
// present.
void write_period(JsonWriter& w, const PeriodTotals& p) {
  w.begin_object();
  w.key("start"); w.string(p.start);
  w.key("end"); w.string(p.end);
  w.key("totalUnits"); w.number(p.total_units);
  w.key("organicUnits"); w.number(p.organic_units);
  w.key("attributedAdUnits"); w.number(p.attributed_ad_units);
  w.key("attributedExternalUnits"); w.number(p.attributed_external_units);
  w.key("unknownAttributionUnits"); w.number(p.unknown_attribution_units);
  w.key("nonOrganicUnits"); w.number(p.non_organic_units);
  w.key("nonOrganicShare"); w.number_or_null(p.non_organic_share);
  w.key("totalRoyalty"); w.number_or_null(p.total_royalty);
  w.key("royaltyPerUnit"); w.number_or_null(p.royalty_per_unit);
  w.end_object();
}

// Echoes the settings under the same field names describe_json reads, so the output can be read
// back as settings.
void write_settings(JsonWriter& w, const RoyaltyGroupSettings& s) {
  w.begin_object();
  w.key("qualifyingPeriodDays"); w.integer(s.qualifying_period_days);
  w.key("includeUnknownInNonOrganic"); w.boolean(s.include_unknown_in_non_organic);
  w.key("rules");
  w.begin_array();
  for (const RoyaltyGroupRule& rule : s.rules) {
    w.begin_object();
    w.key("name"); w.string(rule.name);
    w.key("minimumTotalUnits"); w.number_or_null(rule.minimum_total_units);
    w.key("minimumNonOrganicUnits"); w.number_or_null(rule.minimum_non_organic_units);
    w.key("minimumNonOrganicShare"); w.number_or_null(rule.minimum_non_organic_share);
    w.key("royaltyPerUnit"); w.number_or_null(rule.royalty_per_unit);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::pair<std::string, std::string> qualifying_period(std::string_view as_of,
                                                      std::int64_t qualifying_period_days) {
  // End is the raw 10-character prefix of as_of; only the start is reformatted.
  const std::string_view end = utf8_prefix(as_of, 10);
  const FixedWidthDay fields = read_fixed_width_day(end);
  // A missing year, month or day falls back to 2026, 1 or 1 on its own.
  const std::int64_t end_days =
      days_from_civil(fields.year.value_or(2026), fields.month.value_or(1), fields.day.value_or(1));
  // Both ends are inclusive, hence days - 1: end 2024-03-31 with 30 days starts 2024-03-02. A
  // period of 0 days puts the start after the end, so no date falls inside.
  const std::int64_t start_days =
      saturating_sub(end_days, saturating_sub(qualifying_period_days, 1));
  return {format_civil_date(civil_from_days(start_days)), std::string(end)};
}

// Held through a unique_ptr so the builder moves cheaply; fields is reused for every fact's
// payload.
struct RoyaltyGroupReportBuilder::State {
  RoyaltyGroupSettings settings;
  std::string start;
  std::string end;
  FactTable table;
  royalty_detail::PayloadFields fields;
  // Grows lazily to cover each newly interned date id.
  std::vector<bool> date_in_period;  // by date id
  royalty_detail::KeyFold keys;      // sales and royalties of every date, the period's advertising
  DailyFold days;                    // the period's facts
  std::size_t fact_count = 0;

  // Aggregates a fact of a report type (`fields` read from its payload).
  void add_prepared(std::string_view import_type, std::string_view recorded_at) {
    // Facts of other marketplaces are dropped before prepare_fact, so they intern nothing.
    if (!royalty_detail::is_us_marketplace(fields)) return;
    const PreparedFact fact = royalty_detail::prepare_fact(table, import_type, fields, recorded_at);
    // prepare_fact may have interned new dates, so flags are added for every new id before the
    // fact's date is looked up.
    for (std::uint32_t date = static_cast<std::uint32_t>(date_in_period.size()); date < table.dates.size(); ++date) {
      const std::string_view text = table.dates.text(date);
      // Plain text comparison, valid because dates and period bounds share the YYYY-MM-DD form.
      date_in_period.push_back(start <= text && text <= end);
    }
    const bool in_period = date_in_period[fact.date];
    // Key sums see facts of every date with their period flag; the daily fold sees only period
    // facts.
    keys.add(table, fact, in_period);
    if (in_period) days.add(fact);
  }
};

RoyaltyGroupReportBuilder::RoyaltyGroupReportBuilder(RoyaltyGroupSettings settings, std::string_view as_of)
    : state_(std::make_unique<State>()) {
  // The period is derived from the settings before they are moved into the state.
  std::tie(state_->start, state_->end) = qualifying_period(as_of, settings.qualifying_period_days);
  state_->settings = std::move(settings);
}

RoyaltyGroupReportBuilder::~RoyaltyGroupReportBuilder() = default;
RoyaltyGroupReportBuilder::RoyaltyGroupReportBuilder(RoyaltyGroupReportBuilder&&) noexcept = default;
RoyaltyGroupReportBuilder& RoyaltyGroupReportBuilder::operator=(RoyaltyGroupReportBuilder&&) noexcept = default;

void RoyaltyGroupReportBuilder::add(std::string_view import_type, std::string_view payload_json,
                                    std::string_view recorded_at, bool undone) {
  // Every call counts, including facts that are skipped just below.
  ++state_->fact_count;
  if (!is_counted(import_type, undone)) return;
  royalty_detail::read_payload_fields(payload_json, state_->fields);
  state_->add_prepared(import_type, recorded_at);
}

void RoyaltyGroupReportBuilder::add(const FactInput& fact) {
  ++state_->fact_count;
  if (!is_counted(fact.import_type, is_undone(fact.undone))) return;
  royalty_detail::read_payload_fields(fact.payload, state_->fields);
  // A missing recordedAt becomes empty, so a payload without its own date gets an empty date.
  state_->add_prepared(fact.import_type, fact.recorded_at ? std::string_view(*fact.recorded_at) : "");
}

std::size_t RoyaltyGroupReportBuilder::fact_count() const { return state_->fact_count; }

// Moves start, end and settings out of the state, so finish must be called once, after every add.
RoyaltyGroupIntelligence RoyaltyGroupReportBuilder::finish() {
  State& state = *state_;
  const bool include_unknown = state.settings.include_unknown_in_non_organic;
  RoyaltyGroupIntelligence report;
  royalty_detail::GroupSums groups;
  // Group history uses records of every date; the period totals below use only dates flagged in
  // period.
  state.keys.history_records([&](const SourceRecord& record) { groups.add(record); });
  PeriodSums period;
  period.totals.start = state.start;
  period.totals.end = state.end;
  auto in_period = [&](std::uint32_t date) {
    return date < state.date_in_period.size() && state.date_in_period[date];
  };
  state.keys.period_records(in_period, [&](const SourceRecord& record) { period.add(record, include_unknown); });
  // Must follow every period record: the totals are incomplete until finished.
  period.finish(include_unknown);

  CurrentState& current = report.current;
  current.reported_group_history = groups.entries(state.table);
  if (!current.reported_group_history.empty()) {
    // The latest history entry's group becomes the current reported group.
    current.reported_group = current.reported_group_history.back().group;
  }
  current.period = period.totals;

  // Needs the reported group and period totals set just above; daily_history then needs the
  // date-ordered reported history.
  report.next_threshold = next_threshold(state.settings, current.reported_group, current.period);
  report.history = daily_history(state.table, state.days, period, current.reported_group_history);

  Assumptions& assumptions = report.assumptions;
  assumptions.notice = std::string(kRoyaltyGroupNotice);
  assumptions.configured_only = true;
  assumptions.qualifying_period_days = state.settings.qualifying_period_days;
  assumptions.period_start = std::move(state.start);
  assumptions.period_end = std::move(state.end);
  assumptions.include_unknown_in_non_organic = include_unknown;
  report.settings = std::move(state.settings);
  return report;
}

RoyaltyGroupIntelligence build_royalty_group_intelligence(const std::vector<FactInput>& facts,
                                                          const RoyaltyGroupSettings& settings,
                                                          std::string_view as_of) {
  // The builder copies the settings, leaving the caller's untouched.
  RoyaltyGroupReportBuilder builder(settings, as_of);
  for (const FactInput& fact : facts) builder.add(fact);
  return builder.finish();
}

std::string write_royalty_group_intelligence_json(const RoyaltyGroupIntelligence& report) {
  JsonWriter w;
  // Keys are written in a fixed order, and nullable fields appear as null rather than being
  // dropped.
  w.begin_object();

  const Assumptions& a = report.assumptions;
  w.key("assumptions");
  w.begin_object();
  w.key("notice"); w.string(a.notice);
  w.key("configuredOnly"); w.boolean(a.configured_only);
  w.key("qualifyingPeriodDays"); w.integer(a.qualifying_period_days);
  w.key("periodStart"); w.string(a.period_start);
  w.key("periodEnd"); w.string(a.period_end);
  w.key("includeUnknownInNonOrganic"); w.boolean(a.include_unknown_in_non_organic);
  w.end_object();

  w.key("settings");
  write_settings(w, report.settings);

  const CurrentState& c = report.current;
  w.key("current");
  w.begin_object();
  w.key("reportedGroup"); w.string_or_null(c.reported_group);
  w.key("reportedGroupHistory");
  w.begin_array();
  for (const ReportedGroupHistoryEntry& e : c.reported_group_history) {
    w.begin_object();
    w.key("group"); w.string(e.group);
    w.key("date"); w.string(e.date);
    w.key("units"); w.number(e.units);
    w.key("royalties"); w.number(e.royalties);
    w.end_object();
  }
  w.end_array();
  w.key("period");
  write_period(w, c.period);
  w.end_object();

  const NextThreshold& n = report.next_threshold;
  w.key("nextThreshold");
  w.begin_object();
  w.key("group"); w.string_or_null(n.group);
  w.key("configured"); w.boolean(n.configured);
  w.key("distance"); w.number_or_null(n.distance);
  w.key("exactCopy"); w.string_or_null(n.exact_copy);
  w.key("unconfiguredFields");
  w.begin_array();
  for (const std::string& field : n.unconfigured_fields) w.string(field);
  w.end_array();
  w.end_object();

  w.key("history");
  w.begin_array();
  for (const DatedRoyaltyMetric& m : report.history) {
    w.begin_object();
    w.key("date"); w.string(m.date);
    w.key("group"); w.string_or_null(m.group);
    w.key("adSpend"); w.number(m.ad_spend);
    w.key("hasAds"); w.boolean(m.has_ads);
    w.key("hasRoyalty"); w.boolean(m.has_royalty);
    w.key("nonOrganicShare"); w.number_or_null(m.non_organic_share);
    w.key("royalties"); w.number_or_null(m.royalties);
    w.key("netEarnings"); w.number_or_null(m.net_earnings);
    w.end_object();
  }
  w.end_array();

  w.end_object();
  return w.take();
}

CoreResult<std::string> build_royalty_group_intelligence_json(std::string_view facts_json,
                                                              std::string_view settings_json,
                                                              std::string_view as_of) {
  Result<std::vector<FactInput>> facts = read_fact_inputs(facts_json);
  // The settings text is not read when the facts text fails.
  if (!facts) return generic_failure("Invalid facts JSON: " + facts.error().message);
  Result<RoyaltyGroupSettings> settings = read_royalty_group_settings(settings_json);
  if (!settings) return generic_failure("Invalid settings JSON: " + settings.error().message);
  return write_royalty_group_intelligence_json(
      build_royalty_group_intelligence(*facts, *settings, as_of));
}

}  // namespace quorvex::core
