// The seller's zone and "today" in it, with injected instants.

#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include <optional>
#include <string>

#include "server/routes/seller_day.h"

namespace quorvex::server::routes {
namespace {

Instant at(const char* rfc3339) {
  std::istringstream in(rfc3339);
  date::sys_time<std::chrono::seconds> time;
  in >> date::parse("%FT%TZ", time);
  EXPECT_FALSE(in.fail()) << rfc3339;
  return time;
}

std::string zone_name(const std::optional<TimeZone>& zone) {
  return zone ? std::string(zone->zone->name()) : "<none>";
}

TEST(SellerTodayTest, CountsTheDayInTheZoneAcrossMidnightAndDaylightSaving) {
  const std::optional<TimeZone> new_york = find_time_zone("America/New_York");
  ASSERT_TRUE(new_york);
  struct Case {
    const char* instant;
    const char* day;
  } cases[] = {
      // Winter: midnight in New York is 05:00Z.
      {"2026-01-15T04:59:59Z", "2026-01-14"},
      {"2026-01-15T05:00:00Z", "2026-01-15"},
      // Clocks go forward on 2026-03-08: the day starts at 05:00Z, ends at 04:00Z.
      {"2026-03-08T04:59:59Z", "2026-03-07"},
      {"2026-03-08T05:00:00Z", "2026-03-08"},
      {"2026-03-09T03:59:59Z", "2026-03-08"},
      {"2026-03-09T04:00:00Z", "2026-03-09"},
      // Clocks go back on 2026-11-01: the day starts at 04:00Z, ends at 05:00Z.
      {"2026-11-01T03:59:59Z", "2026-10-31"},
      {"2026-11-01T04:00:00Z", "2026-11-01"},
      {"2026-11-02T04:59:59Z", "2026-11-01"},
      {"2026-11-02T05:00:00Z", "2026-11-02"},
  };
  for (const Case& c : cases) EXPECT_EQ(seller_today(at(c.instant), new_york), c.day) << c.instant;

  // Zones far apart see different days at the same instant.
  const Instant noon = at("2026-06-30T12:00:00Z");
  EXPECT_EQ(seller_today(noon, find_time_zone("Pacific/Kiritimati")), "2026-07-01");
  EXPECT_EQ(seller_today(noon, find_time_zone("Pacific/Pago_Pago")), "2026-06-30");
  // Without a zone database entry the UTC day is used.
  EXPECT_EQ(seller_today(at("2026-06-30T23:30:00Z"), std::nullopt), "2026-06-30");
}

TEST(SellerZoneTest, RequestThenPreferenceThenNewYork) {
  using Text = std::optional<std::string>;
  struct Case {
    Text requested;
    Text stored;
    const char* zone;
  } cases[] = {
      {"Asia/Tokyo", "Europe/Berlin", "Asia/Tokyo"},
      {std::nullopt, "Europe/Berlin", "Europe/Berlin"},
      {std::nullopt, std::nullopt, "America/New_York"},
      // A requested name that is not found does not fall back to the preference.
      {"Mars/Olympus", "Europe/Berlin", "America/New_York"},
      {"asia/tokyo", "Europe/Berlin", "America/New_York"},
      {"", "Europe/Berlin", "America/New_York"},
      {" Asia/Tokyo", std::nullopt, "America/New_York"},
      {"../../../etc/passwd", std::nullopt, "America/New_York"},
      {std::nullopt, "Nowhere/Town", "America/New_York"},
      // Links of the database are names too.
      {"US/Pacific", std::nullopt, "US/Pacific"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zone_name(choose_seller_zone(c.requested, c.stored)), c.zone)
        << c.requested.value_or("<absent>") << " / " << c.stored.value_or("<absent>");
  }
}

}  // namespace
}  // namespace quorvex::server::routes
