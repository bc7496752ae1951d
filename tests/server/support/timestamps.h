#pragma once
// The shape of the timestamps the server writes: RFC 3339 in UTC with an
// optional fraction of milliseconds, microseconds or nanoseconds.

#include <re2/re2.h>

namespace quorvex::testing {

inline const RE2 kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

}  // namespace quorvex::testing
