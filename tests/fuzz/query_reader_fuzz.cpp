// The query-string reader on arbitrary bytes, into a record with text,
// number, boolean and optional members. Properties:
// - nothing crashes, leaks or overflows;
// - a refusal carries a message;
// - text members come out as valid UTF-8, whatever the escapes decode to;
// - what reads, written back as a query string (every byte percent-encoded,
//   numbers in the project's shortest form), reads again to the same record.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/numbers.h"
#include "common/query_string.h"
#include "common/unicode.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Query {
  std::optional<std::string> date;
  std::optional<std::string> timezone;
  std::optional<double> amount;
  std::optional<std::int64_t> limit;
  std::optional<std::uint32_t> page;
  std::optional<bool> all;
  std::string name;
};

constexpr auto describe_json(quorvex::JsonTag<Query>) {
  using quorvex::json_field;
  return quorvex::json_record("Query", json_field("date", &Query::date), json_field("timezone", &Query::timezone),
                              json_field("amount", &Query::amount), json_field("limit", &Query::limit),
                              json_field("page", &Query::page), json_field("all", &Query::all),
                              json_field("name", &Query::name));
}

void append_escaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char byte : bytes) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  append_escaped(out, key);
  out += '=';
  append_escaped(out, value);
}

// `query` written back as a query string; nullopt when a member has no
// text that reads back the same (a NaN).
std::optional<std::string> write_query(const Query& query) {
  std::string out;
  if (query.date) append_pair(out, "date", *query.date);
  if (query.timezone) append_pair(out, "timezone", *query.timezone);
  if (query.amount) {
    if (std::isnan(*query.amount)) return std::nullopt;
    append_pair(out, "amount", std::isinf(*query.amount) ? (*query.amount < 0 ? "-inf" : "inf")
                                                         : quorvex::shortest_double_text(*query.amount));
  }
  if (query.limit) append_pair(out, "limit", std::to_string(*query.limit));
  if (query.page) append_pair(out, "page", std::to_string(*query.page));
  if (query.all) append_pair(out, "all", *query.all ? "true" : "false");
  append_pair(out, "name", query.name);
  return out;
}

bool same(const Query& a, const Query& b) {
  // Compared by value; -0.0 and 0.0 are told apart by their sign.
  const bool amounts = a.amount.has_value() == b.amount.has_value() &&
                       (!a.amount || (*a.amount == *b.amount && std::signbit(*a.amount) == std::signbit(*b.amount)));
  return amounts && a.date == b.date && a.timezone == b.timezone && a.limit == b.limit && a.page == b.page &&
         a.all == b.all && a.name == b.name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvex::percent_decode(text, false);
  quorvex::JsonResult<Query> query = quorvex::read_query<Query>(text);
  if (!query) {
    FUZZ_CHECK(!query.error().message.empty());
    return 0;
  }
  if (query->date) FUZZ_CHECK(quorvex::is_valid_utf8(*query->date));
  if (query->timezone) FUZZ_CHECK(quorvex::is_valid_utf8(*query->timezone));
  FUZZ_CHECK(quorvex::is_valid_utf8(query->name));

  if (std::optional<std::string> written = write_query(*query)) {
    quorvex::JsonResult<Query> again = quorvex::read_query<Query>(*written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(same(*again, *query));
  }
  return 0;
}
