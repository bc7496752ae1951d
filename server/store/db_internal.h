#pragma once
// What only the store's own files and their tests use: the routes take
// turns on the heavy lane through heavy_turn (server/store/db.h) and never
// look at the lane itself.

#include "common/async_slots.h"
#include "server/store/db.h"

namespace quorvex::server::db {

// The pool's heavy lane: its slots, and the callers waiting for one.
AsyncSlots& heavy_lane(Pool& pool);

}  // namespace quorvex::server::db
