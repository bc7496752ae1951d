// The advertising report of one profile: its statements over Profile, Metric
// and Entity, the window of calendar days, and the figures derived from the
// summed measures.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/numbers.h"
#include "common/time_util.h"
#include "server/routes/ads.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

// ---- Statements ----

// ?1 profile id: profileId (text), accountName, marketplace, countryCode,
// currencyCode (optional texts).
constexpr std::string_view kProfileSql =
    "SELECT profileId, accountName, marketplace, countryCode, currencyCode FROM Profile "
    "WHERE profileId = ?1";

// ?1 profile id, ?2 first day, ?3 last day: the number of rows (integer) and
// the sums of impressions, clicks, cost, sales and purchases (doubles).
constexpr std::string_view kTotalsSql =
    "SELECT COUNT(*), COALESCE(SUM(impressions), 0.0), COALESCE(SUM(clicks), 0.0), "
    "COALESCE(SUM(cost), 0.0), COALESCE(SUM(sales), 0.0), COALESCE(SUM(purchases), 0.0) "
    "FROM Metric WHERE profileId = ?1 AND kind = 'campaign' AND date >= ?2 AND date <= ?3";

// As kTotalsSql per campaign: dimensionKey (text), then the five sums.
constexpr std::string_view kCampaignSumsSql =
    "SELECT dimensionKey, COALESCE(SUM(impressions), 0.0), COALESCE(SUM(clicks), 0.0), "
    "COALESCE(SUM(cost), 0.0), COALESCE(SUM(sales), 0.0), COALESCE(SUM(purchases), 0.0) "
    "FROM Metric WHERE profileId = ?1 AND kind = 'campaign' AND date >= ?2 AND date <= ?3 "
    "GROUP BY dimensionKey";

// ?1 profile id: each campaign's entityId and its fields (JSON text).
constexpr std::string_view kCampaignEntitiesSql =
    "SELECT entityId, fields FROM Entity WHERE profileId = ?1 AND resource = 'campaign'";

// ---- Figures from sums ----

// The unrounded sums of the five measures over some Metric rows.
struct MeasureSums {
  double impressions = 0;
  double clicks = 0;
  double cost = 0;
  double sales = 0;
  double purchases = 0;
};

// The figures a totals object and a campaign record share. Every ratio is
// taken over the unrounded sums; the net royalty subtracts the raw cost from
// the already rounded gross royalties.
void add_figures(nlohmann::json& out, const MeasureSums& sums) {
  const double spend = round_cents(sums.cost);
  const double gross_royalties = round_cents(sums.sales * 0.25);
  const std::int64_t purchases = saturating_to_i64(sums.purchases);
  out["acos"] = sums.sales > 0 ? nlohmann::json(percent_of(sums.cost, sums.sales)) : nlohmann::json();
  out["clicks"] = saturating_to_i64(sums.clicks);
  out["cost"] = spend;
  out["cpc"] = sums.clicks > 0 ? round_cents(sums.cost / sums.clicks) : 0.0;
  out["grossRoyalties"] = gross_royalties;
  out["impressions"] = saturating_to_i64(sums.impressions);
  out["netRoyalty"] = round_cents(gross_royalties - sums.cost);
  out["orders"] = purchases;
  out["purchases"] = purchases;
  out["roas"] = sums.cost > 0 ? round_cents(sums.sales / sums.cost) : 0.0;
  out["sales"] = round_cents(sums.sales);
  out["spend"] = spend;
}

// ---- Campaigns ----

// The attributes of a campaign entity that the report shows.
struct CampaignAttributes {
  std::string name = "Unnamed Campaign";
  std::string state = "ENABLED";
  std::string targeting_type = "AUTO";
  double daily_budget = 0;
};

std::string text_member_or(const nlohmann::json& fields, std::string_view key, std::string fallback) {
  const nlohmann::json* member = find_json_member(fields, key);
  return member && member->is_string() ? member->get<std::string>() : std::move(fallback);
}

// The campaign entities of a profile by id. Rows that cannot be read or
// whose fields are not JSON are left out.
Result<std::map<std::string, CampaignAttributes>> campaign_entities(const db::Connection& connection,
                                                                    std::string_view profile_id) {
  auto rows = db::query_rows<std::string, std::string>(connection, kCampaignEntitiesSql, profile_id);
  if (!rows) return std::move(rows).take_error();
  std::map<std::string, CampaignAttributes> entities;
  for (auto& [entity_id, fields_text] : *rows) {
    JsonResult<nlohmann::json> fields = read_json_value(fields_text);
    if (!fields) continue;
    CampaignAttributes attributes;
    attributes.name = text_member_or(*fields, "name", std::move(attributes.name));
    attributes.state = text_member_or(*fields, "state", std::move(attributes.state));
    attributes.targeting_type =
        text_member_or(*fields, "targetingType", std::move(attributes.targeting_type));
    if (const nlohmann::json* budget = find_json_member(*fields, "dailyBudget");
        budget && budget->is_number()) {
      attributes.daily_budget = budget->get<double>();
    }
    entities.insert_or_assign(std::move(entity_id), std::move(attributes));
  }
  return entities;
}

