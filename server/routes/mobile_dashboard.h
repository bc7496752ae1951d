#pragma once
// The statements of the mobile sales dashboard, defined beside the code that
// reads their columns (mobile_dashboard.cpp) and declared here so that the
// dashboard benchmark can run them outside the server. After the latest
// sales day (kLatestSaleDaySql, shared with the sales status in
// server/routes/sales.h) a request runs them in this
// order: the day's spend and units per marketplace, the spend of each
// reporting period (five), the recent sales, and the trend's spend. The sums
// over the sales rows (the day's, each period's, the trend's) come from
// server/store/sales_sums.h.

#include <string_view>

namespace quorvex::server::routes {

extern const std::string_view kDaySpendSql;               // ?1 day
extern const std::string_view kDayUnitsByMarketplaceSql;  // ?1 day
extern const std::string_view kPeriodSpendSql;            // ?1 first day, ?2 last day
extern const std::string_view kRecentSalesSql;            // no parameters
extern const std::string_view kTrendSpendSql;             // ?1 day minus 6 days, ?2 day

}  // namespace quorvex::server::routes
