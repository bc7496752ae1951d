#include "common/async_slots.h"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "tests/support/free_slots.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using quorvex::testing::free_slots_now;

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
  EXPECT_EQ(slots.waiting(), 0u);
  EXPECT_EQ(free_slots_now(slots), 2u);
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
  EXPECT_EQ(free_slots_now(slots), 0u);

  {
    boost::asio::io_context doomed;
    boost::asio::co_spawn(doomed, slots.acquire(), boost::asio::detached);
    doomed.poll();
    EXPECT_EQ(slots.waiting(), 1u);
  }
  EXPECT_EQ(slots.waiting(), 0u);
  second->release();
  EXPECT_EQ(free_slots_now(slots), 1u);

  guard.reset();
  loop.join();
}

// A waiter that goes away never keeps a slot: while it waits it leaves the
// queue, and a slot granted to it that it never took (the wake-up had not
// reached it yet) goes on. It goes with its loop destroyed, or by a
// cancellation of its coroutine (its client left), which ends the wait with
// operation_aborted unless the grant came first.
TEST(AsyncSlotsTest, AWaiterThatGoesAwayKeepsNoSlot) {
  enum class Goes { loop_destroyed, cancelled };
  struct Case {
    const char* name;
    Goes goes;
    bool granted_first;  // the slot was given to it before it went
  };
  const Case cases[] = {
      {"loop destroyed while waiting", Goes::loop_destroyed, false},
      {"loop destroyed after the grant", Goes::loop_destroyed, true},
      {"cancelled while waiting", Goes::cancelled, false},
      {"cancelled after the grant", Goes::cancelled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncSlots slots(1);
    boost::asio::io_context holder_loop;
    std::future<Slot> taking = boost::asio::co_spawn(holder_loop, slots.acquire(), boost::asio::use_future);
    holder_loop.run();
    std::optional<Slot> first = taking.get();
    std::optional<std::exception_ptr> ended;  // how the waiter's call ended, once it has
    {
      auto loop = std::make_unique<boost::asio::io_context>();
      boost::asio::cancellation_signal cancel;
      // The waiter holds a slot it gets for one more wait, as a handler holds
      // its turn across its work.
      auto waiter = [&]() -> boost::asio::awaitable<void> {
        Slot slot = co_await slots.acquire();
        boost::asio::steady_timer work(*loop, 60s);
        co_await work.async_wait(boost::asio::use_awaitable);
      };
      boost::asio::co_spawn(*loop, waiter(),
                            boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure) {
                              ended = failure;
                            }));
      loop->poll();
      ASSERT_EQ(slots.waiting(), 1u);
      if (c.granted_first) {
        first->release();  // the wake-up is on its way to the waiter's loop
        EXPECT_EQ(slots.waiting(), 0u);
      }
      if (c.goes == Goes::loop_destroyed) {
        loop.reset();
      } else {
        cancel.emit(boost::asio::cancellation_type::terminal);
        loop->run();
        ASSERT_TRUE(ended.has_value());
        ASSERT_TRUE(*ended);
        try {
          std::rethrow_exception(*ended);
        } catch (const boost::system::system_error& error) {
          EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
        }
      }
    }
    EXPECT_EQ(slots.waiting(), 0u);
    first->release();
    EXPECT_EQ(free_slots_now(slots), 1u);
  }
}

}  // namespace
}  // namespace quorvex
