#pragma once
// How many of a set of slots a caller could take right now, for tests that
// check who holds the server's turns: the slots are taken without waiting
// and given back at once, so a waiter queued meanwhile still gets its turn.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async_slots.h"

namespace quorvex::testing {

inline std::size_t free_slots_now(AsyncSlots& slots) {
  boost::asio::io_context io;
  std::size_t taken = 0;
  auto take_all = [&]() -> boost::asio::awaitable<void> {
    std::vector<Slot> held;
    for (;;) {
      std::optional<Slot> slot = co_await slots.acquire_by(std::chrono::steady_clock::now());
      if (!slot) break;
      held.push_back(std::move(*slot));
    }
    taken = held.size();
  };
  boost::asio::co_spawn(io, take_all(), boost::asio::detached);
  io.run();
  return taken;
}

// How many of `slots` are held now.
inline std::size_t slots_in_use(AsyncSlots& slots) { return slots.count() - free_slots_now(slots); }

}  // namespace quorvex::testing
