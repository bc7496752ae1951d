// The Node-API face of the analytics core. Each exported script function is a
// row of kTable below: its script name, the native function's name (for the
// registration error) and a callback generated from the native signature.
//
// Argument conversion follows the native parameter types:
//   std::string / std::string_view            a script string, no coercion
//   double                                    a script number (NaN and infinities pass)
//   std::optional<std::string>, <double>      undefined or null → absent
//   std::optional<std::uint32_t>              absent, else ToUint32 of a number
// Results: std::string → string, double → number, rows → array of arrays of
// strings; a CoreResult in failure becomes a thrown Error with code
// "GenericFailure" and the reason as message. Nothing escapes into the host:
// every exception, allocation failures included, is caught here.

#include <node_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/bsr_momentum.h"
#include "core/csv_parser.h"
#include "core/delimited_scan.h"
#include "core/math.h"
#include "core/normalize.h"
#include "core/royalty_engine.h"
#include "core/sales_agg.h"
#include "core/napi/registry.h"

namespace quorvex::core::napi {
namespace {

// Thrown inside this file only, to leave a callback after an Error has been
// raised in the script environment; caught by the callback's frame.
struct ScriptErrorRaised {};

void throw_error(napi_env env, const char* code, const std::string& message) {
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &code_value) == napi_ok &&
      napi_create_string_utf8(env, message.data(), message.size(), &message_value) == napi_ok &&
      napi_create_error(env, code_value, message_value, &error) == napi_ok) {
    napi_throw(env, error);
  } else {
    napi_throw_error(env, code, message.c_str());
  }
  throw ScriptErrorRaised{};
}

const char* type_name(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "unknown";
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

bool is_absent(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return false;
  return type == napi_undefined || type == napi_null;
}

std::string read_string(napi_env env, napi_value value) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    throw_error(env, "StringExpected",
                std::string("Expected a string, received ") + type_name(env, value));
  }
  std::string text(length, '\0');
  size_t written = 0;
  if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &written) != napi_ok) {
    throw_error(env, "StringExpected",
                std::string("Expected a string, received ") + type_name(env, value));
  }
  text.resize(written);
  return text;
}

double read_double(napi_env env, napi_value value) {
  double number = 0;
  if (napi_get_value_double(env, value, &number) != napi_ok) {
    throw_error(env, "NumberExpected",
                std::string("Expected a number, received ") + type_name(env, value));
  }
  return number;
}

std::uint32_t read_uint32(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  if (napi_get_value_uint32(env, value, &number) != napi_ok) {
    throw_error(env, "NumberExpected",
                std::string("Expected a number, received ") + type_name(env, value));
  }
  return number;
}

// Converts one script value to the native parameter type T.
template <class T>
struct Argument;

template <>
struct Argument<std::string> {
  static std::string read(napi_env env, napi_value value) { return read_string(env, value); }
};
template <>
struct Argument<double> {
  static double read(napi_env env, napi_value value) { return read_double(env, value); }
};
template <>
struct Argument<std::optional<std::string>> {
  static std::optional<std::string> read(napi_env env, napi_value value) {
    if (is_absent(env, value)) return std::nullopt;
    return read_string(env, value);
  }
};
template <>
struct Argument<std::optional<double>> {
  static std::optional<double> read(napi_env env, napi_value value) {
    if (is_absent(env, value)) return std::nullopt;
    return read_double(env, value);
  }
};
template <>
struct Argument<std::optional<std::uint32_t>> {
  static std::optional<std::uint32_t> read(napi_env env, napi_value value) {
    if (is_absent(env, value)) return std::nullopt;
    return read_uint32(env, value);
  }
};

// Text parameters may be declared as string_view by the core; the converted
// string lives in the callback frame for the whole call.
template <class P>
using Stored = std::conditional_t<
    std::is_same_v<std::remove_cvref_t<P>, std::string_view>, std::string,
    std::conditional_t<std::is_same_v<std::remove_cvref_t<P>, std::optional<std::string_view>>,
                       std::optional<std::string>, std::remove_cvref_t<P>>>;

template <class T>
struct IsCoreResult : std::false_type {};
template <class T>
struct IsCoreResult<CoreResult<T>> : std::true_type {};

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

