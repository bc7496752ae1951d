/*
 * Serves the optimizer routes by handing each handler's work, a closure over one database
 * connection, to answer_on_connection, and each closure runs one fixed statement. The three reads
 * go through list_response, which answers 200 with a list function's JSON or a failed-read
 * response naming the list. Create and change pass the payload through rule_columns so that both
 * store the same defaults. The switch goes through toggle_rule, which tells a rule it cannot find
 * apart from a write that failed. Stored JSON texts are parsed back by stored_json_or, so a column
 * that is not JSON answers an empty default instead of failing the list.
 */
#include "server/routes/ads_optimizer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_writer.h"
#include "common/time_util.h"
#include "server/http/request_readers.h"
#include "server/routes/route.h"
#include "server/store/db.h"
#include "server/store/db_rows.h"
#include "server/store/uuid.h"

namespace quorvex::server::routes {

namespace {

// ---- Statements ----

// Every rule, newest first: id, name (texts), isEnabled (integer),
// conditionsJson, actionType, actionValue, scope, schedule (texts), lastRunAt
// (optional text), createdAt, ruleType (texts), scheduleConfigJson
// (optional text).
constexpr std::string_view kListRulesSql =
    "SELECT id, name, isEnabled, conditionsJson, actionType, actionValue, scope, schedule, "
    "lastRunAt, createdAt, ruleType, scheduleConfigJson FROM AutomationRule ORDER BY createdAt DESC";

// Parameters ?1 to ?11 follow the argument order of the create handler: createdAt is ?9, between
// schedule and ruleType, and lastRunAt is not written.
constexpr std::string_view kCreateRuleSql =
    "INSERT INTO AutomationRule(id, name, isEnabled, conditionsJson, actionType, actionValue, "
    "scope, schedule, createdAt, ruleType, scheduleConfigJson) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The id comes last, as ?10. createdAt and lastRunAt are left as stored, and an id with no row
// updates nothing without an error.
constexpr std::string_view kUpdateRuleSql =
    "UPDATE AutomationRule SET name = ?1, isEnabled = ?2, conditionsJson = ?3, actionType = ?4, "
    "actionValue = ?5, scope = ?6, schedule = ?7, ruleType = ?8, scheduleConfigJson = ?9 "
    "WHERE id = ?10";

// The handler does not check how many rows went, so an unknown id still answers 200.
constexpr std::string_view kDeleteRuleSql = "DELETE FROM AutomationRule WHERE id = ?1";

// ?1 id: switches the rule and gives the state written (integer). Reading
// and writing in one statement keeps simultaneous switches from both reading
// the same state. A rule whose isEnabled is not an integer is not switched.
constexpr std::string_view kToggleRuleSql =
    "UPDATE AutomationRule SET isEnabled = CASE WHEN isEnabled = 1 THEN 0 ELSE 1 END "
    "WHERE id = ?1 AND typeof(isEnabled) = 'integer' RETURNING isEnabled";

// The 100 newest log entries: id, ruleName (texts), campaignId,
// campaignName (optional texts), actionType (text), previousValue, newValue
// (optional texts), reason, createdAt (texts).
constexpr std::string_view kLogsSql =
    "SELECT id, ruleName, campaignId, campaignName, actionType, previousValue, newValue, reason, "
    "createdAt FROM AutomationLog ORDER BY createdAt DESC LIMIT 100";

// Every pending proposal, newest first: id, ruleId, campaignId (texts),
// campaignName (optional text), proposedAction, reason, metricsJson, status,
// createdAt (texts).
constexpr std::string_view kProposalsSql =
    "SELECT id, ruleId, campaignId, campaignName, proposedAction, reason, metricsJson, status, "
    "createdAt FROM RuleProposal WHERE status = 'PENDING' ORDER BY createdAt DESC";

// The body text of the switch's 404.
constexpr std::string_view kRuleNotFound = "Rule not found";

// ---- Values ----

// The JSON value stored as `text`, or `fallback` when it is absent or not JSON.
nlohmann::json stored_json_or(const std::optional<std::string>& text, nlohmann::json fallback) {
  // An absent column, such as a NULL scheduleConfigJson with fallback {}, answers the fallback.
  if (!text) return fallback;
  // A text that does not parse as JSON also falls through to the fallback below.
  JsonResult<nlohmann::json> value = read_json_value(*text);
  return value ? std::move(value).value() : std::move(fallback);
}

// The column values a payload stores, its defaults applied.
struct RuleColumns {
  // Stored as the integer 1 or 0, because the switch statement only changes rows whose isEnabled
  // is typed integer.
  std::int64_t is_enabled;
  // The conditions are serialized back to text, because the column stores JSON as text.
  std::string conditions_json;
  std::string scope;
  std::string schedule;
  std::string rule_type;
  std::string schedule_config_json;
};

// value_or only replaces absent fields, so a scope of "" is stored as "". Both create and change
// use this, so a change that leaves out a field resets it to the default instead of keeping the
// stored value. For example, isEnabled absent becomes 1.
RuleColumns rule_columns(const RulePayload& payload) {
  return {payload.isEnabled.value_or(true) ? 1 : 0,
          payload.conditionsJson ? to_json_text(*payload.conditionsJson) : "[]",
          payload.scope.value_or("ALL_CAMPAIGNS"),
          payload.schedule.value_or("EVERY_SYNC"),
          payload.ruleType.value_or("METRIC"),
          payload.scheduleConfigJson ? to_json_text(*payload.scheduleConfigJson) : "{}"};
}

// Create passes 201 and the other writes pass 200, with a body of the form {"id": id, "ok": true}.
Response id_ok_response(unsigned status, std::string_view id) {
  return json_response(status, to_json_text({{"id", id}, {"ok", true}}));
}

// ---- Statements run by the handlers ----

Result<nlohmann::json> list_rules(const db::Connection& connection) {
  // The template types must match the SELECT column order of kListRulesSql one by one, with
  // optional types for the nullable lastRunAt and scheduleConfigJson.
  auto rows = db::query_rows<std::string, std::string, std::int64_t, std::string, std::string, std::string,
                             std::string, std::string, std::optional<std::string>, std::string, std::string,
                             std::optional<std::string>>(connection, kListRulesSql);
  // The error goes back unchanged, and list_response turns it into the failed-read response.
  if (!rows) return std::move(rows).take_error();
  nlohmann::json rules = nlohmann::json::array();
  // The rows are bound by reference so that each text can be moved into the JSON instead of
  // copied.
  for (auto& [id, name, is_enabled, conditions, action_type, action_value, scope, schedule,
              last_run_at, created_at, rule_type, schedule_config] : *rows) {
    rules.push_back({
        {"actionType", std::move(action_type)},
        {"actionValue", std::move(action_value)},
        {"conditionsJson", stored_json_or(conditions, nlohmann::json::array())},
        {"createdAt", std::move(created_at)},
        {"id", std::move(id)},
        {"isEnabled", is_enabled != 0},
        {"lastRunAt", last_run_at ? nlohmann::json(std::move(*last_run_at)) : nlohmann::json()},
        {"name", std::move(name)},
        {"ruleType", std::move(rule_type)},
        {"schedule", std::move(schedule)},
        {"scheduleConfigJson", stored_json_or(schedule_config, nlohmann::json::object())},
        {"scope", std::move(scope)},
    });
  }
  return nlohmann::json{{"rules", std::move(rules)}};
}

// The state the switch wrote; nullopt when there is no such rule to read (no
// table, no rule with the id, a state that is not an integer); an error when
// the write fails (nothing is then changed).
Result<std::optional<std::int64_t>> toggle_rule(const db::Connection& connection, std::string_view id) {
  // A statement that cannot be prepared, such as one on a missing table, counts as "no such rule",
  // and the handler answers 404 for it, not 500.
  Result<db::Statement> statement = db::Statement::prepare(connection, kToggleRuleSql);
  if (!statement) return std::optional<std::int64_t>();
  // A bind failure is a real error and leads to a 500.
  if (Status bound = db::bind_all(statement->handle(), id); !bound) return bound.error();
  std::optional<std::int64_t> written;
  // Step to the end: the write is complete only once the statement is done.
  for (;;) {
    Result<bool> has_row = db::step(connection, statement->handle());
    // A step error returns before written is used, so the caller sees the error and not a state.
    if (!has_row) return std::move(has_row).take_error();
    // No more rows, meaning the statement is done. If no rule matched the id and integer type, no
    // row came back and written stays nullopt.
    if (!*has_row) break;
    std::int64_t state = 0;
    // Only a column that reads as an integer sets written, and the last returned row wins.
    if (db::read_column(statement->handle(), 0, state)) written = state;
  }
  return written;
}

Result<nlohmann::json> list_logs(const db::Connection& connection) {
  // Types in kLogsSql column order. The campaign and value columns are optional because they may
  // be NULL.
  auto rows = db::query_rows<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                             std::string, std::optional<std::string>, std::optional<std::string>, std::string,
                             std::string>(connection, kLogsSql);
  if (!rows) return std::move(rows).take_error();
  nlohmann::json logs = nlohmann::json::array();
  // Turns an absent text into JSON null and moves a present one out.
  auto optional_text = [](std::optional<std::string>& text) {
    return text ? nlohmann::json(std::move(*text)) : nlohmann::json();
  };
  for (auto& [id, rule_name, campaign_id, campaign_name, action_type, previous_value, new_value,
              reason, created_at] : *rows) {
    logs.push_back({
        {"actionType", std::move(action_type)},
        {"campaignId", optional_text(campaign_id)},
        {"campaignName", optional_text(campaign_name)},
        {"createdAt", std::move(created_at)},
        {"id", std::move(id)},
        {"newValue", optional_text(new_value)},
        {"previousValue", optional_text(previous_value)},
        {"reason", std::move(reason)},
        {"ruleName", std::move(rule_name)},
    });
  }
  return nlohmann::json{{"logs", std::move(logs)}};
}

// Reads only proposals whose status is 'PENDING'. Their campaignName may be NULL and answers null.
Result<nlohmann::json> list_proposals(const db::Connection& connection) {
  auto rows = db::query_rows<std::string, std::string, std::string, std::optional<std::string>, std::string,
                             std::string, std::string, std::string, std::string>(connection, kProposalsSql);
  if (!rows) return std::move(rows).take_error();
  nlohmann::json proposals = nlohmann::json::array();
  for (auto& [id, rule_id, campaign_id, campaign_name, proposed_action, reason, metrics, status,
              created_at] : *rows) {
    proposals.push_back({
        {"campaignId", std::move(campaign_id)},
        {"campaignName", campaign_name ? nlohmann::json(std::move(*campaign_name)) : nlohmann::json()},
        {"createdAt", std::move(created_at)},
        {"id", std::move(id)},
        {"metricsJson", stored_json_or(metrics, nlohmann::json::object())},
        {"proposedAction", std::move(proposed_action)},
        {"reason", std::move(reason)},
        {"ruleId", std::move(rule_id)},
        {"status", std::move(status)},
    });
  }
  return nlohmann::json{{"proposals", std::move(proposals)}};
}

// A list answered 200 as JSON; `what` names it when it cannot be read.
template <class List>
boost::asio::awaitable<Response> list_response(const AppState& state, std::string_view what, List list) {
  // The closure copies what and list, so it stays valid for the asynchronous run on a pooled
  // connection.
  auto work = [what, list](db::Connection& connection) {
    Result<nlohmann::json> read = list(connection);
    // Each list reports its failure under its own name, for example "the optimizer log".
    if (!read) return failed_read_response(what, read.error());
    return json_response(200, to_json_text(*read));
  };
  co_return co_await answer_on_connection(state, std::move(work));
}

}  // namespace

// Lists the rules through list_response, wrapped as {"rules": [...]}.
boost::asio::awaitable<Response> optimizer_rules_get_handler(AppState state) {
  co_return co_await list_response(state, "the optimizer rules", list_rules);
}

boost::asio::awaitable<Response> optimizer_rules_post_handler(AppState state, RulePayload payload) {
  // The payload is moved into the closure, so the work owns it while it runs on the connection.
  auto work = [payload = std::move(payload)](db::Connection& connection) -> Response {
    // Each create draws a fresh random UUID, giving an id like "rule_" followed by the UUID text.
    const std::string id = "rule_" + new_uuid_v4();
    const RuleColumns columns = rule_columns(payload);
    // The arguments bind to ?1 to ?11 in order, and createdAt is stamped with the current UTC time
    // in RFC 3339 form.
    Result<std::int64_t> written = db::execute(
        connection, kCreateRuleSql, id, payload.name, columns.is_enabled, columns.conditions_json,
        payload.actionType, payload.actionValue, columns.scope, columns.schedule,
        now_rfc3339_utc(), columns.rule_type, columns.schedule_config_json);
    // Any failed insert answers 500 and returns no id.
    if (!written) return database_error_response();
    return id_ok_response(201, id);
  };
  co_return co_await answer_on_connection(state, std::move(work));
}

boost::asio::awaitable<Response> optimizer_rules_put_handler(AppState state, std::string id, RulePayload payload) {
  auto work = [id = std::move(id), payload = std::move(payload)](db::Connection& connection) -> Response {
    const RuleColumns columns = rule_columns(payload);
    // The arguments bind in the update's order, so the id goes last as ?10.
    Result<std::int64_t> written = db::execute(
        connection, kUpdateRuleSql, payload.name, columns.is_enabled, columns.conditions_json,
        payload.actionType, payload.actionValue, columns.scope, columns.schedule,
        columns.rule_type, columns.schedule_config_json, id);
    // Only a failed statement answers 500. Zero rows changed still answers 200.
    if (!written) return database_error_response();
    return id_ok_response(200, id);
  };
  co_return co_await answer_on_connection(state, std::move(work));
}

boost::asio::awaitable<Response> optimizer_rules_delete_handler(AppState state, std::string id) {
  auto work = [id = std::move(id)](db::Connection& connection) -> Response {
    // A failed delete answers 500. Otherwise the id is echoed back whether or not a row went.
    if (!db::execute(connection, kDeleteRuleSql, id)) return database_error_response();
    return id_ok_response(200, id);
  };
  co_return co_await answer_on_connection(state, std::move(work));
}

boost::asio::awaitable<Response> optimizer_rules_toggle_handler(AppState state, std::string id) {
  auto work = [id = std::move(id)](db::Connection& connection) -> Response {
    Result<std::optional<std::int64_t>> written = toggle_rule(connection, id);
    if (!written) return database_error_response();
    // nullopt covers a missing table, an unknown id and a non-integer state. All of them answer
    // 404.
    if (!written.value()) return json_error(404, kRuleNotFound);
    // isEnabled is true only when the written state is 1. The statement writes 1 for any prior
    // integer except 1.
    nlohmann::json body = {{"id", id}, {"isEnabled", *written.value() == 1}, {"ok", true}};
    return json_response(200, to_json_text(body));
  };
  co_return co_await answer_on_connection(state, std::move(work));
}

// The log list, wrapped as {"logs": [...]}.
boost::asio::awaitable<Response> optimizer_logs_handler(AppState state) {
  co_return co_await list_response(state, "the optimizer log", list_logs);
}

// The pending proposals, wrapped as {"proposals": [...]}.
boost::asio::awaitable<Response> optimizer_proposals_handler(AppState state) {
  co_return co_await list_response(state, "the optimizer proposals", list_proposals);
}

}  // namespace quorvex::server::routes
