#pragma once
// The doubles past the ordinary ones that the core's tests feed to its
// arithmetic, shared so that test files compiled in one batch agree on them.

#include <limits>

namespace quorvex::core {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace quorvex::core
