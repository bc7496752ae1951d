#pragma once
// The one strict, streaming JSON reader of the system. It reads JSON text
// straight into typed records (and, where a member is free-form, into
// nlohmann::json values) in a single pass, so the first fault met in reading
// order is the one reported. Fault texts, positions and paths are those of
// serde_json reading derived records (with serde_path_to_error for paths),
// which the system's clients and its stored error texts expect:
//
//   "missing field `asin` at line 1 column 40"
//   "invalid type: string \"x\", expected f64 at line 1 column 12"
//
// Request bodies: read with JsonTrailing::ignore; a syntax error answers 400
// "Failed to parse the request body as JSON: " + error.text_with_path(), a
// data error 422 "Failed to deserialize the JSON body into the target type: "
// + error.text_with_path(). The core's inputs: read with the default
// (whole input) and report error.text() after the input's own prefix.
//
// Declaring a record. Beside the record, in its own namespace, define
// `describe_json` for it; the reader finds it by argument-dependent lookup:
//
//   struct BsrSnapshot {
//     std::string date;
//     double rank = 0;
//   };
//   constexpr auto describe_json(quorvex::JsonTag<BsrSnapshot>) {
//     using quorvex::json_field;
//     return quorvex::json_record("BsrSnapshot",
//                                 json_field("date", &BsrSnapshot::date),
//                                 json_field("rank", &BsrSnapshot::rank));
//   }
//
//   auto list = quorvex::read_json<std::vector<BsrSnapshot>>(text);
//   if (!list.ok()) return "Invalid snapshots JSON: " + list.error().text();
//
// A record reads from a JSON object by exact keys (undeclared keys are
// skipped but must be well formed; a declared key given twice fails with
// "duplicate field `k`"; a missing key fails with "missing field `k`", the
// first missing in declared order, unless its member is a std::optional) or
// from a JSON array of all its values in declared order ("invalid length n,
// expected struct Name with N elements" when short, "trailing characters"
// when long). The record's name appears in "expected struct Name".
//
// Member types: std::string, bool, double, std::int64_t, std::uint64_t,
// std::int32_t, std::uint32_t, std::optional<T> (absent or null gives
// nullopt), std::vector<T>, std::map / std::unordered_map from std::string to
// T (a repeated key keeps its last value), nlohmann::json (any value; a
// repeated key inside keeps the last) and other described records. Integers
// are kept apart from floats: an integer member refuses "1.0"; a double member
// takes any number. An integer beyond 64 bits reads as a double.
//
// Strings are validated as UTF-8, `\u` escapes must pair their surrogates,
// and nesting deeper than 127 arrays or objects fails with "recursion limit
// exceeded" instead of exhausting the stack.
//
// Nothing here throws; everything is safe to call from any thread.

#include "common/result.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvex {

// A syntax error is JSON that is not well formed (answered 400 by the server);
// a data error is well-formed JSON that does not fit the record (422).
enum class JsonErrorKind { syntax, data };

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::syntax;
  // The reader's sentence without its position, e.g. "missing field `asin`".
  std::string message;
  // 1-based line; column is the byte column of the last byte read on that
  // line (0 when none). Both are 0 for errors that have no position (query
  // strings).
  std::size_t line = 0;
  std::size_t column = 0;
  // Where inside the value the fault lies: keys joined by ".", array indexes
  // in brackets ("updates[2].newPrice"); empty at the top level. A fault
  // while reading an object key shows as "?".
  std::string path;

  // message + " at line L column C" (the message alone without a position).
  std::string text() const;
  // path + ": " + text(), or text() alone when the path is empty.
  std::string text_with_path() const;
};

template <class T>
using JsonResult = Result<T, JsonError>;

// What may follow the value.
enum class JsonTrailing {
  // Only white space; anything else fails with "trailing characters". For
  // whole inputs such as the core's JSON arguments.
  reject,
  // Bytes after the first value are not examined. For request bodies.
  ignore,
};

// ---- Declaring records -----------------------------------------------------

template <class T>
struct JsonTag {};

template <class Record, class Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class... Members>
struct JsonRecord {
  std::string_view name;
  std::tuple<JsonField<Record, Members>...> fields;
};

// One member of a record: its JSON key and the member it fills.
template <class Record, class Member>
constexpr JsonField<Record, Member> json_field(std::string_view key, Member Record::*member) {
  return {key, member};
}

// A record's description: its name (for "struct Name") and its fields in
// declared order (the order of the array form and of "missing field").
template <class Record, class... Members>
constexpr JsonRecord<Record, Members...> json_record(std::string_view name,
                                                     JsonField<Record, Members>... fields) {
  return {name, {fields...}};
}

