/*
 * Implements trimmed_upper: it trims Unicode white space from both ends, then upper-cases the
 * rest.
 */
#include "server/routes/catalog.h"

#include <utility>

#include "common/unicode.h"

namespace quorvex::server::routes {

std::string trimmed_upper(std::string_view text) { return to_upper(trim_white_space(text)); }

}  // namespace quorvex::server::routes
