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
using CoreResult = Result<T, CoreError>;

}  // namespace quorvex::core
