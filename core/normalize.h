#pragma once
// One way to compare and identify the seller's records: a comparison form of
// free text, validated ASINs, ids derived from names and pairs of texts, and
// the natural identity key of an imported record.
//
// Pure functions; safe to call from any thread. Only normalize_asin and
// compute_import_identity fail.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorvex::core {

// The comparison form of a text: NFKD, combining diacritical marks
// (U+0300..U+036F) removed, full lower-casing, then every run of characters
// that are not letters or digits turned into one space, with none at either
// end. "Café" -> "cafe", "Mom's  T-Shirt!" -> "mom s t shirt". Never fails.
std::string normalize_text(std::string_view text);

// The ASIN trimmed and upper-cased (full Unicode upper-casing), when that is
// exactly 10 ASCII capital letters or digits; otherwise the failure
// "ASIN must contain exactly 10 letters or digits.".
CoreResult<std::string> normalize_asin(std::string_view text);

// "PLENK-" and the first 12 bytes of SHA-256(normalize_text(text)) as 24
// upper-case hex digits. Names that differ only in case, accents,
// punctuation or spacing share an id.
std::string plenk_design_id(std::string_view text);

// A UUID-shaped id (version 5 and RFC 4122 variant bits set) of the first 16
// bytes of SHA-256(first, one zero byte, second). The texts are used as
// given; swapping them gives another id.
std::string stable_id(std::string_view first, std::string_view second);

// A JSON value as text: a string unchanged, a boolean as "true"/"false", an
// integer as its digits, any other number in the core's shortest double form
// ("2.5", "3.0"); "" for null, arrays and objects.
std::string json_value_text(const nlohmann::json& value);

// The member `key` of a JSON object as text (json_value_text); "" for a
// missing member or a record that is not an object.
std::string get_str(const nlohmann::json& record, std::string_view key);

// get_str of `key` when that is not empty, else get_str of `fallback_key`.
std::string get_opt_str(const nlohmann::json& record, std::string_view key,
                        std::string_view fallback_key);

// The natural identity key of an imported record of `import_type` ("sales",
// "returns", "royalties", "bsrHistory", "priceHistory", "adsCampaigns",
// "adsSearchTerms", "products", "listings" or "designs", matched exactly):
// the record's identifying fields joined with "|", unescaped. Fails with
// "Invalid record JSON: <reader message>" when `record_json` is not JSON
// (checked first), or "Unsupported import type: <type>".
CoreResult<std::string> compute_import_identity(std::string_view import_type,
                                                std::string_view record_json);

}  // namespace quorvex::core
