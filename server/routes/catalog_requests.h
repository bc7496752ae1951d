#pragma once
// The request bodies of the catalog routes: the dashboard's bulk price
// change, the browser extension's completion reports of a queued price
// update or design deletion, and the sales-rank watchlist change.
//
// Each is read by read_json_body (server/http/request_readers.h) before its
// handler runs, so a handler only ever sees a record that fits. Keys match
// exactly; undeclared keys are skipped; an optional member is absent both
// when its key is missing and when it holds null; a key given twice is
// refused. Each record is also read from a JSON array of all its values in
// declared order (every position required, null allowed for optionals).
// A body that does not fit is answered with the reader's plain text, e.g.
//   422 "Failed to deserialize the JSON body into the target type:
//        updates[2]: missing field `newPrice` at line 1 column 97"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"

namespace quorvex::server::routes {

// One requested price change. `asin` is kept as typed (the handler trims and
// upper-cases it); `newPrice` takes any JSON number (an integer reads as a
// double) and is rounded to cents by the handler.
struct PriceUpdateItem {
  std::string asin;
  std::optional<std::string> designId;
  std::optional<std::string> marketplace;
  std::optional<std::string> productType;
  std::optional<std::string> title;
  std::optional<double> oldPrice;
  double newPrice = 0;
};

constexpr auto describe_json(JsonTag<PriceUpdateItem>) {
  return json_record("PriceUpdateItem", json_field("asin", &PriceUpdateItem::asin),
                     json_field("designId", &PriceUpdateItem::designId),
                     json_field("marketplace", &PriceUpdateItem::marketplace),
                     json_field("productType", &PriceUpdateItem::productType),
                     json_field("title", &PriceUpdateItem::title),
                     json_field("oldPrice", &PriceUpdateItem::oldPrice),
                     json_field("newPrice", &PriceUpdateItem::newPrice));
}

// The body of the bulk price change; `updates` is required and may be empty.
struct BulkPriceRequest {
  std::vector<PriceUpdateItem> updates;
};

constexpr auto describe_json(JsonTag<BulkPriceRequest>) {
  return json_record("BulkPriceRequest", json_field("updates", &BulkPriceRequest::updates));
}

// The extension's report on one queued action: `id` names the queue row (or,
// for price updates, a design id); only `success` false means failure.
struct CompleteActionPayload {
  std::string id;
  std::optional<bool> success;
  std::optional<std::string> error;
};

constexpr auto describe_json(JsonTag<CompleteActionPayload>) {
  return json_record("CompleteActionPayload", json_field("id", &CompleteActionPayload::id),
                     json_field("success", &CompleteActionPayload::success),
                     json_field("error", &CompleteActionPayload::error));
}

// The body of the watchlist change; an empty object is valid and watches.
struct WatchlistPatchPayload {
  std::optional<bool> watched;
  std::optional<std::string> note;
};

constexpr auto describe_json(JsonTag<WatchlistPatchPayload>) {
  return json_record("WatchlistPatchPayload", json_field("watched", &WatchlistPatchPayload::watched),
                     json_field("note", &WatchlistPatchPayload::note));
}

// True unless the report says `success` false (absent and null mean success).
bool reports_success(const CompleteActionPayload& payload);

// The queue status a report settles its rows to: "completed" or "failed".
std::string_view completion_status(const CompleteActionPayload& payload);

// True unless the body says `watched` false (absent and null mean watch).
bool requests_watch(const WatchlistPatchPayload& payload);

}  // namespace quorvex::server::routes
