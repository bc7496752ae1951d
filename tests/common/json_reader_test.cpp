#include "common/json_reader.h"
#include "common/query_string.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::testing_records {

struct Snapshot {
  std::string date;
  double rank = 0;
};
constexpr auto describe_json(JsonTag<Snapshot>) {
  return json_record("Snapshot", json_field("date", &Snapshot::date), json_field("rank", &Snapshot::rank));
}

struct PriceUpdateItem {
  std::string asin;
  std::optional<std::string> design_id;
  std::optional<std::string> marketplace;
  std::optional<std::string> product_type;
  std::optional<std::string> title;
  std::optional<double> old_price;
  double new_price = 0;
};
constexpr auto describe_json(JsonTag<PriceUpdateItem>) {
  using R = PriceUpdateItem;
  return json_record("PriceUpdateItem", json_field("asin", &R::asin), json_field("designId", &R::design_id),
                     json_field("marketplace", &R::marketplace), json_field("productType", &R::product_type),
                     json_field("title", &R::title), json_field("oldPrice", &R::old_price),
                     json_field("newPrice", &R::new_price));
}

struct BulkPriceRequest {
  std::vector<PriceUpdateItem> updates;
};
constexpr auto describe_json(JsonTag<BulkPriceRequest>) {
  return json_record("BulkPriceRequest", json_field("updates", &BulkPriceRequest::updates));
}

struct MobileSyncPayload {
  std::optional<nlohmann::json> sales_data;
  std::optional<std::string> source;
  std::optional<std::string> timestamp;
};
constexpr auto describe_json(JsonTag<MobileSyncPayload>) {
  using R = MobileSyncPayload;
  return json_record("MobileSyncPayload", json_field("salesData", &R::sales_data),
                     json_field("source", &R::source), json_field("timestamp", &R::timestamp));
}

struct Settings {
  std::int64_t qualifying_period_days = 0;
  bool include_unknown = false;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
};
constexpr auto describe_json(JsonTag<Settings>) {
  using R = Settings;
  return json_record("Settings", json_field("qualifyingPeriodDays", &R::qualifying_period_days),
                     json_field("includeUnknownInNonOrganic", &R::include_unknown),
                     json_field("small", &R::small), json_field("big", &R::big));
}

struct DashboardQuery {
  std::optional<std::string> date;
  std::optional<std::string> timezone;
};
constexpr auto describe_json(JsonTag<DashboardQuery>) {
  return json_record("DashboardQuery", json_field("date", &DashboardQuery::date),
                     json_field("timezone", &DashboardQuery::timezone));
}

}  // namespace quorvex::testing_records

namespace quorvex {
namespace {

using namespace testing_records;

// A fault: the text read, what it was read as, the reader's text with its
// position, the path, and whether it is a data (not syntax) error.
struct Fault {
  const char* name;
  std::string input;
  std::string text;
  std::string path;
  bool data;
};

template <class T>
void expect_faults(const std::vector<Fault>& faults, JsonTrailing trailing = JsonTrailing::reject) {
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    auto result = read_json<T>(fault.input, trailing);
    ASSERT_FALSE(result.ok()) << fault.input;
    EXPECT_EQ(result.error().text(), fault.text);
    EXPECT_EQ(result.error().path, fault.path);
    EXPECT_EQ(result.error().kind, fault.data ? JsonErrorKind::data : JsonErrorKind::syntax);
  }
}

TEST(JsonReaderTest, ReadsRecordsInObjectAndArrayForm) {
  auto list = read_json<std::vector<Snapshot>>(
      R"( [{"date":"2024-01-01","rank":5,"x":[1,{"y":null,"z":"\ud83d\ude00"}]}, ["2024-01-02",7.5]] )");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].date, "2024-01-01");
  EXPECT_EQ((*list)[0].rank, 5.0);
  EXPECT_EQ((*list)[1].date, "2024-01-02");
  EXPECT_EQ((*list)[1].rank, 7.5);
}