napi_value make_string(napi_env env, const std::string& text) {
  napi_value result = nullptr;
  // ASCII text is the same in Latin-1 and UTF-8; the Latin-1 path lets the
  // host copy the bytes without decoding them, which matters for the many
  // short fields of a parsed file.
  napi_status status = is_ascii(text)
                           ? napi_create_string_latin1(env, text.data(), text.size(), &result)
                           : napi_create_string_utf8(env, text.data(), text.size(), &result);
  if (status != napi_ok) throw_error(env, "GenericFailure", "Failed to create a string result");
  return result;
}

napi_value make_result(napi_env env, const std::string& text) { return make_string(env, text); }

napi_value make_result(napi_env env, double number) {
  napi_value result = nullptr;
  if (napi_create_double(env, number, &result) != napi_ok) {
    throw_error(env, "GenericFailure", "Failed to create a number result");
  }
  return result;
}

// Closes the scope on every exit, the error paths included.
class HandleScope {
 public:
  explicit HandleScope(napi_env env) : env_(env) { napi_open_handle_scope(env_, &scope_); }
  ~HandleScope() {
    if (scope_ != nullptr) napi_close_handle_scope(env_, scope_);
  }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

napi_value make_result(napi_env env, const std::vector<std::vector<std::string>>& rows) {
  napi_value array = nullptr;
  if (napi_create_array_with_length(env, rows.size(), &array) != napi_ok) {
    throw_error(env, "GenericFailure", "Failed to create the rows array");
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    // One handle scope per row keeps the handle count flat on large files.
    HandleScope scope(env);
    napi_value row = nullptr;
    if (napi_create_array_with_length(env, rows[r].size(), &row) != napi_ok) {
      throw_error(env, "GenericFailure", "Failed to create a row array");
    }
    for (size_t f = 0; f < rows[r].size(); ++f) {
      if (napi_set_element(env, row, static_cast<uint32_t>(f), make_string(env, rows[r][f])) !=
          napi_ok) {
        throw_error(env, "GenericFailure", "Failed to set a field of a row");
      }
    }
    if (napi_set_element(env, array, static_cast<uint32_t>(r), row) != napi_ok) {
      throw_error(env, "GenericFailure", "Failed to set a row of the rows array");
    }
  }
  return array;
}

template <class... Params, size_t... I>
auto read_arguments(napi_env env, napi_value* argv, std::index_sequence<I...>) {
  // Braced initialisation evaluates left to right: the first failing
  // conversion throws before later arguments are looked at.
  return std::tuple<Stored<Params>...>{Argument<Stored<Params>>::read(env, argv[I])...};
}

// Runs `body` (which returns the call's result) and turns every exception
// into a thrown script error, so that nothing escapes into the host.
template <class Body>
napi_value guarded(napi_env env, Body body) {
  try {
    return body();
  } catch (const ScriptErrorRaised&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    napi_throw_error(env, "GenericFailure", "Out of memory");
    return nullptr;
  } catch (const std::exception& error) {
    napi_throw_error(env, "GenericFailure", error.what());
    return nullptr;
  } catch (...) {
    napi_throw_error(env, "GenericFailure", "Unexpected failure in the analytics core");
    return nullptr;
  }
}

// The call's arguments, those the caller left out as undefined.
template <size_t Count>
std::array<napi_value, Count> call_arguments(napi_env env, napi_callback_info info) {
  std::array<napi_value, Count> argv{};
  size_t argc = Count;
  if (napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr) != napi_ok) {
    throw_error(env, "GenericFailure", "Failed to read the call's arguments");
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  for (size_t i = argc; i < Count; ++i) argv[i] = undefined;
  return argv;
}

template <auto Function>
struct Callback;

template <class R, class... Params, R (*Function)(Params...)>
struct Callback<Function> {
  static napi_value invoke(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
      constexpr size_t count = sizeof...(Params);
      auto argv = call_arguments<(count > 0 ? count : 1)>(env, info);
      auto arguments = read_arguments<Params...>(env, argv.data(), std::index_sequence_for<Params...>{});
      auto result = std::apply(Function, std::move(arguments));
      if constexpr (IsCoreResult<R>::value) {
        if (!result.ok()) throw_error(env, "GenericFailure", result.error().reason);
        return make_result(env, result.value());
      } else {
        return make_result(env, result);
      }
    });
  }
};

