#pragma once
// The shape of the timestamps the server writes: RFC 3339 in UTC with an
// optional fraction of milliseconds, microseconds or nanoseconds; and the
// days tests ask the server about.

#include <chrono>
#include <string>

#include <date/date.h>
#include <re2/re2.h>

#include "common/time_util.h"

namespace quorvex::testing {

inline const RE2 kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// The UTC calendar day `days` before today, as the server writes days.
inline std::string day_before_today(int days) {
  const date::sys_days today{utc_date(std::chrono::system_clock::now())};
  return format_day(date::year_month_day{today - date::days{days}});
}

}  // namespace quorvex::testing
