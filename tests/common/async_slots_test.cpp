#include "common/async_slots.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Five holders of two slots on one thread: never more than two hold one at
// once, they get them in the order they asked, and the waiters hold no
// thread (else the holders could never give theirs back).
TEST(AsyncSlotsTest, HoldersNeverExceedTheSlotsAndTakeTurnsInOrder) {
  boost::asio::io_context io;
  AsyncSlots slots(2);
  std::vector<int> order;
  int holding = 0;
  int most = 0;
  auto holder = [&](int id) -> boost::asio::awaitable<void> {
    Slot slot = co_await slots.acquire();
    order.push_back(id);
    most = std::max(most, ++holding);
    boost::asio::steady_timer hold(io, 5ms);
    co_await hold.async_wait(boost::asio::use_awaitable);
    --holding;
  };
  for (int id = 0; id < 5; ++id) boost::asio::co_spawn(io, holder(id), boost::asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

// A waiter whose deadline passes leaves the queue empty-handed; a waiter
// woken from another thread gets the slot given back there; a waiter whose
// loop is destroyed leaves the queue, so the slot is free again after.
TEST(AsyncSlotsTest, DeadlinesReleasesFromOtherThreadsAndAbandonedWaiters) {
  AsyncSlots slots(1);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto take = [&](Clock::time_point deadline) {
    return boost::asio::co_spawn(io, slots.acquire_by(deadline), boost::asio::use_future);
  };

  std::optional<Slot> first = take(Clock::now() + 60s).get();
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(take(Clock::now() + 20ms).get().has_value());
  EXPECT_EQ(slots.waiting(), 0u);

  std::future<std::optional<Slot>> queued = take(Clock::now() + 60s);
  const auto ceiling = Clock::now() + 60s;
  while (slots.waiting() == 0 && Clock::now() < ceiling) std::this_thread::sleep_for(1ms);
  first->release();  // on this thread, not the waiter's
  std::optional<Slot> second = queued.get();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(slots.in_use(), 1u);

  {
    boost::asio::io_context doomed;
    boost::asio::co_spawn(doomed, slots.acquire(), boost::asio::detached);
    doomed.poll();
    EXPECT_EQ(slots.waiting(), 1u);
  }
  EXPECT_EQ(slots.waiting(), 0u);
  second->release();
  EXPECT_EQ(slots.in_use(), 0u);

  guard.reset();
  loop.join();
}

}  // namespace
}  // namespace quorvex