// ---- parseDelimitedFast ----
//
// Creating the script strings one Node-API call at a time costs many times the
// parse itself. So the scanner reads the script string's own UTF-16 units and
// reports every field as a stretch of that text, and one script function,
// compiled once per environment, builds the rows by slicing the text. A field
// that is not one stretch of the text (a quoted section holding doubled
// quotes, or followed by more characters) is written out whole into one side
// text and sliced from there. The rows are the strings the string path
// below gives; that path still serves texts holding a lone surrogate, which
// the UTF-8 reading replaces by U+FFFD.

// (text, spans, widths, side): spans holds two numbers per field, [start,
// end) of the text, or [~start, end) of the side text; widths the number of
// fields of each row. The built-ins are taken when the function is made, so
// that a script changing them later cannot change the rows.
constexpr char kBuildRowsScript[] = R"js((() => {
  const sliceText = Function.prototype.call.bind(String.prototype.slice);
  const NewArray = Array;
  return function buildDelimitedRows(text, spans, widths, side) {
    const count = widths.length;
    const rows = new NewArray(count);
    for (let r = 0, k = 0; r < count; r++) {
      const width = widths[r];
      const row = new NewArray(width);
      for (let f = 0; f < width; f++, k += 2) {
        const start = spans[k];
        row[f] = start >= 0 ? sliceText(text, start, spans[k + 1]) : sliceText(side, ~start, spans[k + 1]);
      }
      rows[r] = row;
    }
    return rows;
  };
})())js";

// Per environment: the compiled row builder, and the texts a parse works on,
// kept from call to call so that large inputs do not pay for fresh memory
// each time (up to kKeptScratchUnits each; larger ones are let go).
struct AddonData {
  napi_ref build_rows = nullptr;
  std::u16string text;
  std::u16string side;
};

constexpr size_t kKeptScratchUnits = size_t{1} << 25;

void delete_addon_data(napi_env env, void* data, void*) {
  auto* addon = static_cast<AddonData*>(data);
  if (addon->build_rows != nullptr) napi_delete_reference(env, addon->build_rows);
  delete addon;
}

// The environment's data, made (and its row builder compiled) on first use.
AddonData& addon_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
    return *static_cast<AddonData*>(data);
  }
  napi_value source = nullptr;
  napi_value function = nullptr;
  auto addon = std::make_unique<AddonData>();
  if (napi_create_string_utf8(env, kBuildRowsScript, sizeof kBuildRowsScript - 1, &source) != napi_ok ||
      napi_run_script(env, source, &function) != napi_ok ||
      napi_create_reference(env, function, 1, &addon->build_rows) != napi_ok ||
      napi_set_instance_data(env, addon.get(), delete_addon_data, nullptr) != napi_ok) {
    if (addon->build_rows != nullptr) napi_delete_reference(env, addon->build_rows);
    throw_error(env, "GenericFailure", "Failed to prepare the rows builder");
  }
  return *addon.release();
}

// Reads a script string's UTF-16 units into `out`.
void read_utf16(napi_env env, napi_value value, std::u16string& out) {
  size_t length = 0;
  if (napi_get_value_string_utf16(env, value, nullptr, 0, &length) != napi_ok) {
    throw_error(env, "StringExpected", std::string("Expected a string, received ") + type_name(env, value));
  }
  out.resize(length);
  size_t written = 0;
  napi_get_value_string_utf16(env, value, out.data(), length + 1, &written);
  out.resize(written);
}

// Lets the scratch texts go at the end of a call when they grew too large.
struct ScratchLimit {
  AddonData& addon;
  ~ScratchLimit() {
    for (std::u16string* scratch : {&addon.text, &addon.side}) {
      if (scratch->capacity() > kKeptScratchUnits) std::u16string().swap(*scratch);
    }
  }
};

bool is_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

bool has_lone_surrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!is_surrogate(text[i])) continue;
    if (text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else {
      return true;
    }
  }
  return false;
}

