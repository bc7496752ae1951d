#pragma once
// Holding the pool's readers for the log's upkeep: the keeper's side of
// server/store/reader_holds.h, for the store's own files.
//
// The write-ahead log can be started over only at a moment when no read
// transaction uses it, and readers that overlap back to back never leave
// one. The server's own readers are the pool's connections, so the log's
// keeper (server/store/wal_keeper.h) makes that moment itself: it asks the
// heavy reads that can to step out of their read transactions
// (StepOutRequest; PausableRead in server/store/reader_holds.h), or else holds new
// heavy work back while the heavy work under way (whose reads take
// seconds) ends, then holds every new connection back for a moment while
// the light work under way (milliseconds) ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/async_slots.h"

namespace quorvex::server::db {

struct Pool;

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
  // number still handed out, not counting those of pausable reads that are
  // out of their read transactions (PausableRead).
  std::size_t wait_for_a_return(std::chrono::steady_clock::time_point until);

 private:
  std::shared_ptr<Pool> pool_;
};

// While it lives, and until end(), the pool's pausable reads (PausableRead,
// server/store/reader_holds.h) are asked to step out of their read transactions.
class StepOutRequest {
 public:
  explicit StepOutRequest(std::shared_ptr<Pool> pool);
  ~StepOutRequest() { end(); }
  StepOutRequest(const StepOutRequest&) = delete;
  StepOutRequest& operator=(const StepOutRequest&) = delete;

  // Waits until no pausable read is inside a read transaction, or until
  // `until`; the number still inside.
  std::size_t wait_for_readers(std::chrono::steady_clock::time_point until);

  // Ends the request at once: the reads waiting for it go on.
  void end();

 private:
  std::shared_ptr<Pool> pool_;
  bool ended_ = false;
};

// How many turns of `pool`'s heavy lane are held now by work that is not a
// registered pausable read: heavy work that does not step out for the
// log's upkeep.
std::size_t heavy_work_that_cannot_pause(const Pool& pool);

}  // namespace quorvex::server::db