template <class T>
concept JsonDescribed = requires { describe_json(JsonTag<T>{}); };

// ---- Reading ---------------------------------------------------------------

// Reads `text` as one T. See the top of this file for the rules.
template <class T>
JsonResult<T> read_json(std::string_view text, JsonTrailing trailing = JsonTrailing::reject);

// Reads `text` as a generic value (objects keep the last of a repeated key).
JsonResult<nlohmann::json> read_json_value(std::string_view text,
                                           JsonTrailing trailing = JsonTrailing::reject);

// A JSON value read without building a tree: a scalar as it is, an array or
// an object only as its kind (its contents are read and checked, not kept).
struct JsonScalar {
  enum class Kind : unsigned char { null, boolean, unsigned_integer, integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_integer = 0;
  std::int64_t integer = 0;
  double floating = 0;
  std::string text;  // a string's decoded text
};

// One member of an object that read_json_selected_members keeps.
struct JsonSelectedMember {
  std::string_view key;
  bool found = false;
  JsonScalar value;  // when found
};

// Reads `text` as read_json_value does, accepting and refusing exactly the
// same texts, but builds no tree: when the value is an object, the last
// value given under each `members[i].key` goes to members[i] (found), and
// every other member is read and dropped. Gives whether the value is an
// object. On failure no member is found. The members' strings keep their
// capacity between calls, so reading many small objects with one span
// allocates almost nothing.
JsonResult<bool> read_json_selected_members(std::string_view text, std::span<JsonSelectedMember> members,
                                            JsonTrailing trailing = JsonTrailing::reject);

// The member `key` of a generic value, or null when the value is not an
// object or has no such member. The pointer lives as long as the value is
// left unchanged.
const nlohmann::json* find_json_member(const nlohmann::json& value, std::string_view key);

// Reads a described record (or any readable T) out of an already-parsed
// generic value, with the same rules and messages as reading its text, but no
// position (line 0) since the text is gone. Useful where a free-form member
// turns out to hold a known shape.
template <class T>
JsonResult<T> read_json_from_value(const nlohmann::json& value);

// ---- Implementation --------------------------------------------------------

namespace json_internal {

struct Number {
  enum Kind : unsigned char { u64, i64, f64 } kind = u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

struct PathSegment {
  enum Kind : unsigned char { key, index, unknown } kind = unknown;
  std::string key_text;
  std::size_t index_value = 0;
};

// The reading state over one text. Functions returning bool return false when
// they have recorded an error; the caller then unwinds, adding its place to
// the path, and reads nothing more.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  // The next byte that is not white space, left unread; -1 at the end.
  int peek_ws() {
    while (cur_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*cur_);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++cur_;
        continue;
      }
      return c;
    }
    return -1;
  }

