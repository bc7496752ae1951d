#pragma once
// Text shown in log lines in its debug form: paths are written quoted and
// escaped the way the rest of the system shows text (common/debug_text.h).

#include "common/debug_text.h"

namespace quorvex::server {

using quorvex::debug_quoted;

}  // namespace quorvex::server
