#include "common/time_util.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <type_traits>

#include <date/tz.h>

#include "common/ascii.h"
#include "common/numbers.h"

namespace quorvex {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;


unsigned two_digits(std::string_view text, std::size_t pos) {
  return static_cast<unsigned>((text[pos] - '0') * 10 + (text[pos + 1] - '0'));
}

// Appends the last `width` decimal digits of `value`, zero-padded.
void append_fixed_digits(std::string& out, std::uint64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// Division rounding towards negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string rfc3339_utc(Instant instant) {
  auto whole_seconds = date::floor<seconds>(instant);
  auto fraction = std::chrono::duration_cast<nanoseconds>(instant - whole_seconds).count();
  auto day = date::floor<date::days>(whole_seconds);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> time(whole_seconds - day);

  // Written digit by digit rather than with snprintf: /api/health stamps
  // every answer, and formatting was a visible share of its cost. An Instant
  // counts nanoseconds in 64 bits, so its years lie between 1677 and 2262
  // and always take four digits.
  static_assert(std::is_same_v<Instant::duration, nanoseconds>);
  std::string out;
  out.reserve(35);
  append_fixed_digits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  append_fixed_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_fixed_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_fixed_digits(out, static_cast<std::uint64_t>(time.hours().count()), 2);
  out.push_back(':');
  append_fixed_digits(out, static_cast<std::uint64_t>(time.minutes().count()), 2);
  out.push_back(':');
  append_fixed_digits(out, static_cast<std::uint64_t>(time.seconds().count()), 2);
  if (fraction != 0) {
    // Milliseconds, microseconds or nanoseconds: the shortest that is exact.
    out.push_back('.');
    const auto digits = static_cast<std::uint64_t>(fraction);
    if (digits % 1000000 == 0) {
      append_fixed_digits(out, digits / 1000000, 3);
    } else if (digits % 1000 == 0) {
      append_fixed_digits(out, digits / 1000, 6);
    } else {
      append_fixed_digits(out, digits, 9);
    }
  }
  out.append("+00:00");
  return out;
}

std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::int64_t epoch_millis(Instant instant) {
  return date::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

std::int64_t now_epoch_millis() { return epoch_millis(std::chrono::system_clock::now()); }

std::string format_civil_date(const CivilDate& date) {
  // The sign stands before four year digits ("-0001"); "%04d" would count
  // the sign among the four. The year's magnitude is taken unsigned so that
  // the smallest 64-bit year has one too.
  const bool negative = date.year < 0;
  const unsigned long long magnitude =
      negative ? 0ull - static_cast<unsigned long long>(date.year) : static_cast<unsigned long long>(date.year);
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%s%04llu-%02lld-%02lld", negative ? "-" : "", magnitude,
                             static_cast<long long>(date.month), static_cast<long long>(date.day));
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string format_day(const date::year_month_day& day) {
  return format_civil_date(CivilDate{static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                                     static_cast<unsigned>(day.day())});
}

FixedWidthDay read_fixed_width_day(std::string_view text) {
  auto field = [&](std::size_t from, std::size_t to) -> std::string_view {
    return text.size() >= to ? text.substr(from, to - from) : std::string_view();
  };
  FixedWidthDay out;
  out.year = parse_i64(field(0, 4));
  out.month = parse_u32(field(5, 7));
  out.day = parse_u32(field(8, 10));
  return out;
}

std::optional<date::year_month_day> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_ascii_digit(text[i])) return std::nullopt;
  }
  int year = static_cast<int>(two_digits(text, 0) * 100 + two_digits(text, 2));
  date::year_month_day day{date::year{year}, date::month{two_digits(text, 5)},
                           date::day{two_digits(text, 8)}};
  if (!day.ok()) return std::nullopt;
  return day;
}

date::year_month_day utc_date(Instant instant) {
  return date::year_month_day(date::floor<date::days>(instant));
}

std::string utc_day(Instant instant) { return format_day(utc_date(instant)); }

std::optional<TimeZone> find_time_zone(std::string_view name) {
  // Debian's zone folder holds "localtime", a link to the machine's own
  // zone; it is not an IANA name, and a seller's setting must not follow
  // whatever this machine is set to.
  if (name == "localtime") return std::nullopt;
  try {
    // locate_zone searches the names read from the database at start-up;
    // it never opens a path built from `name`. Unknown names throw.
    return TimeZone{date::locate_zone(name)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

date::year_month_day local_date(Instant instant, TimeZone zone) {
  try {
    auto local = zone.zone->to_local(date::floor<seconds>(instant));
    return date::year_month_day(date::floor<date::days>(local));
  } catch (const std::exception&) {
    // The zone's rules are read on first use; should that file have gone
    // missing since start-up, the UTC date is the least surprising answer.
    return utc_date(instant);
  }
}

std::string local_day(Instant instant, TimeZone zone) { return format_day(local_date(instant, zone)); }

std::string format_local(Instant instant, TimeZone zone, const char* format) {
  try {
    auto local = zone.zone->to_local(date::floor<seconds>(instant));
    return date::format(format, local);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string format_utc(Instant instant, const char* format) {
  return date::format(format, date::floor<seconds>(instant));
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t march_month = month > 2 ? month - 3 : month + 9;
  const std::int64_t day_of_year = (153 * march_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  // Shifting the epoch to 0000-03-01 may leave the 64-bit range only for
  // counts beyond any calendar meaning; there the shift saturates.
  std::int64_t z = 0;
  if (__builtin_add_overflow(days, 719468, &z)) z = std::numeric_limits<std::int64_t>::max();
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t march_month = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * march_month + 2) / 5 + 1;
  const std::int64_t month = march_month < 10 ? march_month + 3 : march_month - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace quorvex
