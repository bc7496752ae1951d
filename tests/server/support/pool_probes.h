#pragma once
// The pool as tests look at it, beyond what its callers see: the heavy
// lane's turns and the callers waiting for one, and the callers waiting for
// a connection. Read from the pool's own state (server/store/db_internal.h,
// which only the store's own files include otherwise).

#include <cstddef>
#include <mutex>

#include "common/async_slots.h"
#include "server/store/db_internal.h"

namespace quorvex::server::db {

// The pool's heavy lane: its slots, and the callers waiting for one.
inline AsyncSlots& heavy_lane(Pool& pool) { return *pool.heavy; }

// The callers waiting in acquire for a connection now.
inline std::size_t callers_waiting_for_a_connection(Pool& pool) {
  std::lock_guard lock(pool.mutex);
  return pool.waiting;
}

}  // namespace quorvex::server::db