TEST(JsonReaderTest, OptionalFieldsAbsentOrNullAndIntegersAsDoubles) {
  auto bulk = read_json<BulkPriceRequest>(
      R"({"updates":[{"asin":"B0A","newPrice":19},{"asin":"B0B","title":null,"oldPrice":null,)"
      R"("designId":"D\u00e9","newPrice":1.25e1,"ASIN":"ignored"}],"extra":{"deep":[true,false,null]}})");
  ASSERT_TRUE(bulk.ok()) << bulk.error().text();
  ASSERT_EQ(bulk->updates.size(), 2u);
  const auto& first = bulk->updates[0];
  EXPECT_EQ(first.asin, "B0A");
  EXPECT_EQ(first.new_price, 19.0);
  EXPECT_FALSE(first.design_id || first.marketplace || first.product_type || first.title || first.old_price);
  const auto& second = bulk->updates[1];
  EXPECT_EQ(second.design_id, std::optional<std::string>("D\xC3\xA9"));
  EXPECT_FALSE(second.title.has_value());
  EXPECT_EQ(second.new_price, 12.5);

  auto empty = read_json<BulkPriceRequest>(R"({"updates":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->updates.empty());

  auto array_form = read_json<PriceUpdateItem>(R"(["B0C",null,"US",null,"T",9.5,10])");
  ASSERT_TRUE(array_form.ok()) << array_form.error().text();
  EXPECT_EQ(array_form->marketplace, std::optional<std::string>("US"));
  EXPECT_EQ(array_form->old_price, std::optional<double>(9.5));
  EXPECT_EQ(array_form->new_price, 10.0);
}

TEST(JsonReaderTest, IntegerMembersAreStrictAndInRange) {
  auto settings = read_json<Settings>(
      R"({"qualifyingPeriodDays":-30,"includeUnknownInNonOrganic":true,"small":4294967295,)"
      R"("big":18446744073709551615})");
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_EQ(settings->qualifying_period_days, -30);
  EXPECT_TRUE(settings->include_unknown);
  EXPECT_EQ(settings->small, 4294967295u);
  EXPECT_EQ(settings->big, UINT64_MAX);
}

TEST(JsonReaderTest, DataFaultsWithExactTextsAndPositions) {
  expect_faults<Snapshot>({
      {"missing field reported at the closing brace", R"({"date":"x"})",
       "missing field `rank` at line 1 column 12", "", true},
      {"first missing in declared order", R"({ })", "missing field `date` at line 1 column 3", "", true},
      {"duplicate right after the key", R"({"date":"a","date":"b","rank":1})",
       "duplicate field `date` at line 1 column 18", "", true},
      {"duplicate position includes blanks before the colon", R"({"date":"a","date" :"b"})",
       "duplicate field `date` at line 1 column 19", "", true},
      {"integer for a string", R"({"date":5,"rank":1})",
       "invalid type: integer `5`, expected a string at line 1 column 9", "date", true},
      {"string for a double", R"({"date":"a","rank":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 22", "rank", true},
      {"null for a required double", R"({"date":"a","rank":null})",
       "invalid type: null, expected f64 at line 1 column 23", "rank", true},
      {"array for a string, before the bracket", R"({"date":[1],"rank":1})",
       "invalid type: sequence, expected a string at line 1 column 8", "date", true},
      {"object for a string", R"({"date":{},"rank":1})",
       "invalid type: map, expected a string at line 1 column 8", "date", true},
      {"number for a record", "5", "invalid type: integer `5`, expected struct Snapshot at line 1 column 1", "",
       true},
      {"boolean for a record", " true", "invalid type: boolean `true`, expected struct Snapshot at line 1 column 5",
       "", true},
      {"short array", R"(["a"])", "invalid length 1, expected struct Snapshot with 2 elements at line 1 column 5",
       "", true},
      {"empty array", "[]", "invalid length 0, expected struct Snapshot with 2 elements at line 1 column 2", "",
       true},
      {"whole float shown with .0", R"({"date":2.0})",
       "invalid type: floating point `2.0`, expected a string at line 1 column 11", "date", true},
      {"large float shown in full", R"({"date":1e21})",
       "invalid type: floating point `1000000000000000000000.0`, expected a string at line 1 column 12", "date",
       true},
      {"small float shown in full", R"({"date":-1.5e-7})",
       "invalid type: floating point `-0.00000015`, expected a string at line 1 column 15", "date", true},
      {"negative zero is a float", R"({"date":-0})",
       "invalid type: floating point `-0.0`, expected a string at line 1 column 10", "date", true},
      {"string shown debug-quoted", R"({"rank":"a\"b\\c\n\u0001\u00e9\u200b'"})",
       "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\xC3\xA9\\u{200b}'\", expected f64 at line 1 column 38",
       "rank", true},
      {"multi-line position", "[\n]", "invalid length 0, expected struct Snapshot with 2 elements at line 2 column 1",
       "", true},
  });
  expect_faults<Settings>({
      {"float for an integer", R"({"qualifyingPeriodDays":30.0})",
       "invalid type: floating point `30.0`, expected i64 at line 1 column 28", "qualifyingPeriodDays", true},
      {"string for an integer", R"({"qualifyingPeriodDays":"30"})",
       "invalid type: string \"30\", expected i64 at line 1 column 28", "qualifyingPeriodDays", true},
      {"integer for a boolean", R"({"includeUnknownInNonOrganic":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 31", "includeUnknownInNonOrganic", true},
      {"negative for u32", R"({"small":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11",
       "small", true},
      {"too large for u32", R"({"small":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19", "small", true},
      {"beyond 64 bits is a float", R"({"big":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 27", "big", true},
      {"too large for i64", R"({"qualifyingPeriodDays":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43", "qualifyingPeriodDays",
       true},
  });
  expect_faults<std::vector<Snapshot>>({
      {"missing field inside a list", "[\n  {\"date\": \"x\"}\n]", "missing field `rank` at line 2 column 15",
       "[0]", true},
      {"string for a list", R"("x")", "invalid type: string \"x\", expected a sequence at line 1 column 3", "",
       true},
      {"object for a list", R"({})", "invalid type: map, expected a sequence at line 1 column 0", "", true},
  });
}

