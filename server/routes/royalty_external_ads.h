#pragma once
// Ad spend outside Amazon: rows of ExternalAdRecords added by hand, deleted
// by id, or imported from a channel's CSV export. Every answer carries the
// advertising of the last 60 days computed after the change
// (`adsPerformance60d`, server/routes/royalty_ads_performance.h), so that
// the client can redraw its totals at once; when those figures cannot be
// read whole the answer is 500 {"error":"Database error"} (the change itself
// stays), never figures of part of the rows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json_reader.h"
#include "common/time_util.h"
#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/store/db.h"

namespace quorvex::server::routes {

// The body of POST /api/royalty-groups/external-ads: an object by exact keys
// or an array of the twelve values in this order. `date` and `spend` are
// required; null reads as absent.
struct ExternalAdRecordPayload {
  std::optional<std::string> channel;
  std::string date;
  std::optional<std::string> endDate;
  double spend = 0;
  std::optional<double> impressions;
  std::optional<double> clicks;
  std::optional<double> orders;
  std::optional<double> units;
  std::optional<double> revenue;
  std::optional<std::string> source;
  std::optional<std::string> campaignName;
  std::optional<std::string> notes;
};

constexpr auto describe_json(JsonTag<ExternalAdRecordPayload>) {
  using P = ExternalAdRecordPayload;
  return json_record("ExternalAdRecordPayload", json_field("channel", &P::channel),
                     json_field("date", &P::date), json_field("endDate", &P::endDate),
                     json_field("spend", &P::spend), json_field("impressions", &P::impressions),
                     json_field("clicks", &P::clicks), json_field("orders", &P::orders),
                     json_field("units", &P::units), json_field("revenue", &P::revenue),
                     json_field("source", &P::source), json_field("campaignName", &P::campaignName),
                     json_field("notes", &P::notes));
}

// The body of POST /api/royalty-groups/external-ads/csv: the file's whole
// text and, optionally, the channel of every row.
struct ExternalAdCsvPayload {
  std::string csvText;
  std::optional<std::string> channelHint;
};

constexpr auto describe_json(JsonTag<ExternalAdCsvPayload>) {
  return json_record("ExternalAdCsvPayload", json_field("csvText", &ExternalAdCsvPayload::csvText),
                     json_field("channelHint", &ExternalAdCsvPayload::channelHint));
}

// The fields an import fills from columns, each with the header names that
// find it (lower case), in the order the columns are looked for.
struct ExternalAdColumnAliases {
  std::string_view field;
  std::vector<std::string_view> names;
};
inline constexpr std::size_t kExternalAdFieldCount = 8;
const std::array<ExternalAdColumnAliases, kExternalAdFieldCount>& external_ad_column_aliases();

// The index of the leftmost header cell that, lower-cased and trimmed of
// white space, then of double and then of single quotes at both ends,
// contains one of `names`; none when no cell does.
std::optional<std::size_t> find_header_column(const std::vector<std::string>& header,
                                              const std::vector<std::string_view>& names);

// An amount as exports print it: every double quote, single quote, "$", ",",
// "£" and "€" removed, white space trimmed, the rest read as a decimal number
// (sign, digits, point, exponent; inf, infinity and nan in any case). No
// cell, or anything else, reads 0: "$1,234.50" -> 1234.5, "12,50" -> 1250,
// "12%" -> 0.
//
// Not the same rule as the royalty engine's reader of numbers written as
// text in report payloads (core/royalty_engine_facts.cpp), on purpose: that
// one removes only "$" and ",", and an unreadable royalty there is no royalty
// rather than 0. Each follows what its own input is specified to hold, so the
// two are kept apart.
double parse_amount_cell(std::optional<std::string_view> cell);

// Adds one record on `connection` (see external_ads_post_handler).
Response add_external_ad_record(const db::Connection& connection, const ExternalAdRecordPayload& payload,
                                Instant now);

// Deletes the record `id` on `connection` (see external_ads_delete_handler).
Response delete_external_ad_record(const db::Connection& connection, std::int64_t id, Instant now);

// Imports a CSV export on `connection` in one transaction (see
// external_ads_csv_handler).
Response import_external_ads_csv(const db::Connection& connection, const ExternalAdCsvPayload& payload,
                                 Instant now);

// Stores the record: channel trimmed and lower-cased ("other" when empty or
// absent), the first ten bytes of the trimmed date, amounts below 0 as 0,
// units defaulting to the orders stored, source "manual" by default, the
// rest as given. 201 {adsPerformance60d, id, success true}; 400
// {"error":"Valid date in YYYY-MM-DD format is required."} for a trimmed date
// shorter than ten bytes (or cut inside a character); 400 {"error":"Failed to
// insert record: <SQLite's text>"}; 500 {"error":"Database error"} without a
// pooled connection (checked first).
boost::asio::awaitable<Response> external_ads_post_handler(AppState state, ExternalAdRecordPayload payload);

// 200 {adsPerformance60d, success}: success tells whether a row was deleted
// (a failing statement deletes none); 500 {"error":"Database error"} without
// a pooled connection.
boost::asio::awaitable<Response> external_ads_delete_handler(AppState state, std::int64_t id);

// Turns every data row of the CSV text into one row of ExternalAdRecords
// with source 'csv_import', all in one transaction. Columns are found by
// their header names (external_ad_column_aliases); a row without a usable
// date takes today's UTC date, an unreadable amount 0; the channel is the
// hint, else the row's channel cell, else "meta", lower-cased.
//
// 200 {adsPerformance60d, errors, imported, success true}, where errors holds
// "Row N: <text>" for every row refused on its own (N counts the header as
// row 1 and skips blank lines): a statement the database refuses, or an
// amount that reads as infinite. Refusals before any row: 400 "csvText string
// is required.", "CSV parse error: <parser's text>", "CSV must contain a
// header row and at least one data row.", "CSV must contain at least a Spend
// or Orders/Purchases column."; 500 "Database error" (checked first),
// "Transaction start failed".
//
// When a row's failure ends the transaction or finds the database locked by
// another writer, the whole import is rolled back and answered 500 "CSV
// import failed at row N and was rolled back: <text>"; a failed commit is
// rolled back and answered 500 "Transaction commit failed: <text>". Either
// way nothing of the import stays.
boost::asio::awaitable<Response> external_ads_csv_handler(AppState state, ExternalAdCsvPayload payload);

}  // namespace quorvex::server::routes
