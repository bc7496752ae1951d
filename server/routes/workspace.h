#pragma once
// The dashboard's first-run flow and its settings page: whether onboarding
// is complete, marking it complete, and the settings summary (database size,
// row counts, browser-companion pairing, catalog-sync progress).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::routes {

// The `processed` member of a catalog-sync state as a 64-bit signed integer:
// an integer as itself (an unsigned one above the signed range gives the
// greatest signed value); a fractional number truncated toward zero,
// saturating; a string trimmed of white space, read as a floating-point
// number and truncated (0 when it does not read); anything else, a missing
// member or a state that is not an object, 0.
std::int64_t processed_count(const nlohmann::json& state);

// The catalog-sync state stored as JSON text in a preference; the default
// state {"processed":0,"status":"idle","total":0} when `text` is absent or is
// not one well-formed JSON value.
nlohmann::json catalog_sync_state(const std::optional<std::string>& text);

// A file size in MB with one decimal: size / 1048576 rounded to tenths,
// halves away from zero (1572864 -> 1.5, 1100000 -> 1.0).
double size_in_megabytes(std::uint64_t bytes);

// GET /api/workspace/setup: {complete, mode, onboardingComplete}, complete
// when the preference onboardingComplete is exactly "true".
boost::asio::awaitable<Response> workspace_setup_handler(AppState state);

// POST /api/workspace/setup/complete: stores onboardingComplete "true" and an
// audit line, and answers complete, ok, onboardingComplete and success, all
// true, even when a write failed (the failure is logged at ERROR level). The
// body is not read.
boost::asio::awaitable<Response> workspace_setup_complete_handler(AppState state);

// GET /api/settings/summary: auditEvents, databaseSizeBytes, databaseSizeMb,
// designsSynced, paired, productsSynced, totalFacts. Each failed read gives
// its zero or false.
boost::asio::awaitable<Response> settings_summary_handler(AppState state);

// Each of the three answers 500 {"error":"Database error"} when no pooled
// connection can be had.

}  // namespace quorvex::server::routes
