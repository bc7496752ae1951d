#pragma once
// The desktop's sales-status poll: its handler and the row
// readers over PlenkSalesDaily it is built on.
//
// The readers each run on the caller's connection and read their single
// result row with strict kinds (server/store/db_rows.h); the day and
// all-time sums come from server/store/sales_sums.h. They report success or
// failure only; the handler decides the defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/result.h"
#include "common/time_util.h"
#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::db {
class Connection;
}

namespace quorvex::server::routes {

// The statements of the four newest-row readers (no parameters), declared
// for the tests that hold them against the plain statements.
extern const std::string_view kLatestSaleSql;
extern const std::string_view kLatestCancellationSql;
extern const std::string_view kLatestReturnSql;
extern const std::string_view kLatestEventSql;

// Query of the sales-status routes. A key that is present counts even with
// an empty value; neither value is trimmed or validated.
struct SalesStatusQuery {
  std::optional<std::string> timezone;  // IANA zone name the day is counted in
  std::optional<std::string> date;      // the day to report, "%Y-%m-%d"
};

constexpr auto describe_json(JsonTag<SalesStatusQuery>) {
  return json_record("SalesStatusQuery", json_field("timezone", &SalesStatusQuery::timezone),
                     json_field("date", &SalesStatusQuery::date));
}

// Sums over the rows of one sales day. Net units count a row's units less its
// cancellations only where that difference is positive.
struct TodayRow {
  std::int64_t net_units = 0;
  std::int64_t cancelled = 0;
  std::int64_t returned = 0;
  double gross_sales = 0;
  double royalties = 0;
};

// The same sums over every row, without gross sales.
struct TotalRow {
  std::int64_t net_units = 0;
  std::int64_t cancelled = 0;
  std::int64_t returned = 0;
  double royalties = 0;
};

// The statement of read_latest_sale_date (no parameters), also timed by the
// mobile dashboard's benchmark.
extern const std::string_view kLatestSaleDaySql;

// Every reader below reads as a single-row read (server/store/db_rows.h):
// none where its statement gives no row, a value of another kind, or cannot
// run for a reason of its own; an error only when the database failed.

// The greatest saleDate that is not blank after trimming; none on an empty
// table (or only blank days) and on a non-text value.
Result<std::optional<std::string>> read_latest_sale_date(const db::Connection& connection);

// The sums of the rows whose saleDate equals `day`; a day without rows gives
// zeros. None when a counter sum is not an SQLite integer (a real stored in
// units, cancelled or returned) or the statement cannot run.
Result<std::optional<TodayRow>> read_today_row(const db::Connection& connection, std::string_view day);

// The sums over all rows; none as for read_today_row.
Result<std::optional<TotalRow>> read_total_row(const db::Connection& connection);

// The newest row (greatest observedAt, then saleDate) with units less
// cancelled above 0, as an object with asin, marketplace, observedAt,
// productType, title, royalty and units (units less cancelled). None when
// there is none or any column of that one row is NULL or of another kind;
// older rows are never tried. A royalty that is not finite is written null.
Result<std::optional<nlohmann::json>> read_latest_sale(const db::Connection& connection);

// As read_latest_sale, over rows with cancelled above 0, with `cancelled`.
Result<std::optional<nlohmann::json>> read_latest_cancellation(const db::Connection& connection);

// As read_latest_sale, over rows with returned above 0, with `returned`.
Result<std::optional<nlohmann::json>> read_latest_return(const db::Connection& connection);

// The newest row of all, with cancelled and returned as stored, units less
// cancelled floored at 0, and `type`: "cancellation" when cancelled >= 1,
// else "return" when returned >= 1, else "sale".
Result<std::optional<nlohmann::json>> read_latest_event(const db::Connection& connection);

// The sales-status answer for `query` at `now`, read on `connection`, all
// but its `timestamp` (which the handler stamps once the answer is complete):
// the chosen day (the query's date unchanged when given, else the later of
// today in the seller's zone and the latest sale day), that day's and
// all-time counts and royalties (royalties rounded to cents) and the four
// latest objects. A reader's none gives its default (no latest day, zeros,
// null); the failure of the database in any read is the answer's error.
Result<nlohmann::json> sales_status(const db::Connection& connection, const SalesStatusQuery& query,
                                    Instant now);

// GET handler of both sales-status paths (the query string is read by the
// route table's adapter): 500 {"error":"Database error"} when no pooled
// connection can be had or a read failed for a reason of the database (logged
// once), else 200 with sales_status at the current time.
boost::asio::awaitable<Response> desktop_sales_status_handler(AppState state, SalesStatusQuery query);

}  // namespace quorvex::server::routes
