// The mobile sales dashboard: its statements, their row readers and the
// handler that assembles one day's figures, the reporting periods, the trend
// and the recent sold items for the phone.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/time_util.h"
#include "core/sales_agg.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/db_store.h"
#include "server/routes/mobile.h"
#include "server/routes/mobile_dashboard.h"
#include "server/routes/mobile_shaping.h"
#include "server/routes/sales.h"
#include "server/store/sales_sums.h"
#include "server/routes/seller_day.h"

namespace quorvex::server::routes {

// ---- Statements ----
// The day's, the periods' and the trend's sums over PlenkSalesDaily and their
// campaign costs are folded in table order by server/store/sales_sums.h
// (exactly what the spend statements below and SUM() over the plain sales
// table give), the latest sales day by the sales status's reader; the
// statements below read the rest.

// ?1 day: the campaigns' cost of all profiles (double).
const std::string_view kDaySpendSql =
    "SELECT COALESCE(SUM(cost), 0.0) FROM Metric WHERE kind = 'campaign' AND date = ?1";

// ?1 day: per trimmed, upper-cased marketplace code (text), net units (integer).
const std::string_view kDayUnitsByMarketplaceSql =
    "SELECT COALESCE(UPPER(TRIM(marketplace)), 'US') as code,\n"
    "                COALESCE(SUM(CASE WHEN (units - cancelled) > 0 THEN (units - cancelled) ELSE 0 END), 0)\n"
    "         FROM PlenkSalesDaily WHERE saleDate = ?1 GROUP BY code";

// ?1 first day, ?2 last day: the campaigns' cost (double).
const std::string_view kPeriodSpendSql =
    "SELECT COALESCE(SUM(cost), 0.0) FROM Metric WHERE kind = 'campaign' AND date >= ?1 AND date <= ?2";

// The 30 newest sales rows with net units, each with one catalog row: the
// one of the sale's own marketplace (codes compared trimmed and upper-cased)
// when the ASIN is listed there, else the ASIN's first listing by
// marketplace. Joining on the ASIN alone would repeat a sale once for every
// marketplace that lists the product. Columns: asin, title, product type,
// marketplace (texts), image URL (optional text), net units (integer),
// royalty (double), observedAt (optional text), saleDate (text). Rows that
// tie on saleDate and observedAt come in table order, as a plain scan gives
// them.
const std::string_view kRecentSalesSql =
    "SELECT d.asin,\n"
    "                COALESCE(NULLIF(d.title, ''), NULLIF(m.title, ''), 'Graphic T-Shirt') as title,\n"
    "                COALESCE(NULLIF(d.productType, ''), NULLIF(m.productType, ''), 'Standard T-Shirt') as productType,\n"
    "                COALESCE(d.marketplace, 'US'),\n"
    "                m.imageUrl,\n"
    "                (d.units - d.cancelled) as netUnits,\n"
    "                COALESCE(d.royalty, 0.0),\n"
    "                d.observedAt,\n"
    "                d.saleDate\n"
    "         FROM (SELECT asin, title, productType, marketplace, units, cancelled, royalty,\n"
    "                      observedAt, saleDate, rowid AS tableOrder\n"
    "               FROM PlenkSalesDaily\n"
    "               WHERE (units - cancelled) > 0\n"
    "               ORDER BY saleDate DESC, observedAt DESC, rowid\n"
    "               LIMIT 30) d\n"
    "         LEFT JOIN PlenkProductMetadata m ON m.rowid = COALESCE(\n"
    "               (SELECT c.rowid FROM PlenkProductMetadata c\n"
    "                WHERE c.asin = d.asin\n"
    "                  AND UPPER(TRIM(c.marketplace)) = UPPER(TRIM(COALESCE(d.marketplace, 'US')))\n"
    "                ORDER BY c.marketplace LIMIT 1),\n"
    "               (SELECT c.rowid FROM PlenkProductMetadata c\n"
    "                WHERE c.asin = d.asin ORDER BY c.marketplace LIMIT 1))\n"
    "         ORDER BY d.saleDate DESC, d.observedAt DESC, d.tableOrder";

// ?1 first day, ?2 last day: per date (text), the campaigns' cost (double).
const std::string_view kTrendSpendSql =
    "SELECT date, COALESCE(SUM(cost), 0.0) FROM Metric\n"
    "         WHERE kind = 'campaign' AND date >= ?1 AND date <= ?2\n"
    "         GROUP BY date";

namespace {

// ---- Calendar texts ----

constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* month_name(const date::year_month_day& day) {
  return kMonthNames[static_cast<unsigned>(day.month()) - 1];
}

// "Dec 12, 2026".
std::string long_day_text(const date::year_month_day& day) {
  char text[32];
  std::snprintf(text, sizeof text, "%s %u, %04d", month_name(day),
                static_cast<unsigned>(day.day()), static_cast<int>(day.year()));
  return text;
}

// "Sat, Dec 12".
std::string trend_label(const date::year_month_day& day) {
  const date::weekday weekday{date::sys_days(day)};
  return std::string(kWeekdayNames[weekday.c_encoding()]) + ", " + month_name(day) + " " +
         std::to_string(static_cast<unsigned>(day.day()));
}

std::string day_offset(const date::year_month_day& day, int offset) {
  return format_day(date::year_month_day(date::sys_days(day) + date::days(offset)));
}

// The time of day of an instant text: the part after its first "T" up to
// the next "T", split at ":", its first two pieces ("...T09:05:33Z" gives
// "09:05"); "Today" when there is no such part. No zone conversion.
std::string sale_time(const std::optional<std::string>& observed_at) {
  if (!observed_at) return "Today";
  const std::size_t t = observed_at->find('T');
  if (t == std::string::npos) return "Today";
  std::string_view part = std::string_view(*observed_at).substr(t + 1);
  part = part.substr(0, part.find('T'));
  const std::size_t colon = part.find(':');
  if (colon == std::string_view::npos) return "Today";
  std::string_view rest = part.substr(colon + 1);
  return std::string(part.substr(0, colon)) + ":" + std::string(rest.substr(0, rest.find(':')));
}

// ---- The answer ----

// The campaigns' cost over a range as the spend statements' strict reads
// give it: 0 when it cannot be read as a double; an error when the database
// failed.
Result<double> campaign_spend(const db::Connection& connection, const db::DayRange& range) {
  Result<std::optional<db::SumResult>> cost = campaign_cost_sum(connection, range);
  if (!cost) return std::move(cost).take_error();
  double spend = 0.0;
  if (!*cost || !(*cost)->read(spend)) return 0.0;
  return spend;
}

// A period's net units, returned units and royalty; zeros when its sums
// cannot be read as the statement's columns.
struct PeriodSums {
  std::int64_t units = 0;
  std::int64_t returned = 0;
  double royalty = 0;
};

// The sums of the days `range`; an error when the database failed.
Result<PeriodSums> period_sums(const db::Connection& connection, const db::DayRange& range) {
  Result<std::optional<db::SalesSums>> sums = kept_sales_sums(connection, range);
  if (!sums) return std::move(sums).take_error();
  PeriodSums period;
  std::int64_t cancelled = 0;
  if (!*sums || !(*sums)->net_units.read(period.units) || !(*sums)->cancelled.read(cancelled) ||
      !(*sums)->returned.read(period.returned) || !(*sums)->royalty.read(period.royalty)) {
    return PeriodSums{};
  }
  return period;
}

struct Period {
  const char* label;
  const char* key;
  std::string first;
  std::string last;
};

// The day the dashboard shows: a `date` of exactly 10 bytes as given, any
// other `date` gives today; without one, the later of today and the newest
// sales day.
std::string choose_day(const std::optional<std::string>& requested,
                       const std::optional<std::string>& latest, const std::string& today) {
  if (requested) return requested->size() == 10 ? *requested : today;
  if (latest && *latest > today) return *latest;
  return today;
}

// The stored snapshot's `salesData` when it looks like a dashboard (an
// object with `today` and `periods`); an error when the database failed.
Result<std::optional<nlohmann::json>> stored_dashboard(const db::Connection& connection) {
  using Dashboard = std::optional<nlohmann::json>;
  Result<std::optional<std::string>> text = db::get_preference(connection, kMobileSnapshotPreference);
  if (!text) return std::move(text).take_error();
  if (!*text) return Dashboard();
  JsonResult<nlohmann::json> snapshot = read_json_value(**text);
  if (!snapshot || !snapshot->is_object()) return Dashboard();
  auto sales_data = snapshot->find("salesData");
  if (sales_data == snapshot->end() || !sales_data->is_object()) return Dashboard();
  if (!sales_data->contains("today") || !sales_data->contains("periods")) return Dashboard();
  return Dashboard(std::move(*sales_data));
}

// The answer's text, or the reason a list of it could not be read whole.
Result<std::string> dashboard_text(const db::Connection& connection, const MobileDashboardQuery& query) {
  const Instant now = std::chrono::system_clock::now();

  Result<std::optional<std::string>> latest = read_latest_sale_date(connection);
  if (!latest) return std::move(latest).take_error();
  Result<std::optional<TimeZone>> read_zone = seller_zone(connection, query.timezone);
  if (!read_zone) return std::move(read_zone).take_error();
  const std::optional<TimeZone>& zone = *read_zone;
  const std::string today = seller_today(now, zone);
  const std::string day = choose_day(query.date, *latest, today);
  const date::year_month_day d = parse_day(day).value_or(utc_date(now));

  // The day's figures: the sales status's own reader, whose none (a sum not
  // of its column's kind, gross sales included though the answer does not
  // show it) makes all of them 0.
  Result<std::optional<TodayRow>> day_row = read_today_row(connection, day);
  if (!day_row) return std::move(day_row).take_error();
  const TodayRow day_sums = day_row->value_or(TodayRow{});
  Result<double> day_spend = campaign_spend(connection, db::DayRange{day, day});
  if (!day_spend) return std::move(day_spend).take_error();

  auto day_units_by_marketplace = db::query_rows<std::string, std::int64_t>(connection, kDayUnitsByMarketplaceSql, day);
  if (!day_units_by_marketplace) return std::move(day_units_by_marketplace).take_error();
  UnitsByMarketplace units_by_marketplace;
  for (auto& [code, units] : *day_units_by_marketplace) units_by_marketplace[std::move(code)] = units;
  nlohmann::json marketplaces = nlohmann::json::array();
  for (const MarketplaceRow& row : kMobileMarketplaces) {
    marketplaces.push_back(marketplace_entry(row, units_by_marketplace));
  }

  // The reporting periods.
  const date::year_month this_month = d.year() / d.month();
  const date::year_month previous_month = this_month - date::months(1);
  const Period periods[] = {
      {"Previous day", "previous_day", day_offset(d, -1), day_offset(d, -1)},
      {"Last 7 days", "last_7_days", day_offset(d, -6), day},
      {"This month", "this_month", format_day(this_month / 1), day},
      {"Previous month", "previous_month", format_day(previous_month / 1),
       format_day(date::year_month_day(previous_month / date::last))},
      {"All time", "all_time", "2018-01-01", day},
  };
  nlohmann::json period_entries = nlohmann::json::array();
  std::int64_t all_time_units = 0;
  for (const Period& period : periods) {
    const bool all_time = std::string_view(period.key) == "all_time";
    const db::DayRange range{period.first, period.last};
    Result<PeriodSums> sums = period_sums(connection, range);
    if (!sums) return std::move(sums).take_error();
    Result<double> spend = campaign_spend(connection, range);
    if (!spend) return std::move(spend).take_error();
    const auto [units, returned, royalty] = *sums;
    const double royalties = round_cents(royalty);
    const double rounded_spend = round_cents(*spend);
    if (all_time) all_time_units = units;
    period_entries.push_back({{"endDate", period.last},
                              {"key", period.key},
                              {"label", period.label},
                              {"netAfterAds", round_cents(royalties - rounded_spend)},
                              {"returned", returned},
                              {"royalties", royalties},
                              {"spend", rounded_spend},
                              {"startDate", period.first},
                              {"units", units}});
  }

  // The recent sold items, and the same as the phone's sold-item entries.
  auto recent_sales = db::query_rows<std::string, std::string, std::string, std::string, std::optional<std::string>,
                                     std::int64_t, double, std::optional<std::string>, std::string>(
      connection, kRecentSalesSql);
  if (!recent_sales) return std::move(recent_sales).take_error();
  nlohmann::json recent = nlohmann::json::array();
  nlohmann::json items_sold = nlohmann::json::array();
  for (auto& [asin, title, product_type, marketplace, image_url, net_units, royalty, observed_at,
              sale_date] : *recent_sales) {
    const std::size_t index = recent.size();
    nlohmann::json item = {
        {"asin", asin},
        {"id", asin + "_" + sale_date + "_" + std::to_string(index)},
        {"imageUrl", image_url ? *image_url : "/api/browser/artwork/" + marketplace + "/" + asin},
        {"marketplace", marketplace},
        {"productType", core::clean_product_type(product_type, title)},
        {"royalty", round_cents(royalty)},
        {"time", sale_time(observed_at)},
        {"title", title},
        {"units", net_units},
    };
    items_sold.push_back(items_sold_entry(item));
    recent.push_back(std::move(item));
  }

  // The trend over the seven days up to the day, with each date's ad spend.
  const std::string trend_first = day_offset(d, -6);
  Result<std::vector<db::DayCost>> trend_costs = campaign_cost_by_day(connection, trend_first, day);
  if (!trend_costs) return std::move(trend_costs).take_error();
  Result<std::vector<db::DaySums>> trend_sums = grouped_day_sums(connection, trend_first, day);
  if (!trend_sums) return std::move(trend_sums).take_error();
  std::map<std::string, double> spend_by_date;
  for (db::DayCost& day_cost : *trend_costs) {
    double cost = 0.0;
    if (day_cost.cost.read(cost)) spend_by_date[std::move(day_cost.day)] = cost;
  }
  nlohmann::json trends = nlohmann::json::array();
  for (db::DaySums& trend_day : *trend_sums) {
    std::int64_t units = 0, cancelled = 0, returned = 0;
    double royalty = 0;
    // A day whose sums could not be read as the statement's columns is left
    // out, as an unreadable row would be.
    if (!trend_day.sums.net_units.read(units) || !trend_day.sums.cancelled.read(cancelled) ||
        !trend_day.sums.returned.read(returned) || !trend_day.sums.royalty.read(royalty)) {
      continue;
    }
    const std::string& sale_date = trend_day.day;
    auto spend = spend_by_date.find(sale_date);
    std::optional<date::year_month_day> parsed = parse_day(sale_date);
    trends.push_back({{"adSpend", spend == spend_by_date.end() ? 0.0 : round_cents(spend->second)},
                      {"cancelled", cancelled},
                      {"date", sale_date},
                      {"label", parsed ? trend_label(*parsed) : sale_date},
                      {"returns", returned},
                      {"royalties", round_cents(royalty)},
                      {"units", units}});
  }

  // A database without sales answers with the phone's own last snapshot.
  if (day_sums.net_units == 0 && all_time_units == 0) {
    Result<std::optional<nlohmann::json>> stored = stored_dashboard(connection);
    if (!stored) return std::move(stored).take_error();
    if (*stored) return to_json_text(**stored);
  }

  const double royalties = round_cents(day_sums.royalties);
  const double ad_spend = round_cents(*day_spend);
  nlohmann::json answer = {
      {"currency", "USD"},
      {"itemsSold", std::move(items_sold)},
      {"lastUpdated", zone ? format_local(now, *zone, "%H:%M") : format_utc(now, "%H:%M")},
      {"periods", std::move(period_entries)},
      {"recentSoldItems", std::move(recent)},
      {"today",
       {{"adSpend", ad_spend},
        {"cancelled", day_sums.cancelled},
        {"date", day},
        {"dateFormatted", long_day_text(d)},
        {"marketplaces", std::move(marketplaces)},
        {"netAfterAds", round_cents(royalties - ad_spend)},
        {"returned", day_sums.returned},
        {"royalties", royalties},
        {"unitsSold", day_sums.net_units}}},
      {"trends", std::move(trends)},
  };
  return to_json_text(answer);
}

}  // namespace

boost::asio::awaitable<Response> mobile_sales_dashboard_handler(AppState state,
                                                                MobileDashboardQuery query) {
  auto work = [query = std::move(query)](db::Connection& connection) {
    Result<std::string> text = dashboard_text(connection, query);
    if (!text) return failed_read_response("the mobile sales dashboard", text.error());
    return json_response(200, std::move(text).value());
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
