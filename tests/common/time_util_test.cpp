#include "common/time_util.h"

#include <limits>
#include <tuple>

#include <gtest/gtest.h>

namespace quorvex {
namespace {

using namespace std::chrono_literals;

Instant utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds since_midnight = 0ns) {
  return date::sys_days(date::year{y} / date::month{m} / date::day{d}) + since_midnight;
}

TEST(TimeUtilTest, CountsDaysFromCivilDates) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 0, 1), days_from_civil(2023, 12, 1));
  EXPECT_EQ(days_from_civil(-400, 3, 1) + 146'097, days_from_civil(0, 3, 1));
  EXPECT_EQ(days_from_civil(2024, 13, 1), days_from_civil(2025, 1, 1));
  EXPECT_EQ(days_from_civil(2024, 3, 0), days_from_civil(2024, 2, 29));
  // civil_from_days reads every count back, across eras and the epoch.
  for (std::int64_t days : {-719'468LL, -146'097LL, -1LL, 0LL, 59LL, 11'016LL, 11'017LL, 2'932'896LL}) {
    const CivilDate date = civil_from_days(days);
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days) << days;
  }
  const CivilDate leap_day = civil_from_days(days_from_civil(2024, 2, 29));
  EXPECT_EQ(std::tie(leap_day.year, leap_day.month, leap_day.day), std::make_tuple(2024, 2, 29));
}

TEST(TimeUtilTest, Rfc3339KeepsFractionInGroupsOfThree) {
  struct Case {
    std::chrono::nanoseconds offset;
    const char* text;
  };
  const Case cases[] = {
      {9h + 5min + 7s, "2026-12-12T09:05:07+00:00"},
      {9h + 5min + 7s + 120ms, "2026-12-12T09:05:07.120+00:00"},
      {9h + 5min + 7s + 123456us, "2026-12-12T09:05:07.123456+00:00"},
      {9h + 5min + 7s + 100us, "2026-12-12T09:05:07.000100+00:00"},
      {23h + 59min + 59s + 123456789ns, "2026-12-12T23:59:59.123456789+00:00"},
      {1ns, "2026-12-12T00:00:00.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(utc(2026, 12, 12, c.offset)), c.text);
  EXPECT_EQ(rfc3339_utc(Instant{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(now_rfc3339_utc().size() >= 25, true);
}

TEST(TimeUtilTest, EpochMillisecondsRoundTowardThePast) {
  EXPECT_EQ(epoch_millis(utc(2025, 12, 12, 999999ns)), 1765497600000);
  EXPECT_EQ(epoch_millis(Instant{} - 1ns), -1);
  EXPECT_GT(now_epoch_millis(), 1700000000000);
}

TEST(TimeUtilTest, DaysAreParsedStrictlyAndFormattedPadded) {
  auto day = parse_day("2026-02-03");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(*day, date::year{2026} / 2 / 3);
  EXPECT_EQ(format_day(*day), "2026-02-03");
  EXPECT_EQ(format_day(date::year{812} / 1 / 9), "0812-01-09");
  EXPECT_EQ(format_day(date::year{-1} / 12 / 1), "-0001-12-01");
  EXPECT_EQ(format_civil_date({-1, 12, 31}), "-0001-12-31");
  EXPECT_EQ(format_civil_date({-12345, 1, 2}), "-12345-01-02");
  EXPECT_EQ(format_civil_date({std::numeric_limits<std::int64_t>::min(), 1, 1}), "-9223372036854775808-01-01");
  EXPECT_TRUE(parse_day("2024-02-29").has_value());
  for (const char* bad : {"2026-2-3", "2026/02/03", "2026-02-30", "2025-02-29", "2026-13-01",
                          "2026-00-10", "+026-02-03", " 2026-02-0", "2026-02-03T", "２０２６-02-03",
                          ""}) {
    EXPECT_FALSE(parse_day(bad).has_value()) << bad;
  }
  EXPECT_EQ(utc_day(utc(2026, 3, 1, 23h + 59min)), "2026-03-01");
}

TEST(TimeUtilTest, ZonesAreFoundByExactNameOnly) {
  EXPECT_TRUE(find_time_zone("America/New_York").has_value());
  EXPECT_TRUE(find_time_zone("Asia/Tokyo").has_value());
  EXPECT_TRUE(find_time_zone("US/Eastern").has_value());
  EXPECT_TRUE(find_time_zone("UTC").has_value());
  for (const char* bad : {"asia/tokyo", "Mars/Base", "", "Asia/Tokyo ", " Asia/Tokyo", "localtime",
                          "../zoneinfo/UTC", "/usr/share/zoneinfo/UTC", "Asia/../Asia/Tokyo",
                          "zone.tab", "posix/Asia/Tokyo"}) {
    EXPECT_FALSE(find_time_zone(bad).has_value()) << bad;
  }
}

TEST(TimeUtilTest, ZoneDayFollowsDaylightSavingChanges) {
  auto new_york = *find_time_zone("America/New_York");
  struct Case {
    Instant instant;
    const char* day;
    const char* time;
  };
  const Case cases[] = {
      // Standard time (UTC-5) before the spring change on 2026-03-08.
      {utc(2026, 3, 8, 4h + 30min), "2026-03-07", "23:30"},
      {utc(2026, 3, 8, 5h + 30min), "2026-03-08", "00:30"},
      // Daylight time (UTC-4) from 07:00 UTC that day.
      {utc(2026, 3, 9, 3h + 59min), "2026-03-08", "23:59"},
      {utc(2026, 3, 9, 4h), "2026-03-09", "00:00"},
      // Back to UTC-5 after 2026-11-01 06:00 UTC.
      {utc(2026, 11, 1, 3h + 59min), "2026-10-31", "23:59"},
      {utc(2026, 11, 2, 4h + 30min), "2026-11-01", "23:30"},
      {utc(2026, 11, 2, 5h), "2026-11-02", "00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_day(c.instant, new_york), c.day) << rfc3339_utc(c.instant);
    EXPECT_EQ(format_local(c.instant, new_york, "%H:%M"), c.time) << rfc3339_utc(c.instant);
  }
  auto tokyo = *find_time_zone("Asia/Tokyo");
  EXPECT_EQ(local_day(utc(2026, 12, 12, 15h), tokyo), "2026-12-13");
  EXPECT_EQ(local_date(utc(2026, 12, 12, 14h + 59min), tokyo), date::year{2026} / 12 / 12);
}

// A clock time in UTC shows the fields it asks for, cut and never rounded:
// the last moment of a day is still that day.
TEST(TimeUtilTest, UtcTimesAreCutToTheirFields) {
  const Instant late = utc(2026, 3, 8, 23h + 59min + 59s + 999ms);
  EXPECT_EQ(format_utc(late, "%H:%M"), "23:59");
  EXPECT_EQ(format_utc(late, "%F %T"), "2026-03-08 23:59:59");
  EXPECT_EQ(format_utc(utc(2026, 3, 9), "%H:%M"), "00:00");
}

}  // namespace
}  // namespace quorvex
