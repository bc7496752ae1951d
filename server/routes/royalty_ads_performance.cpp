#include "server/routes/royalty_ads_performance.h"

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/numbers.h"
#include "common/unicode.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

// The rows of the window are found through an index, but SUM must add the
// doubles in table order, as the scan it replaces did: the sums depend on the
// order. SQLite keeps the rowids of an IN list in a sorted temporary table
// and visits the rows in that order, so the aggregates see them by rowid.
constexpr std::string_view kAmazonSumsSql =
    "SELECT COALESCE(SUM(cost), 0.0), COALESCE(SUM(impressions), 0.0), COALESCE(SUM(clicks), 0.0), "
    "COALESCE(SUM(purchases), 0.0), COALESCE(SUM(sales), 0.0) FROM Metric "
    "WHERE rowid IN (SELECT rowid FROM Metric WHERE kind = 'campaign' AND date >= ?1 AND date <= ?2)";

constexpr std::string_view kOutsideSumsSql =
    "SELECT channel, COALESCE(SUM(spend), 0.0), COALESCE(SUM(impressions), 0.0), "
    "COALESCE(SUM(clicks), 0.0), COALESCE(SUM(orders), 0.0), COALESCE(SUM(units), 0.0), "
    "COALESCE(SUM(revenue), 0.0), COUNT(*) FROM ExternalAdRecords "
    "WHERE id IN (SELECT id FROM ExternalAdRecords WHERE date >= ?1 AND date <= ?2) GROUP BY channel";

struct Channel {
  std::string_view id;
  std::string_view name;
};

constexpr std::array<Channel, 4> kOutsideChannels = {{
    {"meta", "Meta / Facebook / Instagram"},
    {"tiktok", "TikTok Ads"},
    {"pinterest", "Pinterest Ads"},
    {"google", "Google Ads"},
}};