TEST(JsonReaderTest, PathsOfNestedFaults) {
  auto missing = read_json<BulkPriceRequest>(R"({"updates":[{"asin":"a","newPrice":1},{"asin":"b"}]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text_with_path(), "updates[1]: missing field `newPrice` at line 1 column 50");

  auto wrong = read_json<BulkPriceRequest>(R"({"updates":[{"asin":"a","newPrice":"x"}]})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text_with_path(),
            "updates[0].newPrice: invalid type: string \"x\", expected f64 at line 1 column 38");

  auto top = read_json<BulkPriceRequest>(R"({"updated":[]})");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().text_with_path(), "missing field `updates` at line 1 column 14");

  // Syntax faults carry the path too: a fault between elements or before a
  // member's value belongs to the enclosing list or object, one in a key
  // shows as "?".
  auto comma = read_json<BulkPriceRequest>(R"({"updates":[{"asin":"a","newPrice":1},]})");
  ASSERT_FALSE(comma.ok());
  EXPECT_EQ(comma.error().text_with_path(), "updates: trailing comma at line 1 column 39");
  auto colon = read_json<BulkPriceRequest>(R"({"updates":[{"asin" "a"}]})");
  ASSERT_FALSE(colon.ok());
  EXPECT_EQ(colon.error().text_with_path(), "updates[0]: expected `:` at line 1 column 21");
  auto key = read_json<BulkPriceRequest>(R"({"updates":[{"asin":"a",7]})");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text_with_path(), "updates[0].?: key must be a string at line 1 column 25");
  auto generic = read_json<MobileSyncPayload>(R"({"salesData":{"days":[1,2,{"x":tru}]}})");
  ASSERT_FALSE(generic.ok());
  EXPECT_EQ(generic.error().text_with_path(), "salesData.days[2].x: expected ident at line 1 column 35");
}