// Records each field as offsets; see kBuildRowsScript.
class SpanSink {
 public:
  // `side` is the side text's buffer; it is emptied first.
  SpanSink(std::u16string_view text, std::u16string& side) : text_(text), side_(side) {
    side_.clear();
    // Room for a field every four units and a row every 32: enough for most
    // files, so that the lists seldom move while they grow.
    spans_.reserve(text.size() / 2 + 2);
    widths_.reserve(text.size() / 32 + 1);
  }

  void field(const DelimitedSpan& span) {
    ++width_;
    if (!span.quoted) {
      add(span.start, span.end);
    } else if (!span.doubled_quotes && span.end == span.quote_end + 1) {
      add(span.start + 1, span.quote_end);
    } else {
      spans_.push_back(~static_cast<int32_t>(side_.size()));
      const char16_t* p = text_.data() + span.start + 1;
      const char16_t* const section_end = text_.data() + span.quote_end;
      if (span.doubled_quotes) {
        for (; p < section_end; ++p) {
          side_.push_back(*p);
          if (*p == u'"') ++p;  // the second quote of a pair
        }
      } else {
        side_.append(p, section_end);
      }
      side_.append(text_.data() + span.quote_end + 1, text_.data() + span.end);
      spans_.push_back(static_cast<int32_t>(side_.size()));
    }
  }

  void end_row(bool keep) {
    if (keep) {
      widths_.push_back(width_);
      kept_spans_ = spans_.size();
      kept_side_ = side_.size();
    } else {
      spans_.resize(kept_spans_);
      side_.resize(kept_side_);
    }
    width_ = 0;
  }

  std::vector<int32_t> take_spans() { return std::move(spans_); }
  std::vector<uint32_t> take_widths() { return std::move(widths_); }
  const std::u16string& side() const { return side_; }

 private:
  void add(size_t start, size_t end) {
    spans_.push_back(static_cast<int32_t>(start));
    spans_.push_back(static_cast<int32_t>(end));
  }

  std::u16string_view text_;
  std::vector<int32_t> spans_;
  std::vector<uint32_t> widths_;
  std::u16string& side_;
  uint32_t width_ = 0;
  size_t kept_spans_ = 0;
  size_t kept_side_ = 0;
};

template <class T>
void delete_vector(napi_env, void*, void* vector) {
  delete static_cast<std::vector<T>*>(vector);
}

// A typed array over `values`. The list's own memory becomes the array's
// buffer where the host allows outside buffers; it is copied elsewhere.
template <class T>
napi_value make_typed_array(napi_env env, std::vector<T> values, napi_typedarray_type type) {
  const size_t count = values.size();
  napi_value buffer = nullptr;
  if (count > 0) {
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    if (napi_create_external_arraybuffer(env, owned->data(), count * sizeof(T), delete_vector<T>,
                                         owned.get(), &buffer) == napi_ok) {
      owned.release();
    } else {
      values = std::move(*owned);
      buffer = nullptr;
    }
  }
  if (buffer == nullptr) {
    void* data = nullptr;
    if (napi_create_arraybuffer(env, count * sizeof(T), &data, &buffer) != napi_ok) {
      throw_error(env, "GenericFailure", "Failed to create the rows array");
    }
    if (count > 0) std::memcpy(data, values.data(), count * sizeof(T));
  }
  napi_value array = nullptr;
  if (napi_create_typedarray(env, type, count, buffer, 0, &array) != napi_ok) {
    throw_error(env, "GenericFailure", "Failed to create the rows array");
  }
  return array;
}

// The side text as a script string: one byte a character when every
// character fits in one, as the script's own strings are stored.
napi_value make_side_text(napi_env env, const std::u16string& side) {
  napi_value result = nullptr;
  napi_status status = napi_ok;
  if (std::all_of(side.begin(), side.end(), [](char16_t unit) { return unit <= 0xFF; })) {
    std::string narrow(side.begin(), side.end());
    status = napi_create_string_latin1(env, narrow.data(), narrow.size(), &result);
  } else {
    status = napi_create_string_utf16(env, side.data(), side.size(), &result);
  }
  if (status != napi_ok) throw_error(env, "GenericFailure", "Failed to create a string result");
  return result;
}

