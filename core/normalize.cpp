// Text, ASIN and id normalisation, and import identity keys.

#include "core/normalize.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "common/json_reader.h"
#include "common/numbers.h"
#include "common/unicode.h"

namespace quorvex::core {
namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the concatenation of `parts`. The EVP calls cannot fail for an
// in-memory digest short of allocation failure; a failed context leaves the
// all-zero digest rather than throwing.
Digest sha256(std::initializer_list<std::string_view> parts) {
  Digest digest{};
  // The unique_ptr frees the context on every return path, the early return below included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return digest;
  for (std::string_view part : parts) {
    EVP_DigestUpdate(context.get(), part.data(), part.size());
  }
  unsigned int length = 0;
  // For SHA-256 this writes 32 into length, which is not read afterwards; the digest array is
  // fixed at 32 bytes.
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return digest;
}

// Appends two digits per byte, high nibble first: byte 0xA7 with upper false appends "a7". count
// may be less than the buffer's size; plenk_design_id passes 12 of the 32 digest bytes.
void append_hex(std::string& out, const unsigned char* bytes, std::size_t count, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
}

// After NFKD, "é" is "e" followed by U+0301, which falls in this range and is dropped by
// normalize_text.
bool is_combining_diacritical_mark(char32_t c) { return c >= 0x0300 && c <= 0x036F; }

// normalize_asin applies this after upper-casing, so lower-case ASCII input passes but any
// non-ASCII letter fails.
bool is_ascii_capital_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The parts of the identity key of `import_type`, or nothing when the type
// is not one that is imported.
std::optional<std::vector<std::string>> identity_parts(std::string_view import_type,
                                                       const nlohmann::json& record,
                                                       std::string_view record_json) {
  // Read once because most import types put these fields in their key; an absent field gives "",
  // so the key keeps the same number of parts.
  const std::string marketplace = get_str(record, "marketplace");
  const std::string asin = get_str(record, "asin");
  // orderDate wins; date is used only when orderDate is missing or gives "".
  const std::string date = get_opt_str(record, "orderDate", "date");
  auto field = [&](std::string_view key) { return get_str(record, key); };
  // norm passes the field through normalize_text, so free text matches across case, accents and
  // punctuation; field keeps ids and numbers as json_value_text gives them.
  auto norm = [&](std::string_view key) { return normalize_text(get_str(record, key)); };

  if (import_type == "sales") {
    return std::vector<std::string>{
        marketplace, field("orderId"), asin, date, field("units"), field("cancelled"),
        field("returned"), field("grossSales"), field("royalty"),
        normalize_text(get_opt_str(record, "title", "designName")), norm("productType"),
        field("category1"), field("category2"), field("category3")};
  }
  if (import_type == "returns") {
    return std::vector<std::string>{marketplace, asin, date, field("orderId"), field("units"),
                                    field("reason")};
  }
  if (import_type == "royalties") {
    return std::vector<std::string>{marketplace, asin, date, field("orderId"), field("royalty")};
  }
  if (import_type == "bsrHistory") {
    return std::vector<std::string>{marketplace, asin, date, field("rank")};
  }
  if (import_type == "priceHistory") {
    return std::vector<std::string>{marketplace, asin, date, field("price")};
  }
  if (import_type == "adsCampaigns") {
    return std::vector<std::string>{date, field("campaign"), field("adGroup"), field("target"),
                                    asin, field("impressions"), field("clicks"), field("spend")};
  }
  if (import_type == "adsSearchTerms") {
    return std::vector<std::string>{date, field("campaign"), field("adGroup"),
                                    field("searchTerm"), asin, field("impressions"),
                                    field("clicks"), field("spend")};
  }
  // Only marketplace and ASIN, so a re-imported product with other details gets the same key.
  if (import_type == "products") return std::vector<std::string>{marketplace, asin};
  if (import_type == "listings") {
    std::string listing_id = field("listingId");
    if (!listing_id.empty()) {
      // The whole record text is digested, so any change to a listing's
      // text makes it a new row.
      const Digest digest = sha256({record_json});
      std::string hex;
      append_hex(hex, digest.data(), digest.size(), false);
      return std::vector<std::string>{marketplace, "listing", std::move(listing_id),
                                      std::move(hex)};
    }
    // Without a listingId, the key is the ASIN, the normalised title and the design id (or the
    // design name when that is empty).
    return std::vector<std::string>{marketplace, asin, norm("title"),
                                    get_opt_str(record, "designId", "designName")};
  }
  if (import_type == "designs") return std::vector<std::string>{field("designId"), norm("designName")};
  // The type is compared exactly, so "Sales" or " sales" ends here.
  return std::nullopt;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  std::string stripped;
  // Decomposing first separates accents from their base letters so the mark filter can remove
  // them.
  const std::string decomposed = nfkd(text);
  stripped.reserve(decomposed.size());
  for (std::size_t pos = 0; pos < decomposed.size();) {
    const CodePoint c = next_code_point(decomposed, pos);
    if (!is_combining_diacritical_mark(c.value)) stripped.append(decomposed, pos, c.length);
    pos += c.length;
  }
  const std::string lowered = to_lower(stripped);

  std::string result;
  result.reserve(lowered.size());
  // The space is held back until the next letter or digit, so a trailing run adds nothing. Tracing
  // "Mom's  T": "mom", then "'" sets pending, "s" appends " s", the two spaces set pending, "t"
  // appends " t".
  bool pending_space = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const CodePoint c = next_code_point(lowered, pos);
    if (is_letter_or_digit(c.value)) {
      if (pending_space) result.push_back(' ');
      pending_space = false;
      result.append(lowered, pos, c.length);
    } else {
      // A run of anything else becomes one space, but only between words.
      pending_space = !result.empty();
    }
    pos += c.length;
  }
  return result;
}

