// The JSON reader on arbitrary bytes: generic values and a typed record, with
// trailing text rejected (the core's inputs) and ignored (request bodies).
// Properties:
// - nothing crashes, leaks or overflows, however deep or malformed the text;
// - a value that reads is written by the project's writer as text that reads
//   back to an equal value and is written again byte for byte the same;
// - what reads with trailing text rejected reads the same with it ignored;
// - a record that reads from text reads the same from its generic value (the
//   path free-form members take). The generic value may fail where the record
//   does not: an undeclared key's value is skipped with its escapes checked
//   for form only, so a lone surrogate escape there passes;
// - every refusal says what went wrong.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Inner {
  std::string name;
  std::optional<double> price;
  bool operator==(const Inner&) const = default;
};

constexpr auto describe_json(quorvex::JsonTag<Inner>) {
  return quorvex::json_record("Inner", quorvex::json_field("name", &Inner::name),
                              quorvex::json_field("price", &Inner::price));
}

// A record with every kind of member the reader supports.
struct Record {
  std::string id;
  std::optional<bool> flag;
  std::int64_t count = 0;
  std::optional<std::uint32_t> small;
  std::optional<std::int32_t> delta;
  std::optional<std::uint64_t> big;
  std::vector<Inner> items;
  std::map<std::string, std::vector<double>> series;
  std::optional<nlohmann::json> extra;
  bool operator==(const Record&) const = default;
};

constexpr auto describe_json(quorvex::JsonTag<Record>) {
  using quorvex::json_field;
  return quorvex::json_record("Record", json_field("id", &Record::id), json_field("flag", &Record::flag),
                              json_field("count", &Record::count), json_field("small", &Record::small),
                              json_field("delta", &Record::delta), json_field("big", &Record::big),
                              json_field("items", &Record::items), json_field("series", &Record::series),
                              json_field("extra", &Record::extra));
}

std::optional<nlohmann::json> check_value(std::string_view text, quorvex::JsonTrailing trailing) {
  quorvex::JsonResult<nlohmann::json> value = quorvex::read_json_value(text, trailing);
  if (!value) {
    FUZZ_CHECK(!value.error().message.empty());
    return std::nullopt;
  }
  // NaN and infinities never come out of the reader, so values compare
  // exactly.
  const std::string written = quorvex::to_json_text(*value);
  quorvex::JsonResult<nlohmann::json> again = quorvex::read_json_value(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(quorvex::to_json_text(*again) == written);
  return std::move(value).value();
}

std::optional<Record> check_record(std::string_view text, quorvex::JsonTrailing trailing) {
  quorvex::JsonResult<Record> record = quorvex::read_json<Record>(text, trailing);
  if (!record) {
    FUZZ_CHECK(!record.error().message.empty());
    FUZZ_CHECK(!record.error().text_with_path().empty());
    return std::nullopt;
  }
  quorvex::JsonResult<nlohmann::json> value = quorvex::read_json_value(text, trailing);
  if (!value) return std::move(record).value();
  quorvex::JsonResult<Record> from_value = quorvex::read_json_from_value<Record>(*value);
  FUZZ_CHECK(from_value.ok());
  FUZZ_CHECK(*from_value == *record);
  return std::move(record).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<nlohmann::json> whole = check_value(text, quorvex::JsonTrailing::reject);
  const std::optional<nlohmann::json> first = check_value(text, quorvex::JsonTrailing::ignore);
  if (whole) FUZZ_CHECK(first && *first == *whole);

  const std::optional<Record> whole_record = check_record(text, quorvex::JsonTrailing::reject);
  const std::optional<Record> first_record = check_record(text, quorvex::JsonTrailing::ignore);
  if (whole_record) FUZZ_CHECK(first_record && *first_record == *whole_record);
  return 0;
}
