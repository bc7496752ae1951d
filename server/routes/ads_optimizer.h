#pragma once
// The advertising optimizer's records as the dashboard manages them: its
// rules in AutomationRule (list, create, change, delete, switch on and off),
// and the action log (AutomationLog) and pending proposals (RuleProposal)
// that the script worker writes and the server only lists. The server stores
// a rule's fields without interpreting them; evaluating rules is the script
// worker's work.
//
// Every handler takes one pooled connection (500 {"error":"Database error"}
// when none can be had). A rule write that fails (a locked or read-only
// database, a missing table, a trigger that refuses it) changes nothing and
// is answered 500 {"error":"Database error"}. Bodies and the :id path
// parameter are read before a handler runs (server/routes/route.h), so a
// refused body never reaches one.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::routes {

// The body of create and change: a JSON object with these keys (others
// ignored, each at most once) or an array of all nine in this order. Absent
// or null optional fields take their defaults when stored: enabled, "[]"
// conditions, "ALL_CAMPAIGNS", "EVERY_SYNC", "METRIC" and "{}" schedule
// settings; an empty text is stored as it is.
struct RulePayload {
  std::string name;
  std::optional<bool> isEnabled;
  std::optional<nlohmann::json> conditionsJson;
  std::string actionType;
  std::string actionValue;
  std::optional<std::string> scope;
  std::optional<std::string> schedule;
  std::optional<std::string> ruleType;
  std::optional<nlohmann::json> scheduleConfigJson;
};

constexpr auto describe_json(JsonTag<RulePayload>) {
  return json_record("RulePayload", json_field("name", &RulePayload::name),
                     json_field("isEnabled", &RulePayload::isEnabled),
                     json_field("conditionsJson", &RulePayload::conditionsJson),
                     json_field("actionType", &RulePayload::actionType),
                     json_field("actionValue", &RulePayload::actionValue),
                     json_field("scope", &RulePayload::scope),
                     json_field("schedule", &RulePayload::schedule),
                     json_field("ruleType", &RulePayload::ruleType),
                     json_field("scheduleConfigJson", &RulePayload::scheduleConfigJson));
}

// GET /api/ads/optimizer/rules: 200 {"rules": [...]}, newest createdAt
// first. A missing table lists nothing; rows that cannot be read are left
// out. conditionsJson and scheduleConfigJson are answered as the JSON they
// hold ([] and {} when they are not JSON).
boost::asio::awaitable<Response> optimizer_rules_get_handler(AppState state);

// POST /api/ads/optimizer/rules: stores a new rule with id "rule_" and a
// random UUID and createdAt now; 201 {"id", "ok": true}.
boost::asio::awaitable<Response> optimizer_rules_post_handler(AppState state, RulePayload payload);

// PUT /api/ads/optimizer/rules/:id: replaces the nine editable columns (with
// the defaults for absent fields); 200 {"id", "ok": true}, also when no rule
// has the id.
boost::asio::awaitable<Response> optimizer_rules_put_handler(AppState state, std::string id, RulePayload payload);

// DELETE /api/ads/optimizer/rules/:id: 200 {"id", "ok": true}, also when no
// rule had the id.
boost::asio::awaitable<Response> optimizer_rules_delete_handler(AppState state, std::string id);

// POST /api/ads/optimizer/rules/:id/toggle: switches the rule in one
// statement (a stored 1 becomes 0, any other integer 1), so that switches
// at the same moment each see the state the one before wrote; 200 {"id",
// "isEnabled": the state written, "ok": true}, 404 "Rule not found" when no
// rule has the id (or there is no rules table) or its isEnabled is not an
// integer.
boost::asio::awaitable<Response> optimizer_rules_toggle_handler(AppState state, std::string id);

// GET /api/ads/optimizer/logs: 200 {"logs": [...]}, the 100 newest entries
// by createdAt, less those that cannot be read.
boost::asio::awaitable<Response> optimizer_logs_handler(AppState state);

// GET /api/ads/optimizer/proposals: 200 {"proposals": [...]}, every proposal
// whose status is exactly "PENDING", newest first; metricsJson is answered
// as the JSON it holds ({} when it is not JSON).
boost::asio::awaitable<Response> optimizer_proposals_handler(AppState state);

}  // namespace quorvex::server::routes