// Offsets travel as 32-bit numbers; script strings are far shorter.
constexpr size_t kLongestSlicedText = 0x7FFFFFFF;

template <>
struct Callback<&parse_delimited_fast> {
  static napi_value invoke(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
      auto argv = call_arguments<3>(env, info);
      AddonData& addon = addon_data(env);
      const ScratchLimit limit{addon};
      std::u16string& text = addon.text;
      read_utf16(env, argv[0], text);
      std::u16string delimiter_text;
      read_utf16(env, argv[1], delimiter_text);
      const std::optional<std::uint32_t> row_limit =
          Argument<std::optional<std::uint32_t>>::read(env, argv[2]);

      // The first character of the delimiter, a comma when there is none.
      std::u16string_view delimiter = u",";
      if (!delimiter_text.empty()) {
        const bool pair = delimiter_text[0] >= 0xD800 && delimiter_text[0] <= 0xDBFF &&
                          delimiter_text.size() > 1 && delimiter_text[1] >= 0xDC00 &&
                          delimiter_text[1] <= 0xDFFF;
        delimiter = std::u16string_view(delimiter_text).substr(0, pair ? 2 : 1);
      }
      if (text.size() > kLongestSlicedText || has_lone_surrogate(text) || has_lone_surrogate(delimiter)) {
        auto rows = parse_delimited_fast(read_string(env, argv[0]), read_string(env, argv[1]), row_limit);
        if (!rows.ok()) throw_error(env, "GenericFailure", rows.error().reason);
        return make_result(env, rows.value());
      }

      SpanSink sink(text, addon.side);
      const size_t from = !text.empty() && text[0] == u'\uFEFF' ? 1 : 0;
      if (scan_delimited(std::u16string_view(text), from, delimiter, row_limit, sink) ==
          DelimitedScan::unclosed_quote) {
        throw_error(env, "GenericFailure", std::string(kUnclosedQuotedField));
      }
      napi_value side = make_side_text(env, sink.side());
      napi_value undefined = nullptr;
      napi_get_undefined(env, &undefined);
      napi_value arguments[] = {argv[0], make_typed_array(env, sink.take_spans(), napi_int32_array),
                                make_typed_array(env, sink.take_widths(), napi_uint32_array), side};
      napi_value rows = nullptr;
      // A failure here (the script engine out of memory) leaves its exception
      // pending for the caller.
      napi_value build_rows = nullptr;
      if (napi_get_reference_value(env, addon.build_rows, &build_rows) != napi_ok ||
          napi_call_function(env, undefined, build_rows, 4, arguments, &rows) != napi_ok) {
        return nullptr;
      }
      return rows;
    });
  }
};

}  // namespace
}  // namespace quorvex::core::napi

#define QUORVEX_EXPORT(script_name, native)                                           \
  ::quorvex::core::napi::Export {                                                     \
    script_name, #native, &::quorvex::core::napi::Callback<&::quorvex::core::native>::invoke \
  }

namespace quorvex::core::napi {
namespace {

const Export kTable[] = {
#include "core/napi/exports.inc"
};

}  // namespace
}  // namespace quorvex::core::napi

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using quorvex::core::napi::kTable;
  // A failure leaves the host with a pending exception, and a host with one
  // refuses every further call: each failure is cleared and remembered, and
  // one error naming them all is thrown once every other function is on
  // `exports`.
  std::string failures;
  auto remember = [&](std::string message) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    if (!failures.empty()) failures += "; ";
    failures += message;
  };
  for (const auto& entry : kTable) {
    napi_value function = nullptr;
    if (napi_create_function(env, entry.script_name, NAPI_AUTO_LENGTH, entry.callback, nullptr,
                             &function) != napi_ok) {
      remember(std::string("Failed to register function `") + entry.native_name + "`");
      continue;
    }
    if (napi_set_named_property(env, exports, entry.script_name, function) != napi_ok) {
      remember(std::string("Failed to register export `") + entry.script_name + "`");
    }
  }
  if (!failures.empty()) napi_throw_error(env, nullptr, failures.c_str());
  return exports;
}