TEST(JsonReaderTest, SyntaxFaultsWithExactTextsAndPositions) {
  expect_faults<nlohmann::json>({
      {"empty input", "", "EOF while parsing a value at line 1 column 0", "", false},
      {"blank input", " \n ", "EOF while parsing a value at line 2 column 1", "", false},
      {"open list", "[", "EOF while parsing a list at line 1 column 1", "", false},
      {"list after comma", "[1,", "EOF while parsing a value at line 1 column 3", "", false},
      {"open object", R"({"a":1)", "EOF while parsing an object at line 1 column 6", "", false},
      {"open string", R"(["abc)", "EOF while parsing a string at line 1 column 5", "[0]", false},
      {"missing colon at end", R"({"a")", "EOF while parsing an object at line 1 column 4", "", false},
      {"missing value at end", R"({"a":)", "EOF while parsing a value at line 1 column 5", "a", false},
      {"truncated literal", "[tru", "EOF while parsing a value at line 1 column 4", "[0]", false},
      {"wrong literal", "[trux]", "expected ident at line 1 column 5", "[0]", false},
      {"not a value", "[x]", "expected value at line 1 column 2", "[0]", false},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4", "", false},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8", "", false},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6", "", false},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", "", false},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4", "", false},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2", "", false},
      {"leading zero", "[01]", "invalid number at line 1 column 3", "[0]", false},
      {"no fraction digits", "[1.]", "invalid number at line 1 column 4", "[0]", false},
      {"fraction at end", "1.", "EOF while parsing a value at line 1 column 2", "", false},
      {"lone minus", "[-]", "invalid number at line 1 column 3", "[0]", false},
      {"no exponent digits", "[1e]", "invalid number at line 1 column 4", "[0]", false},
      {"exponent at end", "1e+", "EOF while parsing a value at line 1 column 3", "", false},
      {"number out of range", "[1e400]", "number out of range at line 1 column 6", "[0]", false},
      {"invalid escape", R"(["\x"])", "invalid escape at line 1 column 4", "[0]", false},
      {"bad hex escape", R"(["\u12G4"])", "invalid escape at line 1 column 8", "[0]", false},
      {"short hex escape at end", R"("\u12)", "EOF while parsing a string at line 1 column 5", "", false},
      {"control character", "[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4",
       "[0]", false},
      {"invalid UTF-8", "[\"a\xFF\"]", "invalid unicode code point at line 1 column 5", "[0]", false},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4", "", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5", "", false},
      {"invalid UTF-8 in a key", "{\"\xC3\":1}", "invalid unicode code point at line 1 column 4", "", false},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7", "",
       false},
      {"leading surrogate then quote", R"("\ud800")", "unexpected end of hex escape at line 1 column 8", "", false},
      {"leading surrogate then other escape", R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9", "",
       false},
      {"leading surrogate then non-surrogate", R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13", "", false},
      {"leading surrogate at end", R"("\ud800)", "EOF while parsing a string at line 1 column 7", "", false},
      {"trailing characters", R"({"a":1} x)", "trailing characters at line 1 column 9", "", false},
      {"second value", "1 2", "trailing characters at line 1 column 3", "", false},
      {"deep nesting", std::string(200, '['), "recursion limit exceeded at line 1 column 128",
       "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
       "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
       "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]"
       "[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]",
       false},
  });
  expect_faults<Snapshot>({
      {"long array is a syntax fault", R"(["a",1,2])", "trailing characters at line 1 column 8", "", false},
      {"long array ending in a comma", R"(["a",1,])", "trailing comma at line 1 column 8", "", false},
      {"fault in a skipped member", R"({"x":[1,2,}],"date":"a","rank":1})", "expected value at line 1 column 11",
       "x", false},
      {"skipped member with a bad literal", R"({"x":nul})", "expected ident at line 1 column 9", "x", false},
      {"control character in a skipped string is placed before it", "{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7", "x", false},
      {"control character in a read string is placed on it", "{\"date\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11", "date", false},
      {"skipped strings are not checked for UTF-8 or surrogates", "{\"x\":\"\xFF\\udc00\",\"date\":1}",
       "invalid type: integer `1`, expected a string at line 1 column 23", "date", true},
      {"nesting limit in records", std::string("{\"date\":") + std::string(130, '['),
       "invalid type: sequence, expected a string at line 1 column 8", "date", true},
      {"first fault in reading order wins", R"({"rank":"x","date":{)",
       "invalid type: string \"x\", expected f64 at line 1 column 11", "rank", true},
  });
}

TEST(JsonReaderTest, NestingLimitAndSkippedDepth) {
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_json_value(deepest_allowed).ok());
  // Skipped members have no nesting limit and never recurse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto skipped = read_json<Snapshot>(R"({"x":)" + deep + R"(,"date":"a","rank":1})");
  ASSERT_TRUE(skipped.ok()) << skipped.error().text();
  auto generic = read_json_value(deep);
  ASSERT_FALSE(generic.ok());
  EXPECT_EQ(generic.error().message, "recursion limit exceeded");
}

TEST(JsonReaderTest, TrailingModes) {
  const std::string body = R"({"salesData":{"today":3},"source":"ios"} trailing {)";
  auto whole = read_json<MobileSyncPayload>(body);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().text(), "trailing characters at line 1 column 42");
  auto first = read_json<MobileSyncPayload>(body, JsonTrailing::ignore);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->source, std::optional<std::string>("ios"));
  // Faults before the end of the first value still count in both modes.
  auto cut = read_json<MobileSyncPayload>(R"({"source":"ios")", JsonTrailing::ignore);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "EOF while parsing an object at line 1 column 15");
  auto long_array = read_json<MobileSyncPayload>("[null,null,null,4]", JsonTrailing::ignore);
  ASSERT_FALSE(long_array.ok());
  EXPECT_EQ(long_array.error().text(), "trailing characters at line 1 column 17");
}

