#pragma once
// The small store functions the route handlers share: preferences in
// WorkspacePreference, advertiser profiles in Profile, and audit lines in
// Audit. Each takes the connection the handler holds and runs one prepared
// statement; none logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "server/store/db.h"

namespace quorvex::server::db {

// One row of Profile.
struct ProfileRow {
  std::string profile_id;
  std::optional<std::string> account_id;
  std::optional<std::string> country_code;
  std::optional<std::string> currency_code;
  std::optional<std::string> timezone;
  std::optional<std::string> marketplace;
  std::optional<std::string> account_name;
  std::string provenance;
  std::int64_t active = 0;
};

// The value of preference `name`; none when there is no such row, the value
// is not text, or the statement cannot run for a reason of its own; an error
// when the database failed (a single-row read, db_rows.h).
Result<std::optional<std::string>> get_preference(const Connection& connection, std::string_view name);

// Inserts or replaces preference `name` with `value`, stamping updatedAt with
// the current time. The number of changed rows, or SQLite's error.
Result<std::int64_t> set_preference(const Connection& connection, std::string_view name,
                                    std::string_view value);

// Every readable Profile row, active ones first, then by profileId. Rows that
// cannot be read are left out; a statement that cannot be prepared gives an
// empty list; a failure of the database part-way is an error (db_rows.h).
Result<std::vector<ProfileRow>> get_profiles(const Connection& connection);

// The smallest profileId among rows whose active is 1; none when there is
// none or it cannot be read, an error when the database failed (as
// get_preference).
Result<std::optional<std::string>> active_profile_id(const Connection& connection);

// Appends an Audit row with a new random id, `action` and the current time.
// The number of changed rows, or SQLite's error.
Result<std::int64_t> audit(const Connection& connection, std::string_view action);

// `row` as JSON: null, or an object with all nine camelCase keys, absent
// optional fields as null and `active` as an integer.
nlohmann::json profile_row_to_json(const std::optional<ProfileRow>& row);

}  // namespace quorvex::server::db
