#pragma once
// The one compact JSON writer of the system. Every JSON text the core and the
// server produce is written here, so numbers and strings have one form:
//
// - no white space between tokens;
// - integers plainly; doubles in the shortest form that reads back the same,
//   a whole double with ".0" (10.0, -0.0), exponent form only outside
//   1e-5 <= |x| < 1e16 and without a plus sign (1e16, 1.5e-7); a NaN or
//   infinite double as null (see append_shortest_double in common/numbers.h);
// - strings with `"`, `\` and control characters escaped (\b \f \n \r \t, else
//   \u00XX with lower-case hex), every other character written as raw UTF-8.
//   Bytes that are not valid UTF-8 are written as U+FFFD, so the output is
//   always valid JSON text.
//
// Two ways to write:
// - JsonWriter: a builder for records whose members come out in the order
//   they are written (the core's answers);
// - write_json / to_json_text: an nlohmann::json value tree, objects with
//   their keys in byte-wise ascending order (every server answer).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvex {

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Appends the compact text of `value`. Object keys come out in byte-wise
// ascending order (nlohmann::json keeps objects in a std::map, ordered so);
// integers (signed and unsigned) plainly, floating-point numbers in the
// double form above. Binary and discarded values are written as null.
void write_json(std::string& out, const nlohmann::json& value);

// The compact text of `value`, as write_json writes it.
std::string to_json_text(const nlohmann::json& value);

// Builds one JSON text token by token. Members and elements come out in the
// order they are written; commas and colons are placed by the writer. The
// caller keeps the structure well formed: a key() before each member value
// inside an object, and every begin_* closed by the matching end_*.
//
//   JsonWriter w;
//   w.begin_object();
//   w.key("units"); w.number(50.0);
//   w.key("label"); w.string_or_null(label);
//   w.end_object();
//   std::string text = w.take();    // {"units":50.0,"label":null}
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // The name of the next member of the open object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void string(std::string_view value);
  // A value tree, written as write_json writes it (keys byte-wise sorted).
  void json(const nlohmann::json& value);
  // JSON text already written by a JsonWriter or write_json, inserted as one
  // value. The caller vouches that it is one well-formed compact value.
  void raw(std::string_view json_text);

  // The value, or null when absent.
  void number_or_null(const std::optional<double>& value);
  void integer_or_null(const std::optional<std::int64_t>& value);
  void string_or_null(const std::optional<std::string>& value);
  void boolean_or_null(const std::optional<bool>& value);

  // Makes room for `bytes` of text in all, so that a large value known in
  // advance is written without growing the text step by step.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // The text written so far.
  const std::string& text() const { return out_; }
  // Moves the text out; the writer is empty afterwards.
  std::string take();

 private:
  // Places the comma before a value or key that follows another one.
  void separate();

  std::string out_;
  bool needs_comma_ = false;
};

}  // namespace quorvex
