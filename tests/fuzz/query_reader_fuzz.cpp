// The query-string reader on arbitrary bytes, into a record with text,
// number, boolean and optional members. Properties: nothing crashes; a
// refusal carries a message; text members come out as valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
};

constexpr auto describe_json(quorvex::JsonTag<Query>) {
  using quorvex::json_field;
  return quorvex::json_record("Query", json_field("date", &Query::date), json_field("timezone", &Query::timezone),
                              json_field("amount", &Query::amount), json_field("limit", &Query::limit),
                              json_field("page", &Query::page), json_field("all", &Query::all));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvex::JsonResult<Query> query = quorvex::read_query<Query>(text);
  if (!query) {
    FUZZ_CHECK(!query.error().message.empty());
    return 0;
  }
  if (query->date) FUZZ_CHECK(quorvex::is_valid_utf8(*query->date));
  if (query->timezone) FUZZ_CHECK(quorvex::is_valid_utf8(*query->timezone));
  (void)quorvex::percent_decode(text, true);
  (void)quorvex::percent_decode(text, false);
  return 0;
}