  // Scalars. Each skips leading white space and reports a value of another
  // kind as "invalid type: {found}, expected {what}".
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_f64(double& out);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, const char* what);
  bool read_u64(std::uint64_t& out, std::uint64_t max, const char* what);
  // Any value, into a generic value.
  bool read_generic(nlohmann::json& out);
  // Any value, with the same rules as read_generic but no tree (JsonScalar).
  bool read_scalar(JsonScalar& out);
  // Any value, as read_scalar; of an object only `members` are kept (see
  // read_json_selected_members). `is_object` tells the value's kind.
  bool read_selected_members(std::span<JsonSelectedMember> members, bool& is_object);
  // Any value, skipped but checked for well-formedness.
  bool skip_value();
  // After peek_ws() saw 'n': reads "null".
  bool read_null();

  // Reads an object key (cur_ at its opening quote). The result points into
  // the text or into the reader's scratch buffer, valid until the next read.
  // A failure here is placed at an unknown key ("?") in the path.
  bool read_key(std::string_view& key);
  // Reads the ':' after a key.
  bool read_colon();

  // Arrays and objects: enter checks the nesting limit (cur_ at '[' / '{')
  // and consumes the bracket; close_seq / close_map below undo it.
  bool enter();

  // Steps to the next element of an array or member of an object: past a
  // ',' when one is due, up to the value (or key) without reading it. `end`
  // leaves the closing bracket unread. A failure of next_key is placed at an
  // unknown key ("?"); one of next_element (like one of read_colon) belongs
  // to the enclosing array (object) itself, not to an element (member).
  enum class Next { value, end, failed };
  Next next_element(bool& first);
  Next next_key(bool& first);
  // Closes an array or object entered with enter(), after its contents were
  // read (`ok`) or failed. After a failure the closing is only gone through
  // for its side effects (white space and a closing bracket consumed), so
  // that a record's own error (missing, duplicate, length) gets the place
  // reached, as serde_json reports it.
  bool close_seq(bool ok);
  bool close_map(bool ok);

  // Error helpers.
  bool fail_eof_value();                          // "EOF while parsing a value" at the peek position
  bool fail_invalid_type(const std::string& what);  // at the value under cur_
  bool fail_data(std::string message);             // data error, positioned later
  // The place of a failure inside the value, added while unwinding.
  void add_key(std::string_view key);
  void add_index(std::size_t index);

  // The end of reading: checks trailing bytes and formats the error.
  bool finish(bool ok, JsonTrailing trailing);
  JsonError take_error();

 private:
  void leave() { ++remaining_depth_; }
  bool end_seq();
  bool end_map();
  bool fail_syntax_peek(const char* message);
  bool fail_syntax_here(const char* message);
  void add_unknown();
  // The one walk over a generic value, for a tree (nlohmann::json) and for
  // a JsonScalar; the containers are where the two differ.
  template <class Value>
  bool read_any(Value& out);
  bool read_array_into(nlohmann::json& out);
  bool read_array_into(JsonScalar& out);
  bool read_object_into(nlohmann::json& out);
  bool read_object_into(JsonScalar& out);
  // An object's members as scalars, keeping those named in `members`.
  bool read_kept_members(std::span<JsonSelectedMember> members);
  // The loops over an array's elements and an object's members (cur_ at the
  // bracket), calling `element()` for each element and `member(key)` for
  // each key, which then reads the colon and the value.
  template <class Element>
  bool read_elements(Element&& element);
  template <class Member>
  bool read_members(Member&& member);
  bool parse_number(bool positive, Number& out);
  bool read_number(Number& out, const char* what);
  bool fail_number(const char* problem, const Number& number, const char* what);
  bool parse_ident(const char* rest);
  bool parse_string_into(std::string& out);
  bool skip_string();
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  void set_error(JsonErrorKind kind, std::string message, const char* at_index, bool positioned);
  void position_now();

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = 128;
  std::string scratch_;
  bool failed_ = false;
  bool error_positioned_ = false;
  JsonError error_;
  std::vector<PathSegment> path_;  // innermost first
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
bool read_into(Reader& r, T& out);

template <class Record, class... Members>
consteval std::size_t field_count(const JsonRecord<Record, Members...>&) {
  return sizeof...(Members);
}

template <class T>
std::string record_expected(bool with_length) {
  constexpr auto info = describe_json(JsonTag<T>{});
  std::string text = "struct ";
  text += info.name;
  if (with_length) {
    const std::size_t n = field_count(info);
    text += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }
  return text;
}

// Calls f(field, index) for each field of a record description, in order.
template <class Info, class F>
constexpr void for_each_field(const Info& info, F&& f) {
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (f(field, index++), ...);
      },
      info.fields);
}

// After all keys were read: absent optional members become nullopt; the
// first absent required member, in declared order, gives the fault text
// ("missing field `k`"), else the result is empty.
template <class Info, class T>
std::string settle_missing_fields(const Info& info, const bool* seen, T& out) {
  std::string missing;
  for_each_field(info, [&](const auto& field, std::size_t index) {
    if (!missing.empty() || seen[index]) return;
    using Member = std::remove_reference_t<decltype(out.*(field.member))>;
    if constexpr (IsOptional<Member>::value) {
      (out.*(field.member)).reset();
    } else {
      missing = "missing field `" + std::string(field.key) + "`";
    }
  });
  return missing;
}

// Reads the record's object form; cur_ is just past '{'.
template <class T>
bool read_record_object(Reader& r, T& out) {
  constexpr auto info = describe_json(JsonTag<T>{});
  constexpr std::size_t n = field_count(info);
  bool seen[n > 0 ? n : 1] = {};
  bool first = true;
  for (;;) {
    const Reader::Next next = r.next_key(first);
    if (next == Reader::Next::failed) return false;
    if (next == Reader::Next::end) break;
    std::string_view key;
    if (!r.read_key(key)) return false;
    bool matched = false;
    bool ok = true;
    for_each_field(info, [&](const auto& field, std::size_t index) {
      if (matched || field.key != key) return;
      matched = true;
      if (seen[index]) {
        ok = r.fail_data("duplicate field `" + std::string(field.key) + "`");
        return;
      }
      seen[index] = true;
      if (!r.read_colon()) {
        ok = false;
      } else if (!read_into(r, out.*(field.member))) {
        r.add_key(field.key);
        ok = false;
      }
    });
    if (!ok) return false;
    if (!matched) {
      // Skipping reads no string into the scratch buffer: `key` stays valid.
      if (!r.read_colon()) return false;
      if (!r.skip_value()) {
        r.add_key(key);
        return false;
      }
    }
  }
  std::string missing = settle_missing_fields(info, seen, out);
  return missing.empty() || r.fail_data(std::move(missing));
}