CoreResult<std::string> normalize_asin(std::string_view text) {
  // Trimming comes first, so surrounding white space does not count toward the 10: " b00abc1234 "
  // becomes "B00ABC1234".
  std::string asin = to_upper(trim_white_space(text));
  // size() counts bytes, so any multi-byte character either makes the length wrong or fails the
  // ASCII check.
  const bool valid = asin.size() == 10 &&
                     std::all_of(asin.begin(), asin.end(), is_ascii_capital_or_digit);
  if (!valid) return generic_failure("ASIN must contain exactly 10 letters or digits.");
  return asin;
}

std::string plenk_design_id(std::string_view text) {
  // "Café Mug" and "cafe  mug!" both hash "cafe mug" and share one id: "PLENK-" plus 24 hex
  // digits, 30 characters.
  const Digest digest = sha256({normalize_text(text)});
  std::string id = "PLENK-";
  append_hex(id, digest.data(), 12, true);
  return id;
}

std::string stable_id(std::string_view first, std::string_view second) {
  // The zero byte keeps ("ab", "c") and ("a", "bc") from hashing the same bytes.
  Digest digest = sha256({first, std::string_view("\0", 1), second});
  // The high nibble of byte 6 becomes 5: 0xAB becomes 0x5B. Byte 8 keeps its low six bits and gets
  // top bits 10: 0xFF becomes 0xBF.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string id;
  id.reserve(36);
  // 4+2+2+2+6 = 16 bytes, giving 32 hex digits plus 4 hyphens, the 36 reserved; digest bytes 16 to
  // 31 are not used.
  constexpr std::array<std::size_t, 5> kGroups{4, 2, 2, 2, 6};
  std::size_t offset = 0;
  for (std::size_t group = 0; group < kGroups.size(); ++group) {
    if (group > 0) id.push_back('-');
    append_hex(id, digest.data() + offset, kGroups[group], false);
    offset += kGroups[group];
  }
  return id;
}

std::string json_value_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      // Floats go through shortest_double_text, so a JSON 3.0 gives "3.0" rather than "3".
      return shortest_double_text(value.get<double>());
    default:
      return {};
  }
}

std::string get_str(const nlohmann::json& record, std::string_view key) {
  // A null result covers both a missing member and a record that is not an object; either way the
  // text is "".
  const nlohmann::json* value = find_json_member(record, key);
  return value == nullptr ? std::string() : json_value_text(*value);
}

std::string get_opt_str(const nlohmann::json& record, std::string_view key,
                        std::string_view fallback_key) {
  std::string value = get_str(record, key);
  // A key present with an empty string, or with null, also falls through to the fallback.
  return value.empty() ? get_str(record, fallback_key) : value;
}

CoreResult<std::string> compute_import_identity(std::string_view import_type,
                                                std::string_view record_json) {
  // Parsing comes before the type check, so bad JSON with an unsupported type reports the JSON
  // error.
  JsonResult<nlohmann::json> record = read_json_value(record_json);
  if (!record) return generic_failure("Invalid record JSON: " + record.error().text());
  // The raw text is passed so that listings digest the bytes as received; the same record with
  // different white space or member order gives a different key.
  std::optional<std::vector<std::string>> parts = identity_parts(import_type, *record, record_json);
  if (!parts) return generic_failure("Unsupported import type: " + std::string(import_type));
  // Parts are joined unescaped: the script worker has stored keys in this
  // form, so a "|" inside a value passes through as it always has.
  std::string key;
  // A product with marketplace "US" and asin "B00ABC1234" gives "US|B00ABC1234"; an empty part
  // still keeps its separator, so an absent asin gives "US|".
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (i > 0) key.push_back('|');
    key += (*parts)[i];
  }
  return key;
}

}  // namespace quorvex::core
