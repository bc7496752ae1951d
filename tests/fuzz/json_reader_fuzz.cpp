// The JSON reader on arbitrary bytes: generic values and a typed record, with
// trailing text rejected (the core's inputs) and ignored (request bodies).
// Properties: nothing crashes; what reads as a value is written back by the
// project's writer as text that reads again to the same value; a failure
// carries a message.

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
  std::vector<Inner> items;
  std::map<std::string, std::vector<double>> series;
  std::optional<nlohmann::json> extra;
};

constexpr auto describe_json(quorvex::JsonTag<Record>) {
  using quorvex::json_field;
  return quorvex::json_record("Record", json_field("id", &Record::id), json_field("flag", &Record::flag),
                              json_field("count", &Record::count), json_field("small", &Record::small),
                              json_field("items", &Record::items), json_field("series", &Record::series),
                              json_field("extra", &Record::extra));
}

void check_value(std::string_view text, quorvex::JsonTrailing trailing) {
  quorvex::JsonResult<nlohmann::json> value = quorvex::read_json_value(text, trailing);
  if (!value) {
    FUZZ_CHECK(!value.error().message.empty());
    return;
  }
  // The writer's text is valid JSON that reads back to the same value (NaN
  // cannot come out of the reader, so numbers compare exactly).
  const std::string written = quorvex::to_json_text(*value);
  quorvex::JsonResult<nlohmann::json> again = quorvex::read_json_value(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(quorvex::to_json_text(*again) == written);
  (void)quorvex::read_json_from_value<Record>(*value);
}

void check_record(std::string_view text, quorvex::JsonTrailing trailing) {
  quorvex::JsonResult<Record> record = quorvex::read_json<Record>(text, trailing);
  if (!record) {
    FUZZ_CHECK(!record.error().text_with_path().empty());
    return;
  }
  FUZZ_CHECK(!record->small || *record->small <= UINT32_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value(text, quorvex::JsonTrailing::reject);
  check_value(text, quorvex::JsonTrailing::ignore);
  check_record(text, quorvex::JsonTrailing::reject);
  check_record(text, quorvex::JsonTrailing::ignore);
  return 0;
}
