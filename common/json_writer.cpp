#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <utility>

#include "common/numbers.h"
#include "common/unicode.h"

namespace quorvex {
namespace {

constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

template <class Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void write_value(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::binary:
    case Type::discarded:
      out.append("null");
      return;
    case Type::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Type::number_float:
      append_shortest_double(out, value.get<double>());
      return;
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      // object_t is a std::map<std::string, ...>: iteration is in byte-wise
      // key order (char_traits<char> compares as unsigned char).
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        write_value(out, member);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the longest run that needs no attention in one go.
    std::size_t run_end = pos;
    while (run_end < text.size()) {
      auto c = static_cast<unsigned char>(text[run_end]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run_end;
    }
    out.append(text.substr(pos, run_end - pos));
    pos = run_end;
    if (pos == text.size()) break;

    auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      std::size_t length = utf8_sequence_length(text, pos);
      if (length == 0) {
        out.append(kReplacementCharacterUtf8);
        ++pos;
      } else {
        out.append(text.substr(pos, length));
        pos += length;
      }
      continue;
    }
    ++pos;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const nlohmann::json& value) { write_value(out, value); }

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void JsonWriter::separate() {
  if (needs_comma_) out_.push_back(',');
}

void JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  needs_comma_ = false;
}

void JsonWriter::end_object() {
  out_.push_back('}');
  needs_comma_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  needs_comma_ = false;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  needs_comma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  needs_comma_ = false;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  needs_comma_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  needs_comma_ = true;
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  append_integer(out_, value);
  needs_comma_ = true;
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  separate();
  append_integer(out_, value);
  needs_comma_ = true;
}

void JsonWriter::number(double value) {
  separate();
  append_shortest_double(out_, value);
  needs_comma_ = true;
}

void JsonWriter::string(std::string_view value) {
  separate();
  append_json_string(out_, value);
  needs_comma_ = true;
}

void JsonWriter::json(const nlohmann::json& value) {
  separate();
  write_value(out_, value);
  needs_comma_ = true;
}

void JsonWriter::raw(std::string_view json_text) {
  separate();
  out_.append(json_text);
  needs_comma_ = true;
}

void JsonWriter::number_or_null(const std::optional<double>& value) {
  if (value) number(*value); else null();
}

void JsonWriter::integer_or_null(const std::optional<std::int64_t>& value) {
  if (value) integer(*value); else null();
}

void JsonWriter::string_or_null(const std::optional<std::string>& value) {
  if (value) string(*value); else null();
}

void JsonWriter::boolean_or_null(const std::optional<bool>& value) {
  if (value) boolean(*value); else null();
}

std::string JsonWriter::take() {
  std::string text = std::move(out_);
  out_.clear();
  needs_comma_ = false;
  return text;
}

}  // namespace quorvex
