#pragma once
// The seller's advertising over the last days across Amazon's sponsored
// products and the four outside channels ("meta", "tiktok", "pinterest",
// "google"): the `adsPerformance60d` object of the royalty-groups route and
// of the external ad-record routes.
//
// These figures are not the ads dashboard's (server/routes/ads*): money is
// rounded to cents before the ratios are taken from it, and a ratio whose
// divisor is not above 0 is null rather than 0.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/time_util.h"
#include "server/store/db.h"

namespace quorvex::server::routes {

// The window the routes report: the 60 UTC dates ending with today.
inline constexpr std::int64_t kAdsPerformanceDays = 60;

// {channels, days, endDate, startDate, totals} over the UTC dates from
// today - (days - 1) to today (`today` is the UTC date of `now`), both ends
// included and compared with the stored "%Y-%m-%d" texts.
//
// `channels` holds the Amazon record (campaign rows of `Metric`, every
// profile, status "synced") and then the four outside channels in fixed
// order, each summed over the `ExternalAdRecords` rows whose channel
// lower-cases to its id (rows stored as "Meta" and "meta" add up); a channel
// without rows is "idle" with zero counts and null ratios, other channels are
// not reported. `totals` adds the Amazon record and the active channels.
// Counts are truncated and saturate at the 64-bit bounds; an amount that is
// not finite is written as null.
//
// Runs two statements outside any transaction on `connection`. A statement
// that cannot be prepared or run for a reason of its own counts as no rows;
// either statement failing for a reason of the database
// (server/store/db_rows.h) is an error, never zeros or sums of part of the
// rows. `days` is expected between 0
// and a few thousand years' worth.
Result<nlohmann::json> compute_overall_ads_performance(const db::Connection& connection, std::int64_t days,
                                                       Instant now);

// The same as of the current time.
Result<nlohmann::json> compute_overall_ads_performance(const db::Connection& connection, std::int64_t days);

}  // namespace quorvex::server::routes