// Unrounded sums of one channel.
struct ChannelSums {
  double spend = 0;
  double impressions = 0;
  double clicks = 0;
  double orders = 0;
  double units = 0;
  double sales = 0;
  std::int64_t rows = 0;
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

nlohmann::json number_if(bool present, double value) {
  return present ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// The counted and rounded figures of one record, which the totals add up.
struct ChannelFigures {
  double spend = 0;
  double sales = 0;
  std::int64_t impressions = 0;
  std::int64_t clicks = 0;
  std::int64_t orders = 0;
};

ChannelFigures figures_of(const ChannelSums& sums) {
  return {round_cents(sums.spend), round_cents(sums.sales), saturating_to_i64(sums.impressions),
          saturating_to_i64(sums.clicks), saturating_to_i64(sums.orders)};
}

// A channel record with its ratios; spend and sales enter the ratios rounded,
// clicks and impressions unrounded.
nlohmann::json channel_record(std::string_view id, std::string_view name, std::string_view status,
                              const ChannelSums& sums) {
  ChannelFigures figures = figures_of(sums);
  return {
      {"acos", number_if(figures.sales > 0, percent_of(figures.spend, figures.sales))},
      {"channel", id},
      {"clicks", figures.clicks},
      {"cpc", number_if(sums.clicks > 0, round_cents(figures.spend / sums.clicks))},
      {"ctr", number_if(sums.impressions > 0, percent_of(sums.clicks, sums.impressions))},
      {"impressions", figures.impressions},
      {"name", name},
      {"orders", figures.orders},
      {"roas", number_if(figures.spend > 0, round_cents(figures.sales / figures.spend))},
      {"sales", figures.sales},
      {"spend", figures.spend},
      {"status", status},
      {"units", saturating_to_i64(sums.units)},
  };
}

// The campaigns' sums; none read (zeros) when the row cannot be read, an
// error when the database failed.
Result<ChannelSums> amazon_sums(const db::Connection& connection, std::string_view start, std::string_view end) {
  auto row = db::query_row<double, double, double, double, double>(connection, kAmazonSumsSql, start, end);
  if (!row) return std::move(row).take_error();
  if (!*row) return ChannelSums{};
  auto [cost, impressions, clicks, purchases, sales] = **row;
  return ChannelSums{cost, impressions, clicks, purchases, purchases, sales, 0};
}

// Sums per lower-cased channel. Stored spellings that differ only in case
// ("Meta", "meta") are separate groups of the statement and add up here.
Result<std::map<std::string, ChannelSums, std::less<>>> outside_sums(const db::Connection& connection,
                                                                     std::string_view start,
                                                                     std::string_view end) {
  auto rows = db::query_rows<std::string, double, double, double, double, double, double, std::int64_t>(
      connection, kOutsideSumsSql, start, end);
  if (!rows) return std::move(rows).take_error();
  std::map<std::string, ChannelSums, std::less<>> sums;
  for (const auto& [channel, spend, impressions, clicks, orders, units, revenue, count] : *rows) {
    ChannelSums& entry = sums[to_lower(channel)];
    entry.spend += spend;
    entry.impressions += impressions;
    entry.clicks += clicks;
    entry.orders += orders;
    entry.units += units;
    entry.sales += revenue;
    entry.rows = saturating_add(entry.rows, count);
  }
  return sums;
}

}  // namespace

Result<nlohmann::json> compute_overall_ads_performance(const db::Connection& connection, std::int64_t days,
                                                       Instant now) {
  const date::sys_days today{utc_date(now)};
  const std::string end = format_day(date::year_month_day{today});
  const std::string start = format_day(date::year_month_day{today - date::days{days - 1}});

  Result<ChannelSums> amazon_read = amazon_sums(connection, start, end);
  if (!amazon_read) return std::move(amazon_read).take_error();
  const ChannelSums& amazon = *amazon_read;
  ChannelFigures totals = figures_of(amazon);
  nlohmann::json channels = nlohmann::json::array();
  channels.push_back(channel_record("amazon", "Amazon Sponsored Products", "synced", amazon));

  auto outside_read = outside_sums(connection, start, end);
  if (!outside_read) return std::move(outside_read).take_error();
  const auto& outside = *outside_read;
  for (const Channel& channel : kOutsideChannels) {
    auto found = outside.find(channel.id);
    if (found == outside.end()) {
      nlohmann::json idle = channel_record(channel.id, channel.name, "idle", ChannelSums{});
      idle["recordCount"] = 0;
      channels.push_back(std::move(idle));
      continue;
    }
    const ChannelSums& sums = found->second;
    nlohmann::json record =
        channel_record(channel.id, channel.name, sums.rows >= 1 ? "active" : "idle", sums);
    record["recordCount"] = sums.rows;
    channels.push_back(std::move(record));

    ChannelFigures figures = figures_of(sums);
    totals.spend += figures.spend;
    totals.sales += figures.sales;
    totals.impressions = saturating_add(totals.impressions, figures.impressions);
    totals.clicks = saturating_add(totals.clicks, figures.clicks);
    totals.orders = saturating_add(totals.orders, figures.orders);
  }

  const double spend = round_cents(totals.spend);
  const double sales = round_cents(totals.sales);
  nlohmann::json totals_object = {
      {"acos", number_if(totals.sales > 0, percent_of(totals.spend, totals.sales))},
      {"clicks", totals.clicks},
      {"impressions", totals.impressions},
      {"orders", totals.orders},
      {"roas", number_if(totals.spend > 0, round_cents(totals.sales / totals.spend))},
      {"sales", sales},
      {"spend", spend},
  };
  return nlohmann::json{{"channels", std::move(channels)},
                        {"days", days},
                        {"endDate", end},
                        {"startDate", start},
                        {"totals", std::move(totals_object)}};
}

Result<nlohmann::json> compute_overall_ads_performance(const db::Connection& connection, std::int64_t days) {
  return compute_overall_ads_performance(connection, days, std::chrono::system_clock::now());
}

}  // namespace quorvex::server::routes
