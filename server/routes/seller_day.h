#pragma once
// The seller's time zone and the calendar day "today" in it, shared by the
// routes that count sales per day (desktop sales status, mobile dashboard).
//
// The zone is the request's `timezone` when the request names one (an empty
// name included), else the stored preference, else America/New_York. The
// chosen name is looked up exactly (case-sensitive, untrimmed) among the
// names of the IANA database, never used as a path; a name that is not found
// gives America/New_York, without falling back to the preference.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time_util.h"

namespace quorvex::server::db {
class Connection;
}

namespace quorvex::server::routes {

// Preference holding the seller's zone name.
inline constexpr std::string_view kSellerZonePreference = "quorvex_sales_timezone";
// Zone used when none is named or the named one does not exist.
inline constexpr std::string_view kDefaultSellerZone = "America/New_York";

// The seller's zone from the request's name and the stored one, by the rule
// above. Absent only when America/New_York itself is missing from the
// system's zone database. Pure apart from reading that database.
std::optional<TimeZone> choose_seller_zone(const std::optional<std::string>& requested,
                                           const std::optional<std::string>& stored);

// choose_seller_zone with the preference read on `connection` (read on every
// call, also when the request names a zone; an unreadable one counts as
// absent); an error when the database failed (db::get_preference).
// Blocking: call it where the connection is used.
Result<std::optional<TimeZone>> seller_zone(const db::Connection& connection,
                                            const std::optional<std::string>& requested);

// The date of `now` in `zone` as "%Y-%m-%d"; the UTC date when `zone` is absent.
std::string seller_today(Instant now, const std::optional<TimeZone>& zone);

}  // namespace quorvex::server::routes
