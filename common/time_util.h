#pragma once
// Time helpers: the text forms of instants and calendar days the system
// writes, epoch milliseconds, and calendar days in UTC or an IANA time zone
// (the operating system's zone database, read through date/tz).
//
// All functions are thread-safe and never throw.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace date {
class time_zone;
}

namespace quorvex {

using Instant = std::chrono::system_clock::time_point;

// ---- Instants ----

// RFC 3339 in UTC with the offset written "+00:00" and the fraction of the
// second as the clock gives it, trailing zero groups dropped in steps of
// three: no fraction, 3, 6 or 9 digits.
//   2026-12-12T09:05:07+00:00, 2026-12-12T09:05:07.120+00:00,
//   2026-12-12T09:05:07.123456789+00:00
std::string rfc3339_utc(Instant instant);

// rfc3339_utc of the current time.
std::string now_rfc3339_utc();

// Milliseconds since 1970-01-01T00:00:00Z, rounded toward the past.
std::int64_t epoch_millis(Instant instant);

// epoch_millis of the current time.
std::int64_t now_epoch_millis();

// ---- Calendar days ----

// Whole days from 1970-01-01 to a date of the proleptic Gregorian calendar,
// by the days-from-civil algorithm (years begin in March; eras of 400
// years). Fields out of range carry into their neighbours: month 0 is
// December of the year before, months above 12 run into the following
// years, day 0 is the last day of the month before. Nothing overflows while
// |year| stays below 2^40 and month and day below 2^32.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// A date of the proleptic Gregorian calendar: month 1-12, day 1-31.
struct CivilDate {
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

// The inverse of days_from_civil, for any count of days. The counts within
// 719,468 of the largest 64-bit value, beyond any calendar meaning, all give
// the date of that value less 719,468.
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DD": the year zero-padded to four digits after its sign (a year
// before 1 is written "-0001", as strftime's %Y does), month and day to two.
// Years of more than four digits are written whole.
std::string format_civil_date(const CivilDate& date);

// format_civil_date of a date/tz day.
std::string format_day(const date::year_month_day& day);

// Reads a day written exactly as "YYYY-MM-DD" (ASCII digits, hyphens, no
// sign, no white space) naming a real date of the Gregorian calendar;
// absent for any other text ("2026-2-3", "2026/02/03", "2026-02-30").
std::optional<date::year_month_day> parse_day(std::string_view text);

// The fields of a day written at fixed places, "YYYY-MM-DD" and maybe more
// after it: the year from bytes 0-3 (an optional sign and digits, so "-001"
// is year -1), the month from bytes 5-6 and the day from bytes 8-9, each
// absent when its bytes are missing or are not such a number. The bytes in
// between are not looked at, and no range is checked ("2026-13-45" gives
// month 13 and day 45): callers that need a real date check it themselves.
struct FixedWidthDay {
  std::optional<std::int64_t> year;
  std::optional<std::uint32_t> month;
  std::optional<std::uint32_t> day;
};
FixedWidthDay read_fixed_width_day(std::string_view text);

// The calendar date of `instant` in UTC.
date::year_month_day utc_date(Instant instant);

// format_day of utc_date.
std::string utc_day(Instant instant);

// ---- Time zones ----

// One zone of the operating system's IANA database. Cheap to copy; the zone
// it refers to lives as long as the program.
struct TimeZone {
  const date::time_zone* zone = nullptr;
};

// The zone named exactly `name` (case-sensitive, not trimmed, links such as
// "US/Eastern" included). Absent when no such zone exists or the database
// cannot be read, so callers choose their fallback. The name is only ever
// looked up in the database's list of names, never used as a file path.
std::optional<TimeZone> find_time_zone(std::string_view name);

// The calendar date of `instant` in `zone`.
date::year_month_day local_date(Instant instant, TimeZone zone);

// format_day of local_date.
std::string local_day(Instant instant, TimeZone zone);

// The local time of `instant` in `zone` formatted with date::format's
// strftime-like flags in the C locale, e.g. "%H:%M" -> "09:05".
std::string format_local(Instant instant, TimeZone zone, const char* format);

// `instant` in UTC, formatted alike, e.g. "%H:%M" -> "09:05". Callers use
// this rather than date::format, whose formatter is one large function that
// every file calling it would otherwise compile again.
std::string format_utc(Instant instant, const char* format);

}  // namespace quorvex