TEST(JsonReaderTest, GenericValuesKeepNumberKindsAndLastKey) {
  auto value = read_json_value(
      R"([1,-1,1.5,-0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,)"
      R"({"a":1,"a":{"b":"\u00e9"}},1e-400,"\ud83d\ude00"])");
  ASSERT_TRUE(value.ok()) << value.error().text();
  const auto& v = *value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(std::signbit(v[3].get<double>()));
  EXPECT_EQ(v[4].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_EQ(v[6].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[7].is_number_float());
  EXPECT_EQ(v[8], nlohmann::json::parse(R"({"a":{"b":"\u00e9"}})"));
  EXPECT_EQ(v[9].get<double>(), 0.0);
  EXPECT_EQ(v[10].get<std::string>(), "\xF0\x9F\x98\x80");

  auto sync = read_json<MobileSyncPayload>(R"([{"today":3},null,null])");
  ASSERT_TRUE(sync.ok()) << sync.error().text();
  EXPECT_EQ(sync->sales_data, std::optional<nlohmann::json>(nlohmann::json{{"today", 3}}));
  auto null_data = read_json<MobileSyncPayload>(R"({"salesData":null,"source":null})");
  ASSERT_TRUE(null_data.ok());
  EXPECT_FALSE(null_data->sales_data.has_value());
  EXPECT_FALSE(null_data->source.has_value());
  auto short_sync = read_json<MobileSyncPayload>("[1,null]");
  ASSERT_FALSE(short_sync.ok());
  EXPECT_EQ(short_sync.error().text(),
            "invalid length 2, expected struct MobileSyncPayload with 3 elements at line 1 column 8");
}

TEST(JsonReaderTest, MembersOfGenericValues) {
  const nlohmann::json object = nlohmann::json::parse(R"({"a":1,"b":null})");
  ASSERT_NE(find_json_member(object, "a"), nullptr);
  EXPECT_EQ(*find_json_member(object, "a"), 1);
  ASSERT_NE(find_json_member(object, "b"), nullptr);
  EXPECT_TRUE(find_json_member(object, "b")->is_null());
  EXPECT_EQ(find_json_member(object, "c"), nullptr);
  for (const char* other : {"[1]", "\"a\"", "null", "1"}) {
    EXPECT_EQ(find_json_member(nlohmann::json::parse(other), "a"), nullptr) << other;
  }
}

TEST(JsonReaderTest, GenericValuesMatchAnotherParserOnValidText) {
  for (const char* text : {
           R"( {"b" : [ 1 , 2.5e3 , -7 , 0.000001 , 1E+2 ] , "a" : { } , "c" : [ ] } )",
           R"(["\"\\\/\b\f\n\r\t\u0000\u00e9\u20ac\ud834\udd1e", "cafÃ©", ""])",
           "\n\t\r 123456789012345678 \n",
           R"([[[[{"deep":[null,true,false]}]]]])",
       }) {
    SCOPED_TRACE(text);
    auto ours = read_json_value(text);
    ASSERT_TRUE(ours.ok()) << ours.error().text();
    EXPECT_EQ(*ours, nlohmann::json::parse(text));
  }
}

