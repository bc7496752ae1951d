#include "common/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs one coroutine on a fresh one-thread context to its end.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

TEST(RunBlockingUnlessLate, ReturnsTheValueOrRethrowsWhenAThreadIsFree) {
  BlockingPool pool(1);
  boost::asio::io_context io;
  auto deadline = Clock::now() + 10s;
  EXPECT_EQ(run_on(io, run_blocking_unless_late(pool, deadline, [] { return 7; })), std::optional<int>(7));
  auto fails = []() -> int { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(run_on(io, run_blocking_unless_late(pool, deadline, fails)), std::runtime_error);
}

// Work that has begun is awaited past the deadline; work still queued at the
// deadline is dropped and never runs, even after the caller and its context
// are gone and the busy thread finally reaches it.
TEST(RunBlockingUnlessLate, StartedWorkOutlastsTheDeadlineAndQueuedWorkIsDropped) {
  BlockingPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> late_ran{false};
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  {
    boost::asio::io_context io;
    auto busy = [&started, released] {
      started.set_value();
      released.wait();
      return 1;
    };
    auto first = boost::asio::co_spawn(io, run_blocking_unless_late(pool, Clock::now() + 50ms, std::move(busy)),
                                       boost::asio::use_future);
    auto late = [&late_ran] {
      late_ran = true;
      return 2;
    };
    auto second = boost::asio::co_spawn(io, run_blocking_unless_late(pool, Clock::now() + 50ms, std::move(late)),
                                        boost::asio::use_future);
    auto busy_started = started.get_future();
    while (busy_started.wait_for(0ms) != std::future_status::ready) io.run_one_for(10ms);
    // The second caller gives up at its deadline while the thread is busy.
    while (second.wait_for(0ms) != std::future_status::ready) io.run_one_for(10ms);
    EXPECT_EQ(second.get(), std::nullopt);
    release.set_value();
    io.run();
    EXPECT_EQ(first.get(), std::optional<int>(1));

    // A third caller abandons its work and its context is destroyed while
    // the work still waits in the pool's queue behind a busy thread.
    std::promise<void> holding;
    boost::asio::post(pool.executor(), [&holding, held] {
      holding.set_value();
      held.wait();
    });
    holding.get_future().wait();
    io.restart();
    EXPECT_EQ(run_on(io, run_blocking_unless_late(pool, Clock::now() + 20ms, [&late_ran] {
                       late_ran = true;
                       return 3;
                     })),
              std::nullopt);
  }
  // The context is gone; the pool now reaches the abandoned work and must
  // drop it without touching that context.
  hold.set_value();
  std::promise<void> drained;
  boost::asio::post(pool.executor(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_FALSE(late_ran);
}

}  // namespace
}  // namespace quorvex
