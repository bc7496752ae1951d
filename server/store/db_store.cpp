#include "server/store/db_store.h"

#include "common/time_util.h"
#include "server/store/db_rows.h"
#include "server/store/uuid.h"

namespace quorvex::server::db {
namespace {

const char* const kGetPreferenceSql = "SELECT value FROM WorkspacePreference WHERE name = ?1";

const char* const kSetPreferenceSql =
    "INSERT INTO WorkspacePreference(name, value, updatedAt) VALUES (?1, ?2, ?3)\n"
    "         ON CONFLICT(name) DO UPDATE SET value = excluded.value, updatedAt = excluded.updatedAt";

const char* const kGetProfilesSql =
    "SELECT profileId, accountId, countryCode, currencyCode, timezone, marketplace, accountName, "
    "provenance, active\n"
    "         FROM Profile ORDER BY active DESC, profileId ASC";

const char* const kActiveProfileIdSql =
    "SELECT profileId FROM Profile WHERE active = 1 ORDER BY profileId ASC LIMIT 1";

const char* const kAuditSql = "INSERT INTO Audit(id, action, createdAt) VALUES (?1, ?2, ?3)";

}  // namespace

Result<std::optional<std::string>> get_preference(const Connection& connection, std::string_view name) {
  return query_value<std::string>(connection, kGetPreferenceSql, name);
}

Result<std::int64_t> set_preference(const Connection& connection, std::string_view name,
                                    std::string_view value) {
  return execute(connection, kSetPreferenceSql, name, value, now_rfc3339_utc());
}

Result<std::vector<ProfileRow>> get_profiles(const Connection& connection) {
  using Opt = std::optional<std::string>;
  auto rows = query_rows<std::string, Opt, Opt, Opt, Opt, Opt, Opt, std::string, std::int64_t>(connection,
                                                                                             kGetProfilesSql);
  if (!rows) return std::move(rows).take_error();
  std::vector<ProfileRow> profiles;
  for (auto& row : *rows) {
    auto& [profile_id, account_id, country_code, currency_code, timezone, marketplace, account_name,
           provenance, active] = row;
    profiles.push_back(ProfileRow{std::move(profile_id), std::move(account_id),
                                  std::move(country_code), std::move(currency_code),
                                  std::move(timezone), std::move(marketplace),
                                  std::move(account_name), std::move(provenance), active});
  }
  return profiles;
}

Result<std::optional<std::string>> active_profile_id(const Connection& connection) {
  return query_value<std::string>(connection, kActiveProfileIdSql);
}

Result<std::int64_t> audit(const Connection& connection, std::string_view action) {
  return execute(connection, kAuditSql, new_uuid_v4(), action, now_rfc3339_utc());
}

nlohmann::json profile_row_to_json(const std::optional<ProfileRow>& row) {
  if (!row) return nullptr;
  auto optional = [](const std::optional<std::string>& value) -> nlohmann::json {
    if (!value) return nullptr;
    return *value;
  };
  return nlohmann::json{
      {"accountId", optional(row->account_id)},   {"accountName", optional(row->account_name)},
      {"active", row->active},                    {"countryCode", optional(row->country_code)},
      {"currencyCode", optional(row->currency_code)}, {"marketplace", optional(row->marketplace)},
      {"profileId", row->profile_id},             {"provenance", row->provenance},
      {"timezone", optional(row->timezone)},
  };
}

}  // namespace quorvex::server::db
