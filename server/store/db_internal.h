#pragma once
// What only the store's own files use: the routes take turns on the heavy
// lane through heavy_turn (server/store/db.h) and never look at the lane
// itself.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/async_slots.h"
#include "server/store/db.h"

namespace quorvex::server::db {

// The database's path as the pool was given it.
const std::filesystem::path& database_path(const Pool& pool);

// ---- Holding the pool's readers for the log's upkeep ----
//
// The write-ahead log can be started over only at a moment when no read
// transaction uses it, and readers that overlap back to back never leave
// one. The server's own readers are the pool's connections, so the log's
// keeper (server/store/wal_keeper.h) makes that moment itself: it holds new
// heavy work back while the heavy work under way (whose reads take seconds)
// ends, then holds every new connection back for a moment while the light
// work under way (milliseconds) ends.

// Every turn of `pool`'s heavy lane, asked for in line behind the heavy work
// that asked before, waiting until `until` at most; nothing when not all
// came by then (those that came go back at once). While they are held no
// heavy work runs, and what asks for a turn waits for it as usual. Runs the
// waits on the calling thread, which it blocks.
std::optional<std::vector<Slot>> take_heavy_lane(Pool& pool, std::chrono::steady_clock::time_point until);

// While it lives, and until `until` at most, the pool hands out no
// connection: acquire waits (within its own deadline) and goes on once the
// hold ends.
class ConnectionHold {
 public:
  ConnectionHold(std::shared_ptr<Pool> pool, std::chrono::steady_clock::time_point until);
  ~ConnectionHold();
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

  // Waits until a connection handed out comes back, or until `until`; the
  // number still handed out.
  std::size_t wait_for_a_return(std::chrono::steady_clock::time_point until);

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvex::server::db