// The order key of a record: its spend, a NaN spend (the sums of +inf and
// -inf) last, so that the comparison stays a strict weak order.
double spend_key(const nlohmann::json& record) {
  const double spend = record["spend"].get<double>();
  return std::isnan(spend) ? -std::numeric_limits<double>::infinity() : spend;
}

// One record per campaign with metric rows in the window, greatest spend first.
Result<nlohmann::json> campaign_records(const db::Connection& connection, std::string_view profile_id,
                                        const AdsWindow& window) {
  const Result<std::map<std::string, CampaignAttributes>> entities = campaign_entities(connection, profile_id);
  if (!entities) return entities.error();
  auto sums = db::query_rows<std::string, double, double, double, double, double>(
      connection, kCampaignSumsSql, profile_id, window.from, window.to);
  if (!sums) return std::move(sums).take_error();
  const CampaignAttributes defaults;
  std::vector<nlohmann::json> records;
  for (auto& [campaign_id, impressions, clicks, cost, sales, purchases] : *sums) {
    auto entity = entities->find(campaign_id);
    const CampaignAttributes& attributes = entity == entities->end() ? defaults : entity->second;
    nlohmann::json record = nlohmann::json::object();
    add_figures(record, MeasureSums{impressions, clicks, cost, sales, purchases});
    record["campaignId"] = campaign_id;
    record["dailyBudget"] = attributes.daily_budget;
    record["id"] = campaign_id;
    record["name"] = attributes.name;
    record["state"] = attributes.state;
    record["targetingType"] = attributes.targeting_type;
    records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return spend_key(a) > spend_key(b);
  });
  return nlohmann::json(std::move(records));
}

std::string day_text(date::sys_days day) { return format_day(date::year_month_day(day)); }

}  // namespace

std::string last_updated_text(Instant now) { return format_utc(now, "%H:%M"); }

AdsWindow ads_window(date::sys_days today, std::int64_t days,
                     const std::optional<std::string>& start_date,
                     const std::optional<std::string>& end_date) {
  if (start_date && end_date) return {*start_date, *end_date};
  if (days == 1) return {day_text(today), day_text(today)};
  if (days == 2) {
    const std::string yesterday = day_text(today - date::days(1));
    return {yesterday, yesterday};
  }
  // The representable range of the date type bounds the first day.
  const std::int64_t earliest = date::sys_days(date::year::min() / 1 / 1).time_since_epoch().count();
  const std::int64_t latest = date::sys_days(date::year::max() / 12 / 31).time_since_epoch().count();
  std::int64_t first = 0;
  if (__builtin_sub_overflow(std::int64_t{today.time_since_epoch().count()}, days, &first)) {
    first = days > 0 ? earliest : latest;
  }
  first = std::clamp(first, earliest, latest);
  return {day_text(date::sys_days(date::days(static_cast<int>(first)))), day_text(today)};
}

Result<std::optional<nlohmann::json>> compute_ads_metrics(const db::Connection& connection,
                                           std::string_view profile_id, std::int64_t days,
                                           const std::optional<std::string>& start_date,
                                           const std::optional<std::string>& end_date,
                                           bool summary_only, Instant now) {
  auto profile = db::query_row<std::string, std::optional<std::string>, std::optional<std::string>,
                               std::optional<std::string>, std::optional<std::string>>(
      connection, kProfileSql, profile_id);
  if (!profile) return std::move(profile).take_error();
  if (!*profile) return std::optional<nlohmann::json>();
  auto& [id, account_name, marketplace, country_code, currency_code] = **profile;
  const std::string currency = currency_code.value_or("USD");

  const AdsWindow window =
      ads_window(date::floor<date::days>(now), days, start_date, end_date);

  auto read_totals = db::query_row<std::int64_t, double, double, double, double, double>(
      connection, kTotalsSql, id, window.from, window.to);
  if (!read_totals) return std::move(read_totals).take_error();
  auto [rows, impressions, clicks, cost, sales, purchases] =
      read_totals->value_or(std::tuple<std::int64_t, double, double, double, double, double>{});
  nlohmann::json totals = nlohmann::json::object();
  add_figures(totals, MeasureSums{impressions, clicks, cost, sales, purchases});
  totals["ctr"] = impressions > 0 ? percent_of(clicks, impressions) : 0.0;
  totals["currency"] = currency;
  totals["rows"] = rows;

  nlohmann::json answer = {
      {"currency", currency},
      {"marketplace", marketplace ? *marketplace : country_code.value_or("US")},
      {"profileId", id},
      {"profileName", account_name.value_or("Amazon Ads")},
      {"totals", std::move(totals)},
  };
  if (summary_only) return std::optional<nlohmann::json>(std::move(answer));

  Result<nlohmann::json> campaigns = campaign_records(connection, id, window);
  if (!campaigns) return std::move(campaigns).take_error();
  answer["adGroups"] = nlohmann::json::array();
  answer["campaigns"] = std::move(campaigns).value();
  answer["dailyMetrics"] = nlohmann::json::array();
  answer["lastUpdated"] = last_updated_text(now);
  return std::optional<nlohmann::json>(std::move(answer));
}

}  // namespace quorvex::server::routes
