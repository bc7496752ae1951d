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

#include <cstdint>
#include <exception>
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

template <auto Function>
struct Callback;

template <class R, class... Params, R (*Function)(Params...)>
struct Callback<Function> {
  static napi_value invoke(napi_env env, napi_callback_info info) {
    try {
      constexpr size_t count = sizeof...(Params);
      size_t argc = count;
      napi_value argv[count > 0 ? count : 1] = {};
      if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) {
        throw_error(env, "GenericFailure", "Failed to read the call's arguments");
      }
      // Arguments the caller left out stay undefined.
      napi_value undefined = nullptr;
      napi_get_undefined(env, &undefined);
      for (size_t i = argc; i < count; ++i) argv[i] = undefined;

      auto arguments = read_arguments<Params...>(env, argv, std::index_sequence_for<Params...>{});
      auto result = std::apply(Function, std::move(arguments));
      if constexpr (IsCoreResult<R>::value) {
        if (!result.ok()) throw_error(env, "GenericFailure", result.error().reason);
        return make_result(env, result.value());
      } else {
        return make_result(env, result);
      }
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
