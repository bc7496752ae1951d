#pragma once
// The statements of the mobile sales dashboard, defined beside the code that
// reads their columns (mobile_dashboard.cpp) and declared here so that the
// dashboard benchmark can time the same statements outside the server. A
// request runs them in this order: the latest sales day (kLatestSaleDaySql,
// shared with the sales status in server/routes/sales.h), the day's totals,
// spend and units per marketplace, then totals and spend once per reporting
// period (five), the recent sales, and the trend's spend and rows.

#include <string_view>

namespace quorvex::server::routes {

extern const std::string_view kDayTotalsSql;              // ?1 day
extern const std::string_view kDaySpendSql;               // ?1 day
extern const std::string_view kDayUnitsByMarketplaceSql;  // ?1 day
extern const std::string_view kPeriodTotalsSql;           // ?1 first day, ?2 last day
extern const std::string_view kPeriodSpendSql;            // ?1 first day, ?2 last day
extern const std::string_view kRecentSalesSql;            // no parameters
extern const std::string_view kTrendSpendSql;             // ?1 day minus 6 days, ?2 day
extern const std::string_view kTrendSql;                  // ?1 day minus 6 days, ?2 day

}  // namespace quorvex::server::routes
