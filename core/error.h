#pragma once
// The analytics core's failure value: a status word and a reason. The Node-API
// frame turns it into a thrown script error (code = status, message = reason);
// everywhere else it is shown as "status, reason", or the status alone when
// the reason is empty.

#include <string>
#include <utility>

#include "common/result.h"

namespace quorvex::core {

struct CoreError {
  std::string status = "GenericFailure";
  std::string reason;
};

// "GenericFailure, The file contains an unclosed quoted field."
std::string display(const CoreError& error);

inline CoreError generic_failure(std::string reason) {
  return CoreError{"GenericFailure", std::move(reason)};
}

// A core computation's answer: the value or the failure.
template <class T>
class [[nodiscard]] CoreResult {
 public:
  CoreResult(T value) : ok_(true), value_(std::move(value)) {}
  CoreResult(CoreError error) : ok_(false), error_(std::move(error)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  const CoreError& error() const { return error_; }

 private:
  bool ok_;
  T value_{};
  CoreError error_;
};

}  // namespace quorvex::core
