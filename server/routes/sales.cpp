#include "server/routes/sales.h"

#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "common/json_writer.h"
#include "common/numbers.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/sales_sums.h"
#include "server/routes/seller_day.h"

namespace quorvex::server::routes {

const std::string_view kLatestSaleDaySql =
    "SELECT MAX(saleDate) FROM PlenkSalesDaily WHERE TRIM(saleDate) <> ''";

// The day sums and the all-time sums are not statements here: they are
// folded in table order by server/store/sales_sums.h, exactly as SUM()
// over the plain table adds them.

// The newest row is the one with the greatest observedAt, then saleDate; of
// several rows that tie on both, the first in table order (the plain
// statement's scan order). The inner query finds the newest pair through the
// observedAt index, the outer its first row; both read the same snapshot.
const std::string_view kLatestSaleSql =
    "SELECT d.asin, d.title, d.productType, d.marketplace, (d.units - d.cancelled) AS units,\n"
    "             d.royalty, d.observedAt\n"
    "             FROM (SELECT observedAt AS o, saleDate AS s FROM PlenkSalesDaily\n"
    "                   WHERE (units - cancelled) > 0\n"
    "                   ORDER BY observedAt DESC, saleDate DESC LIMIT 1) AS newest,\n"
    "                  PlenkSalesDaily AS d\n"
    "             WHERE (d.units - d.cancelled) > 0 AND d.observedAt IS newest.o AND d.saleDate IS newest.s\n"
    "             ORDER BY d.rowid\n"
    "             LIMIT 1";

const std::string_view kLatestCancellationSql =
    "SELECT d.asin, d.title, d.productType, d.marketplace, d.cancelled, d.royalty, d.observedAt\n"
    "             FROM (SELECT observedAt AS o, saleDate AS s FROM PlenkSalesDaily\n"
    "                   WHERE cancelled > 0\n"
    "                   ORDER BY observedAt DESC, saleDate DESC LIMIT 1) AS newest,\n"
    "                  PlenkSalesDaily AS d\n"
    "             WHERE d.cancelled > 0 AND d.observedAt IS newest.o AND d.saleDate IS newest.s\n"
    "             ORDER BY d.rowid\n"
    "             LIMIT 1";

const std::string_view kLatestReturnSql =
    "SELECT d.asin, d.title, d.productType, d.marketplace, d.returned, d.royalty, d.observedAt\n"
    "             FROM (SELECT observedAt AS o, saleDate AS s FROM PlenkSalesDaily\n"
    "                   WHERE returned > 0\n"
    "                   ORDER BY observedAt DESC, saleDate DESC LIMIT 1) AS newest,\n"
    "                  PlenkSalesDaily AS d\n"
    "             WHERE d.returned > 0 AND d.observedAt IS newest.o AND d.saleDate IS newest.s\n"
    "             ORDER BY d.rowid\n"
    "             LIMIT 1";

const std::string_view kLatestEventSql =
    "SELECT d.asin, d.title, d.productType, d.marketplace, d.units, d.cancelled, d.returned,\n"
    "             d.royalty, d.observedAt\n"
    "             FROM (SELECT observedAt AS o, saleDate AS s FROM PlenkSalesDaily\n"
    "                   ORDER BY observedAt DESC, saleDate DESC LIMIT 1) AS newest,\n"
    "                  PlenkSalesDaily AS d\n"
    "             WHERE d.observedAt IS newest.o AND d.saleDate IS newest.s\n"
    "             ORDER BY d.rowid\n"
    "             LIMIT 1";

namespace {


// A royalty as JSON: the number, or null when it is not finite.
nlohmann::json royalty_value(double royalty) {
  return std::isfinite(royalty) ? nlohmann::json(royalty) : nlohmann::json(nullptr);
}

// The members the four latest objects share.
nlohmann::json latest_object(std::string asin, std::string title, std::string product_type,
                             std::string marketplace, double royalty, std::string observed_at) {
  return {{"asin", std::move(asin)},
          {"marketplace", std::move(marketplace)},
          {"observedAt", std::move(observed_at)},
          {"productType", std::move(product_type)},
          {"royalty", royalty_value(royalty)},
          {"title", std::move(title)}};
}

// Reads the row of a latest sale, cancellation or return (column 4 is the
// one count) and names its count `count_key`.
Result<std::optional<nlohmann::json>> read_latest_with_count(const db::Connection& connection,
                                                             std::string_view sql, const char* count_key) {
  auto row = db::query_row<std::string, std::string, std::string, std::string, std::int64_t, double,
                           std::string>(connection, sql);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<nlohmann::json>();
  auto& [asin, title, product_type, marketplace, count, royalty, observed_at] = **row;
  nlohmann::json object = latest_object(std::move(asin), std::move(title), std::move(product_type),
                                        std::move(marketplace), royalty, std::move(observed_at));
  object[count_key] = count;
  return std::optional<nlohmann::json>(std::move(object));
}

}  // namespace

Result<std::optional<std::string>> read_latest_sale_date(const db::Connection& connection) {
  return db::query_value<std::string>(connection, kLatestSaleDaySql);
}

Result<std::optional<TodayRow>> read_today_row(const db::Connection& connection, std::string_view day) {
  Result<std::optional<db::SalesSums>> sums = day_sales_sums(connection, day);
  if (!sums) return std::move(sums).take_error();
  TodayRow row;
  if (!*sums || !(*sums)->net_units.read(row.net_units) || !(*sums)->cancelled.read(row.cancelled) ||
      !(*sums)->returned.read(row.returned) || !(*sums)->gross_sales.read(row.gross_sales) ||
      !(*sums)->royalty.read(row.royalties)) {
    return std::optional<TodayRow>();
  }
  return std::optional<TodayRow>(row);
}

Result<std::optional<TotalRow>> read_total_row(const db::Connection& connection) {
  Result<std::optional<db::SalesSums>> sums = kept_sales_sums(connection, std::nullopt);
  if (!sums) return std::move(sums).take_error();
  TotalRow row;
  if (!*sums || !(*sums)->net_units.read(row.net_units) || !(*sums)->cancelled.read(row.cancelled) ||
      !(*sums)->returned.read(row.returned) || !(*sums)->royalty.read(row.royalties)) {
    return std::optional<TotalRow>();
  }
  return std::optional<TotalRow>(row);
}

Result<std::optional<nlohmann::json>> read_latest_sale(const db::Connection& connection) {
  return read_latest_with_count(connection, kLatestSaleSql, "units");
}

Result<std::optional<nlohmann::json>> read_latest_cancellation(const db::Connection& connection) {
  return read_latest_with_count(connection, kLatestCancellationSql, "cancelled");
}

Result<std::optional<nlohmann::json>> read_latest_return(const db::Connection& connection) {
  return read_latest_with_count(connection, kLatestReturnSql, "returned");
}

Result<std::optional<nlohmann::json>> read_latest_event(const db::Connection& connection) {
  auto row = db::query_row<std::string, std::string, std::string, std::string, std::int64_t,
                           std::int64_t, std::int64_t, double, std::string>(connection, kLatestEventSql);
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<nlohmann::json>();
  auto& [asin, title, product_type, marketplace, units, cancelled, returned, royalty, observed_at] = **row;
  const char* type = cancelled >= 1 ? "cancellation" : returned >= 1 ? "return" : "sale";
  // Stored counts may be anything an SQLite integer holds: subtract without
  // overflowing, then floor at 0.
  std::int64_t net = 0;
  if (__builtin_sub_overflow(units, cancelled, &net)) net = cancelled < 0 ? INT64_MAX : 0;
  nlohmann::json object = latest_object(std::move(asin), std::move(title), std::move(product_type),
                                        std::move(marketplace), royalty, std::move(observed_at));
  object["cancelled"] = cancelled;
  object["returned"] = returned;
  object["type"] = type;
  object["units"] = net > 0 ? net : 0;
  return std::optional<nlohmann::json>(std::move(object));
}

Result<nlohmann::json> sales_status(const db::Connection& connection, const SalesStatusQuery& query,
                                    Instant now) {
  Result<std::optional<TimeZone>> zone = seller_zone(connection, query.timezone);
  if (!zone) return std::move(zone).take_error();
  std::string today = seller_today(now, *zone);
  Result<std::optional<std::string>> latest_day = read_latest_sale_date(connection);
  if (!latest_day) return std::move(latest_day).take_error();

  std::string day;
  if (query.date) {
    day = *query.date;
  } else if (*latest_day && **latest_day > today) {
    day = std::move(**latest_day);
  } else {
    day = std::move(today);
  }

  Result<std::optional<TodayRow>> day_row = read_today_row(connection, day);
  if (!day_row) return std::move(day_row).take_error();
  Result<std::optional<TotalRow>> total_row = read_total_row(connection);
  if (!total_row) return std::move(total_row).take_error();
  const TodayRow day_sums = day_row->value_or(TodayRow{});
  const TotalRow total = total_row->value_or(TotalRow{});
  // Read sale, cancellation, return, then event (not in the answer's key
  // order): each statement sees its own snapshot of the table.
  using Reader = Result<std::optional<nlohmann::json>> (*)(const db::Connection&);
  const Reader readers[] = {read_latest_sale, read_latest_cancellation, read_latest_return, read_latest_event};
  nlohmann::json latest[std::size(readers)];
  for (std::size_t i = 0; i < std::size(readers); ++i) {
    Result<std::optional<nlohmann::json>> object = readers[i](connection);
    if (!object) return std::move(object).take_error();
    latest[i] = object->value_or(nlohmann::json(nullptr));
  }
  auto& [latest_sale, latest_cancellation, latest_return, latest_event] = latest;

  return nlohmann::json{
      {"latestCancellation", std::move(latest_cancellation)},
      {"latestEvent", std::move(latest_event)},
      {"latestReturn", std::move(latest_return)},
      {"latestSale", std::move(latest_sale)},
      {"today", day},
      {"todayCancelled", day_sums.cancelled},
      {"todayGrossSales", day_sums.gross_sales},
      {"todayReturned", day_sums.returned},
      {"todayRoyalties", round_cents(day_sums.royalties)},
      {"todayUnits", day_sums.net_units},
      {"totalCancelled", total.cancelled},
      {"totalReturned", total.returned},
      {"totalRoyalties", round_cents(total.royalties)},
      {"totalUnits", total.net_units},
  };
}

boost::asio::awaitable<Response> desktop_sales_status_handler(AppState state, SalesStatusQuery query) {
  auto work = [query = std::move(query)](db::Connection& connection) {
    Result<nlohmann::json> answer = sales_status(connection, query, std::chrono::system_clock::now());
    if (!answer) return failed_read_response("the sales status", answer.error());
    // The statements may take a while on a large table: the stamp is the
    // moment the answer is complete.
    (*answer)["timestamp"] = now_epoch_millis();
    return json_response(200, to_json_text(*answer));
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
