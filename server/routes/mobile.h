#pragma once
// The mobile companion's routes: a status probe, the sales dashboard and the
// upload of the sales snapshot the phone holds, each under /api/mobile/ and
// /api/platforms/mobile/. No companion token or header is examined.
//
// The stored snapshot is the preference quorvex_mobile_synced_sales_snapshot:
// the compact JSON text of {"salesData", "source", "syncedAt"}, replaced
// whole by every sync and answered by the dashboard when the database holds
// no sales.
//
// The dashboard's query and the sync body are read before the handler runs
// (server/routes/route.h): a query that cannot be read answers 400 "Failed
// to deserialize query string: ...", a body the JSON body reader refuses
// its 415/413/400/422 plain text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::routes {

// Preference holding the phone's last synced sales snapshot.
inline constexpr std::string_view kMobileSnapshotPreference = "quorvex_mobile_synced_sales_snapshot";

// The dashboard's query string: `date` (a "%Y-%m-%d" day) and `timezone` (an
// IANA zone name), both optional; other keys are ignored, a key given twice
// makes the query unreadable.
struct MobileDashboardQuery {
  std::optional<std::string> date;
  std::optional<std::string> timezone;
};

constexpr auto describe_json(JsonTag<MobileDashboardQuery>) {
  return json_record("MobileDashboardQuery", json_field("date", &MobileDashboardQuery::date),
                     json_field("timezone", &MobileDashboardQuery::timezone));
}

// The sync body. JSON null reads as absent for all three; `salesData` is any
// JSON value (a key repeated inside it keeps its last value), `source` and
// `timestamp` are strings. Also readable as an array of exactly these three.
struct MobileSyncPayload {
  std::optional<nlohmann::json> salesData;
  std::optional<std::string> source;
  std::optional<std::string> timestamp;
};

constexpr auto describe_json(JsonTag<MobileSyncPayload>) {
  return json_record("MobileSyncPayload", json_field("salesData", &MobileSyncPayload::salesData),
                     json_field("source", &MobileSyncPayload::source),
                     json_field("timestamp", &MobileSyncPayload::timestamp));
}

// 200 {activeProfile, mode, profilesCount, server, status, timestamp,
// uptime}: the first profile of get_profiles (null when none), the data
// mode, the number of profiles, the server's name, "online", the current UTC
// time and the seconds since the shared start instant (set now when unset).
// 500 {"error":"Failed to retrieve mobile status."} when no pooled connection
// can be had or the profiles cannot be read.
boost::asio::awaitable<Response> mobile_status_handler(AppState state);

// The sales dashboard of one day in the seller's time zone: the day's
// figures and units per marketplace, five reporting periods, a trend over
// the seven days up to the day and the 30 newest sold items (also shaped as
// the phone's sold-item entries). When the day's and the all-time net units
// are both 0 and the stored snapshot's `salesData` is an object with `today`
// and `periods`, that `salesData` is the answer instead. A failing
// single-row statement falls back to zeros, a list whose statement cannot be
// prepared to an empty list; a missing pooled connection, and a list whose
// read fails part-way for a reason of the database, answer
// 500 {"error":"Database error"}.
boost::asio::awaitable<Response> mobile_sales_dashboard_handler(AppState state,
                                                                MobileDashboardQuery query);

// Stores {salesData, source (or null), syncedAt (the payload's timestamp,
// else now)} as the snapshot preference and answers 200 {message, success}.
// 400 {"error":"Missing salesData in sync payload"} without `salesData`;
// 500 {"error":"Failed to record mobile sync"} when no pooled connection can
// be had (checked first) or the write fails (logged).
boost::asio::awaitable<Response> mobile_sync_handler(AppState state, MobileSyncPayload payload);

}  // namespace quorvex::server::routes
