#include "server/routes/seller_day.h"

#include "server/store/db.h"
#include "server/store/db_store.h"

namespace quorvex::server::routes {

std::optional<TimeZone> choose_seller_zone(const std::optional<std::string>& requested,
                                           const std::optional<std::string>& stored) {
  const std::optional<std::string>& name = requested ? requested : stored;
  if (name) {
    if (std::optional<TimeZone> zone = find_time_zone(*name)) return zone;
  }
  return find_time_zone(kDefaultSellerZone);
}

Result<std::optional<TimeZone>> seller_zone(const db::Connection& connection,
                                            const std::optional<std::string>& requested) {
  Result<std::optional<std::string>> stored = db::get_preference(connection, kSellerZonePreference);
  if (!stored) return std::move(stored).take_error();
  return choose_seller_zone(requested, *stored);
}

std::string seller_today(Instant now, const std::optional<TimeZone>& zone) {
  if (!zone) return utc_day(now);
  return local_day(now, *zone);
}

}  // namespace quorvex::server::routes
