#pragma once
// The one shape of a fallible operation in this system: a value, or an error
// sentence saying what went wrong. Nothing throws across a module boundary;
// callers test ok() and read value() or error().

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quorvex {

// One English sentence describing a failure, exactly as the system reports it.
struct Error {
  std::string message;
};

// E is the error type: Error everywhere, except where a caller needs more
// than the sentence (the JSON reader's error carries kind, position, path).
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok().
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Requires !ok().
  const E& error() const { assert(!ok()); return std::get<1>(state_); }
  E&& take_error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  // The value, or `fallback` when the operation failed.
  T value_or(T fallback) const& { return ok() ? std::get<0>(state_) : std::move(fallback); }

 private:
  std::variant<T, E> state_;
};

// Success carrying no value.
struct Ok {};
using Status = Result<Ok>;

inline Status ok_status() { return Ok{}; }

}  // namespace quorvex