// Keeping only some members of an object accepts and refuses exactly the
// texts a generic value does, with the same fault, and keeps what the
// generic value holds under those keys.
TEST(JsonReaderTest, SelectedMembersReadAsGenericValuesDo) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::vector<std::string> texts = {
      R"({"a":1,"b":"x","z":{"y":[1,{"x":"\u00e9"}]}})",
      R"({"a":1,"a":[2],"a":"last"})",
      R"({"\u0061":2,"b":-0,"c":"caf\u00e9 \ud83d\ude00"})",
      R"({"a":18446744073709551616,"b":-9223372036854775808,"c":1.5e2,"d":true,"e":null,"f":{},"g":[]})",
      "[1]", "\"a\"", "null", "7", "{}",
      "", "{", R"({"a":1} x)", R"({"a":1,})", R"({"a" 1})", "{1:2}",
      R"({"z":)" + deep + "}", R"({"a":)" + deep + "}",
      R"({"z":1e400,"a":1})", R"({"z":"\ud800","a":1})", R"({"z":"\q"})", R"({"a":"\udc00"})",
      "{\"z\":\"\xFF\"}", "{\"\xC3\":1}", "{\"a\":\"a\x01\"}",
      R"({"z":{"y":[1,{"x":tru}]}})", R"({"z\n":{"y":[01]}})",
  };
  std::array<JsonSelectedMember, 7> members;
  const char* keys[] = {"a", "b", "c", "d", "e", "f", "g"};
  for (std::size_t i = 0; i < members.size(); ++i) members[i].key = keys[i];
  auto as_json = [](const JsonScalar& value) -> nlohmann::json {
    switch (value.kind) {
      case JsonScalar::Kind::null: return nullptr;
      case JsonScalar::Kind::boolean: return value.boolean;
      case JsonScalar::Kind::unsigned_integer: return value.unsigned_integer;
      case JsonScalar::Kind::integer: return value.integer;
      case JsonScalar::Kind::floating: return value.floating;
      case JsonScalar::Kind::string: return value.text;
      case JsonScalar::Kind::array: return nlohmann::json::array();
      case JsonScalar::Kind::object: return nlohmann::json::object();
    }
    return nullptr;
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto generic = read_json_value(text);
    auto selected = read_json_selected_members(text, members);
    ASSERT_EQ(selected.ok(), generic.ok());
    if (!generic.ok()) {
      EXPECT_EQ(selected.error().text_with_path(), generic.error().text_with_path());
      for (const JsonSelectedMember& member : members) EXPECT_FALSE(member.found) << member.key;
      continue;
    }
    EXPECT_EQ(*selected, generic->is_object());
    for (const JsonSelectedMember& member : members) {
      const nlohmann::json* value = find_json_member(*generic, member.key);
      ASSERT_EQ(member.found, value != nullptr) << member.key;
      if (value == nullptr) continue;
      const nlohmann::json kept = as_json(member.value);
      EXPECT_EQ(kept.type(), value->type()) << member.key;
      if (!value->is_structured()) {
        EXPECT_EQ(kept, *value) << member.key;
      }
    }
  }
}

TEST(JsonReaderTest, StringKeyedMapsKeepTheLastOfARepeatedKey) {
  using Batch = std::map<std::string, std::vector<Snapshot>>;
  auto batch = read_json<Batch>(R"({"US:A":[],"US:B":[["d",2]],"US:A":[["d",1]]})");
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  ASSERT_EQ(batch->size(), 2u);
  ASSERT_EQ(batch->at("US:A").size(), 1u);
  EXPECT_EQ(batch->at("US:A")[0].rank, 1.0);
  auto fault = read_json<Batch>(R"({"US:A":[],"US:B":[{"date":"d"}]})");
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(fault.error().text_with_path(), "US:B[0]: missing field `rank` at line 1 column 31");
  auto not_map = read_json<Batch>("[]");
  ASSERT_FALSE(not_map.ok());
  EXPECT_EQ(not_map.error().text(), "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReaderTest, QueryStrings) {
  auto query = read_query<DashboardQuery>("timezone=Europe%2FBerlin&foo=1&&Date=x");
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->timezone, std::optional<std::string>("Europe/Berlin"));
  EXPECT_FALSE(query->date.has_value());
  auto decoded = read_query<DashboardQuery>("date=a+b%20c%zz&timezone=");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->date, std::optional<std::string>("a b c%zz"));
  EXPECT_EQ(decoded->timezone, std::optional<std::string>(""));
  auto twice = read_query<DashboardQuery>("date=1&timezone=UTC&date=2");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "duplicate field `date`");
  EXPECT_EQ(twice.error().line, 0u);
  auto lossy = read_query<DashboardQuery>("date=%FF");
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(lossy->date, std::optional<std::string>("\xEF\xBF\xBD"));
  auto numbers = read_query<Settings>("qualifyingPeriodDays=30&includeUnknownInNonOrganic=true&small=1&big=2");
  ASSERT_TRUE(numbers.ok());
  EXPECT_EQ(numbers->qualifying_period_days, 30);
  auto bad_number = read_query<Settings>("qualifyingPeriodDays=3x");
  ASSERT_FALSE(bad_number.ok());
  EXPECT_EQ(bad_number.error().text(), "invalid digit found in string");
  auto missing = read_query<Settings>("qualifyingPeriodDays=3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "missing field `includeUnknownInNonOrganic`");
}

TEST(JsonReaderTest, RecordsFromParsedValues) {
  auto snapshot = read_json_from_value<Snapshot>(nlohmann::json{{"date", "d"}, {"rank", 2}});
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->rank, 2.0);
  auto missing = read_json_from_value<Snapshot>(nlohmann::json{{"date", "d"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "missing field `rank`");
}

}  // namespace
}  // namespace quorvex
