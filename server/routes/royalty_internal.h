#pragma once
// What only the royalty module and its tests use.

#include <cstddef>

#include "server/store/db.h"

namespace quorvex::server::routes {

// The royalty-groups requests on `pool` now waiting for or sharing a run.
std::size_t royalty_groups_callers(const db::Pool& pool);

}  // namespace quorvex::server::routes