// Reads the record's array form; cur_ is just past '['.
template <class T>
bool read_record_array(Reader& r, T& out) {
  constexpr auto info = describe_json(JsonTag<T>{});
  bool first = true;
  bool ok = true;
  for_each_field(info, [&](const auto& field, std::size_t index) {
    if (!ok) return;
    const Reader::Next next = r.next_element(first);
    if (next == Reader::Next::end) {
      ok = r.fail_data("invalid length " + std::to_string(index) + ", expected " +
                       record_expected<T>(true));
    } else if (next == Reader::Next::failed) {
      ok = false;
    } else if (!read_into(r, out.*(field.member))) {
      r.add_index(index);
      ok = false;
    }
  });
  return ok;
}

template <class T>
bool read_record(Reader& r, T& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_eof_value();
  if (c == '{') {
    if (!r.enter()) return false;
    return r.close_map(read_record_object(r, out));
  }
  if (c == '[') {
    if (!r.enter()) return false;
    return r.close_seq(read_record_array(r, out));
  }
  return r.fail_invalid_type(record_expected<T>(false));
}

template <class V>
bool read_vector(Reader& r, V& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_eof_value();
  if (c != '[') return r.fail_invalid_type("a sequence");
  if (!r.enter()) return false;
  out.clear();
  bool first = true;
  bool ok = true;
  for (std::size_t index = 0;; ++index) {
    const Reader::Next next = r.next_element(first);
    if (next == Reader::Next::end) break;
    if (next == Reader::Next::failed) {
      ok = false;
      break;
    }
    if (!read_into(r, out.emplace_back())) {
      r.add_index(index);
      ok = false;
      break;
    }
  }
  return r.close_seq(ok);
}

template <class M>
bool read_string_map(Reader& r, M& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_eof_value();
  if (c != '{') return r.fail_invalid_type("a map");
  if (!r.enter()) return false;
  out.clear();
  bool first = true;
  bool ok = true;
  for (;;) {
    const Reader::Next next = r.next_key(first);
    if (next == Reader::Next::end) break;
    if (next == Reader::Next::failed) {
      ok = false;
      break;
    }
    std::string_view key_view;
    if (!r.read_key(key_view)) {
      ok = false;
      break;
    }
    std::string key(key_view);
    typename M::mapped_type value{};
    if (!r.read_colon()) {
      ok = false;
      break;
    }
    if (!read_into(r, value)) {
      r.add_key(key);
      ok = false;
      break;
    }
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return r.close_map(ok);
}

template <class T>
bool read_into(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_f64(out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return r.read_i64(out, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), "i64");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    std::int64_t wide = 0;
    if (!r.read_i64(wide, std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max(), "i32")) {
      return false;
    }
    out = static_cast<std::int32_t>(wide);
    return true;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.read_u64(out, std::numeric_limits<std::uint64_t>::max(), "u64");
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    std::uint64_t wide = 0;
    if (!r.read_u64(wide, std::numeric_limits<std::uint32_t>::max(), "u32")) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (r.peek_ws() == 'n') {
      out.reset();
      return r.read_null();
    }
    if (!out.has_value()) out.emplace();
    return read_into(r, *out);
  } else if constexpr (IsVector<T>::value) {
    return read_vector(r, out);
  } else if constexpr (IsStringMap<T>::value) {
    return read_string_map(r, out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return r.read_generic(out);
  } else if constexpr (JsonDescribed<T>) {
    return read_record(r, out);
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON reading for this type: describe it with describe_json");
    return false;
  }
}

std::string dump_generic(const nlohmann::json& value);

}  // namespace json_internal

template <class T>
JsonResult<T> read_json(std::string_view text, JsonTrailing trailing) {
  json_internal::Reader reader(text);
  T value{};
  const bool ok = json_internal::read_into(reader, value);
  if (!reader.finish(ok, trailing)) return reader.take_error();
  return value;
}

template <class T>
JsonResult<T> read_json_from_value(const nlohmann::json& value) {
  // The generic value is written back compactly and read again: the rules and
  // messages are then exactly those of reading text. Positions refer to that
  // compact text, so they are dropped.
  auto result = read_json<T>(json_internal::dump_generic(value));
  if (result.ok()) return result;
  JsonError error = result.error();
  error.line = 0;
  error.column = 0;
  return error;
}

}  // namespace quorvex
