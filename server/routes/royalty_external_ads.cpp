#include "server/routes/royalty_external_ads.h"

#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/unicode.h"
#include "core/csv_parser.h"
#include "server/routes/route.h"
#include "server/routes/royalty_ads_performance.h"
#include "server/store/db_rows.h"

namespace quorvex::server::routes {

namespace {

// What the answer after a change reads last, as its failure names it.
constexpr std::string_view kAdsPerformanceReading = "the ads performance after an external ad change";

constexpr std::string_view kInsertManualSql =
    "INSERT INTO ExternalAdRecords(channel, date, endDate, spend, impressions, clicks, orders, units, "
    "revenue, source, campaignName, notes, createdAt)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

constexpr std::string_view kInsertImportedSql =
    "INSERT INTO ExternalAdRecords(channel, date, endDate, spend, impressions, clicks, orders, units, "
    "revenue, source, campaignName, notes, createdAt)\n"
    "             VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, 'csv_import', ?9, NULL, ?10)";

constexpr std::string_view kDeleteSql = "DELETE FROM ExternalAdRecords WHERE id = ?1";

constexpr std::string_view kInvalidDate = "Valid date in YYYY-MM-DD format is required.";

// `text` without any run of `c` at either end.
std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

double at_least_zero(double value) { return value > 0 ? value : 0.0; }

// ---- CSV rows ----

// The fields an import fills, as indexes into the alias table and the
// column map; the alias table is written by these indexes, so the two stay
// in step.
enum Field : std::size_t { kDate, kSpend, kClicks, kImpressions, kOrders, kRevenue, kCampaign, kChannel, kFieldCount };
static_assert(kFieldCount == kExternalAdFieldCount, "one alias row for each field");

using ColumnMap = std::array<std::optional<std::size_t>, kFieldCount>;

// The cell of `field` in `row`, when the field has a column the row reaches.
std::optional<std::string_view> cell_of(const core::DelimitedRow& row, const ColumnMap& columns, Field field) {
  const std::optional<std::size_t>& index = columns[field];
  if (!index || *index >= row.size()) return std::nullopt;
  return std::string_view(row[*index]);
}

// The first ten bytes of a date cell that looks like "YYYY-...", else `today`.
std::string row_date(std::optional<std::string_view> cell, std::string_view today) {
  if (!cell) return std::string(today);
  std::string_view text = trim_char(trim_char(trim_white_space(*cell), '"'), '\'');
  if (text.size() < 10) return std::string(today);
  // The fifth character, not the fifth byte, must be the hyphen.
  std::size_t position = 0;
  for (int i = 0; i < 4 && position < text.size(); ++i) position += next_code_point(text, position).length;
  if (position >= text.size() || text[position] != '-') return std::string(today);
  std::string_view prefix = utf8_prefix(text, 10);
  if (prefix.size() != 10) return std::string(today);
  return std::string(prefix);
}

// The values of one data row, in the insert's parameter order.
struct ImportedRow {
  std::string channel;
  std::string date;
  double spend = 0;
  double impressions = 0;
  double clicks = 0;
  double orders = 0;
  double revenue = 0;
  std::optional<std::string> campaign;
};

// The first amount of the row that reads as infinite, by field name.
std::optional<std::string_view> infinite_amount(const ImportedRow& row) {
  const std::pair<std::string_view, double> amounts[] = {{"spend", row.spend},
                                                         {"impressions", row.impressions},
                                                         {"clicks", row.clicks},
                                                         {"orders", row.orders},
                                                         {"revenue", row.revenue}};
  for (const auto& [name, value] : amounts) {
    if (std::isinf(value)) return name;
  }
  return std::nullopt;
}

ImportedRow read_imported_row(const core::DelimitedRow& row, const ColumnMap& columns,
                              const std::optional<std::string>& hint_lowered, std::string_view today) {
  ImportedRow values;
  values.date = row_date(cell_of(row, columns, kDate), today);
  values.spend = parse_amount_cell(cell_of(row, columns, kSpend));
  values.clicks = parse_amount_cell(cell_of(row, columns, kClicks));
  values.impressions = parse_amount_cell(cell_of(row, columns, kImpressions));
  values.orders = parse_amount_cell(cell_of(row, columns, kOrders));
  values.revenue = parse_amount_cell(cell_of(row, columns, kRevenue));
  if (std::optional<std::string_view> campaign = cell_of(row, columns, kCampaign)) {
    values.campaign = std::string(trim_char(trim_white_space(*campaign), '"'));
  }
  if (hint_lowered) {
    values.channel = *hint_lowered;
  } else if (std::optional<std::string_view> channel = cell_of(row, columns, kChannel)) {
    values.channel = to_lower(*channel);
  } else {
    values.channel = "meta";
  }
  return values;
}

Response import_failed(std::size_t row_number, std::string_view message) {
  return json_error(500, "CSV import failed at row " + std::to_string(row_number) +
                             " and was rolled back: " + std::string(message));
}

}  // namespace

const std::array<ExternalAdColumnAliases, kExternalAdFieldCount>& external_ad_column_aliases() {
  static const std::array<ExternalAdColumnAliases, kExternalAdFieldCount> aliases = [] {
    std::array<ExternalAdColumnAliases, kFieldCount> table;
    table[kDate] = {"date", {"date", "day", "reporting starts", "start date", "time"}};
    table[kSpend] = {"spend", {"spend", "amount spent", "cost", "ad spend", "total cost"}};
    table[kClicks] = {"clicks", {"clicks", "link clicks", "ad clicks"}};
    table[kImpressions] = {"impressions", {"impressions", "views", "ad impressions"}};
    table[kOrders] = {"orders", {"purchases", "orders", "results", "conversions", "sales count"}};
    table[kRevenue] = {"revenue", {"purchase value", "sales", "conversion value", "revenue"}};
    table[kCampaign] = {"campaignName", {"campaign name", "campaign", "ad group", "name"}};
    table[kChannel] = {"channel", {"channel", "platform", "source"}};
    return table;
  }();
  return aliases;
}

std::optional<std::size_t> find_header_column(const std::vector<std::string>& header,
                                              const std::vector<std::string_view>& names) {
  for (std::size_t index = 0; index < header.size(); ++index) {
    std::string lowered = to_lower(header[index]);
    std::string_view cell = trim_char(trim_char(trim_white_space(lowered), '"'), '\'');
    for (std::string_view name : names) {
      if (cell.find(name) != std::string_view::npos) return index;
    }
  }
  return std::nullopt;
}

double parse_amount_cell(std::optional<std::string_view> cell) {
  if (!cell) return 0;
  std::string kept;
  kept.reserve(cell->size());
  for (std::size_t i = 0; i < cell->size(); ++i) {
    char c = (*cell)[i];
    if (c == '"' || c == '$' || c == '\'' || c == ',') continue;
    if (cell->compare(i, 2, "\xC2\xA3") == 0) {  // £
      ++i;
      continue;
    }
    if (cell->compare(i, 3, "\xE2\x82\xAC") == 0) {  // €
      i += 2;
      continue;
    }
    kept.push_back(c);
  }
  return parse_f64(trim_white_space(kept)).value_or(0.0);
}

Response add_external_ad_record(const db::Connection& connection, const ExternalAdRecordPayload& payload,
                                Instant now) {
  std::string_view trimmed_date = trim_white_space(payload.date);
  std::string_view date = utf8_prefix(trimmed_date, 10);
  if (trimmed_date.size() < 10 || date.size() != 10) return json_error(400, kInvalidDate);

  std::string channel = payload.channel ? to_lower(trim_white_space(*payload.channel)) : std::string();
  if (channel.empty()) channel = "other";

  const double spend = at_least_zero(payload.spend);
  const double impressions = at_least_zero(payload.impressions.value_or(0));
  const double clicks = at_least_zero(payload.clicks.value_or(0));
  const double orders = at_least_zero(payload.orders.value_or(0));
  const double units = at_least_zero(payload.units.value_or(orders));
  const double revenue = at_least_zero(payload.revenue.value_or(0));
  const std::string source = payload.source.value_or("manual");

  Result<std::int64_t> inserted =
      db::execute(connection, kInsertManualSql, channel, date, payload.endDate, spend, impressions, clicks,
                  orders, units, revenue, source, payload.campaignName, payload.notes, rfc3339_utc(now));
  if (!inserted) return json_error(400, "Failed to insert record: " + inserted.error().message);

  const std::int64_t id = db::last_insert_rowid(connection);
  Result<nlohmann::json> ads = compute_overall_ads_performance(connection, kAdsPerformanceDays, now);
  if (!ads) return failed_read_response(kAdsPerformanceReading, ads.error());
  nlohmann::json answer = {
      {"adsPerformance60d", std::move(*ads)},
      {"id", id},
      {"success", true}};
  return json_response(201, to_json_text(answer));
}

Response delete_external_ad_record(const db::Connection& connection, std::int64_t id, Instant now) {
  Result<std::int64_t> deleted = db::execute(connection, kDeleteSql, id);
  const bool success = deleted && *deleted > 0;
  Result<nlohmann::json> ads = compute_overall_ads_performance(connection, kAdsPerformanceDays, now);
  if (!ads) return failed_read_response(kAdsPerformanceReading, ads.error());
  nlohmann::json answer = {
      {"adsPerformance60d", std::move(*ads)},
      {"success", success}};
  return json_response(200, to_json_text(answer));
}

Response import_external_ads_csv(const db::Connection& connection, const ExternalAdCsvPayload& payload,
                                 Instant now) {
  std::string_view text = trim_white_space(payload.csvText);
  if (text.empty()) return json_error(400, "csvText string is required.");

  core::CoreResult<core::DelimitedRows> parsed = core::parse_delimited_fast(text, ",", std::nullopt);
  if (!parsed) return json_error(400, "CSV parse error: " + core::display(parsed.error()));
  const core::DelimitedRows& rows = parsed.value();
  if (rows.size() < 2) return json_error(400, "CSV must contain a header row and at least one data row.");

  ColumnMap columns;
  const auto& aliases = external_ad_column_aliases();
  for (std::size_t field = 0; field < aliases.size(); ++field) {
    columns[field] = find_header_column(rows.front(), aliases[field].names);
  }
  if (!columns[kSpend] && !columns[kOrders]) {
    return json_error(400, "CSV must contain at least a Spend or Orders/Purchases column.");
  }

  Result<db::Transaction> transaction = db::Transaction::begin(connection);
  if (!transaction) return json_error(500, "Transaction start failed");

  const std::string created_at = rfc3339_utc(now);
  const std::string_view today = std::string_view(created_at).substr(0, 10);
  std::optional<std::string> hint;
  if (payload.channelHint) hint = to_lower(*payload.channelHint);

  // A statement that cannot be prepared (the table missing, say) fails every
  // row alike.
  Result<db::Statement> insert = db::Statement::prepare(connection, kInsertImportedSql);
  const bool insert_failed_with_the_database = !insert && db::last_error_was_the_database(connection);

  std::int64_t imported = 0;
  nlohmann::json errors = nlohmann::json::array();
  for (std::size_t index = 1; index < rows.size(); ++index) {
    const std::size_t row_number = index + 1;
    ImportedRow row = read_imported_row(rows[index], columns, hint, today);
    if (std::optional<std::string_view> field = infinite_amount(row)) {
      errors.push_back("Row " + std::to_string(row_number) + ": the " + std::string(*field) +
                       " amount is not a finite number");
      continue;
    }
    if (!insert) {
      if (insert_failed_with_the_database) return import_failed(row_number, insert.error().message);
      errors.push_back("Row " + std::to_string(row_number) + ": " + insert.error().message);
      continue;
    }
    Result<std::int64_t> inserted =
        db::execute_prepared(connection, *insert, row.channel, row.date, row.spend, row.impressions,
                             row.clicks, row.orders, row.orders, row.revenue, row.campaign, created_at);
    if (inserted) {
      ++imported;
      continue;
    }
    // A failure that ended the transaction would leave every later row to
    // commit on its own, and one of the database's (locked past the busy
    // wait, read-only, full, failing) would fail every later row alike and
    // then commit an import that kept nothing: stop and undo the whole
    // import instead.
    if (!db::in_transaction(connection) || db::last_error_was_the_database(connection)) {
      return import_failed(row_number, inserted.error().message);
    }
    errors.push_back("Row " + std::to_string(row_number) + ": " + inserted.error().message);
  }
  if (insert) *insert = db::Statement();  // finalized before the commit

  if (Status committed = transaction->commit(); !committed) {
    return json_error(500, "Transaction commit failed: " + committed.error().message);
  }

  Result<nlohmann::json> ads = compute_overall_ads_performance(connection, kAdsPerformanceDays, now);
  if (!ads) return failed_read_response(kAdsPerformanceReading, ads.error());
  nlohmann::json answer = {
      {"adsPerformance60d", std::move(*ads)},
      {"errors", std::move(errors)},
      {"imported", imported},
      {"success", true}};
  return json_response(200, to_json_text(answer));
}

boost::asio::awaitable<Response> external_ads_post_handler(AppState state, ExternalAdRecordPayload payload) {
  auto work = [payload = std::move(payload)](db::Connection& connection) {
    return add_external_ad_record(connection, payload, std::chrono::system_clock::now());
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> external_ads_delete_handler(AppState state, std::int64_t id) {
  auto work = [id](db::Connection& connection) {
    return delete_external_ad_record(connection, id, std::chrono::system_clock::now());
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

boost::asio::awaitable<Response> external_ads_csv_handler(AppState state, ExternalAdCsvPayload payload) {
  auto work = [payload = std::move(payload)](db::Connection& connection) {
    return import_external_ads_csv(connection, payload, std::chrono::system_clock::now());
  };
  co_return co_await answer_on_connection(std::move(state), std::move(work));
}

}  // namespace quorvex::server::routes
