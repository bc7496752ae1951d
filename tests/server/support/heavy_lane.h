#pragma once
// The pool's heavy lane as tests look at it. The routes take their turns
// through heavy_turn (server/store/db.h) and never look at the lane itself;
// tests count the callers waiting for a turn and the turns held.

#include "common/async_slots.h"
#include "server/store/db.h"

namespace quorvex::server::db {

// The pool's heavy lane: its slots, and the callers waiting for one.
// Defined beside the pool (server/store/db.cpp), for tests only.
AsyncSlots& heavy_lane(Pool& pool);

}  // namespace quorvex::server::db
