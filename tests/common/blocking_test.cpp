#include "common/blocking.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include "tests/support/waiting.h"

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

// A caller on a loop thread of its own, cancelled by the test, over a pool of
// one thread.
class BlockingCancellation : public ::testing::Test {
 protected:
  ~BlockingCancellation() override {
    guard.reset();
    loop.join();
  }

  // Starts `caller` on the loop, cancellable by cancel_caller.
  std::future<void> call(boost::asio::awaitable<void> caller) {
    return boost::asio::co_spawn(io, std::move(caller),
                                 boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  }
  // Emits the cancellation on the caller's loop, and returns once the caller
  // has been resumed by it (two rounds of that loop).
  void cancel_caller() {
    std::promise<void> seen;
    boost::asio::post(io, [&] {
      cancel.emit(boost::asio::cancellation_type::terminal);
      boost::asio::post(io, [&] { seen.set_value(); });
    });
    seen.get_future().wait();
  }
  // Whether the caller ended, within the event ceiling, as cancelled.
  static bool ended_cancelled(std::future<void>& caller) {
    if (caller.wait_for(quorvex::testing::kEventCeiling) != std::future_status::ready) {
      ADD_FAILURE() << "the caller did not end";
      return false;
    }
    try {
      caller.get();
    } catch (const boost::system::system_error& error) {
      return error.code() == boost::asio::error::operation_aborted;
    }
    return false;
  }
  // Cancels the caller while `release` holds up its work: the caller awaits
  // the work through the cancellation and, once the work is released, ends
  // as cancelled.
  void cancel_then_release(std::future<void>& called, std::promise<void>& release) {
    cancel_caller();
    EXPECT_EQ(called.wait_for(0ms), std::future_status::timeout) << "the caller left its work";
    release.set_value();
    EXPECT_TRUE(ended_cancelled(called));
  }
  // Keeps the pool's thread busy until `released`.
  void hold_the_pool(std::shared_future<void> released) {
    std::promise<void> busy;
    boost::asio::post(pool.executor(), [&busy, released] {
      busy.set_value();
      released.wait();
    });
    busy.get_future().wait();
  }
  void drain_pool() {
    std::promise<void> drained;
    boost::asio::post(pool.executor(), [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }

  BlockingPool pool{1};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  boost::asio::cancellation_signal cancel;
  std::thread loop{[this] { io.run(); }};
};

// A caller cancelled (its client left) while its work waits in the pool's
// queue drops the work, which never runs; one cancelled while its work runs
// awaits that work to its end and then begins nothing more.
TEST_F(BlockingCancellation, RunBlockingUnlessLateDropsQueuedWorkAndAwaitsBegunWork) {
  const auto deadline = Clock::now() + 60s;
  {
    SCOPED_TRACE("queued");
    std::promise<void> release;
    hold_the_pool(release.get_future().share());
    std::atomic<bool> ran{false};
    std::promise<void> queued;
    auto caller = [&]() -> boost::asio::awaitable<void> {
      auto work = [&ran] {
        ran = true;
        return 1;
      };
      auto running = run_blocking_unless_late(pool, deadline, std::move(work));
      boost::asio::post(io, [&queued] { queued.set_value(); });
      co_await std::move(running);
    };
    std::future<void> called = call(caller());
    queued.get_future().wait();
    cancel_caller();
    EXPECT_TRUE(ended_cancelled(called));
    release.set_value();
    drain_pool();
    EXPECT_FALSE(ran);
  }
  {
    SCOPED_TRACE("begun");
    std::promise<void> release;
    std::promise<void> started;
    std::atomic<bool> first_done{false};
    std::atomic<bool> second_ran{false};
    auto caller = [&]() -> boost::asio::awaitable<void> {
      auto first = [&, released = release.get_future().share()] {
        started.set_value();
        released.wait();
        first_done = true;
        return 1;
      };
      auto running = run_blocking_unless_late(pool, deadline, std::move(first));
      co_await std::move(running);
      auto second = [&second_ran] {
        second_ran = true;
        return 2;
      };
      auto next = run_blocking_unless_late(pool, deadline, std::move(second));
      co_await std::move(next);
    };
    std::future<void> called = call(caller());
    started.get_future().wait();
    cancel_then_release(called, release);
    EXPECT_TRUE(first_done);
    drain_pool();
    EXPECT_FALSE(second_ran);
  }
}

// run_blocking never drops its work: a caller cancelled while the work waits
// in the pool's queue still has it run, awaits it to its end, and meets the
// cancellation at its next wait.
TEST_F(BlockingCancellation, RunBlockingRunsQueuedWorkAndAwaitsItToItsEnd) {
  std::promise<void> release;
  hold_the_pool(release.get_future().share());
  std::atomic<bool> ran{false};
  std::atomic<bool> resumed{false};
  std::promise<void> queued;
  auto caller = [&]() -> boost::asio::awaitable<void> {
    auto work = [&ran] { ran = true; };
    auto running = run_blocking(pool, std::move(work));
    boost::asio::post(io, [&queued] { queued.set_value(); });
    co_await std::move(running);
    resumed = true;
    co_await boost::asio::post(io, boost::asio::use_awaitable);
  };
  std::future<void> called = call(caller());
  queued.get_future().wait();
  cancel_then_release(called, release);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(resumed);
}

// Sets `gone` when the coroutine frame that holds it is destroyed.
struct MarksItsFrameGone {
  std::atomic<bool>& gone;
  ~MarksItsFrameGone() { gone = true; }
};

// Awaits work that signals `started` and then waits for `released`.
boost::asio::awaitable<void> await_gated_work(BlockingPool& pool, bool unless_late, std::promise<void>& started,
                                              std::shared_future<void> released, std::atomic<bool>& finished,
                                              std::atomic<bool>& frame_gone) {
  MarksItsFrameGone mark{frame_gone};
  auto work = [&started, &finished, released] {
    started.set_value();
    released.wait();
    finished = true;
    return 1;
  };
  if (unless_late) {
    auto running = run_blocking_unless_late(pool, Clock::now() + 60s, std::move(work));
    co_await std::move(running);
  } else {
    auto running = run_blocking(pool, std::move(work));
    co_await std::move(running);
  }
  ADD_FAILURE() << "the caller was resumed";
}

// A pool may outlive the contexts of its callers (one never destroyed serves
// every server made in a process). A context destroyed while its caller's
// work runs takes the caller's suspended frame with it; the work runs on to
// its end without touching that context, and the pool serves later callers.
TEST(RunBlocking, ACallersContextMayBeDestroyedWhileItsWorkRuns) {
  struct Case {
    const char* name;
    bool on_strand;
    bool unless_late;
  };
  const Case cases[] = {
      {"run_blocking on the context", false, false},
      {"run_blocking on a strand", true, false},
      {"run_blocking_unless_late on a strand", true, true},
  };
  BlockingPool pool(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    std::atomic<bool> frame_gone{false};
    {
      boost::asio::io_context io;
      auto caller = await_gated_work(pool, c.unless_late, started, release.get_future().share(), finished, frame_gone);
      if (c.on_strand) {
        boost::asio::co_spawn(boost::asio::make_strand(io), std::move(caller), boost::asio::detached);
      } else {
        boost::asio::co_spawn(io, std::move(caller), boost::asio::detached);
      }
      auto begun = started.get_future();
      ASSERT_TRUE(quorvex::testing::wait_until([&] {
        io.poll();
        return begun.wait_for(0ms) == std::future_status::ready;
      })) << "the work never began";
    }
    EXPECT_TRUE(frame_gone) << "the caller's frame outlived its context";
    EXPECT_FALSE(finished);
    release.set_value();
    boost::asio::io_context later;
    auto five = [] { return 5; };
    auto next = boost::asio::co_spawn(later, run_blocking(pool, std::move(five)), boost::asio::use_future);
    later.run_for(quorvex::testing::kEventCeiling);
    ASSERT_EQ(next.wait_for(0ms), std::future_status::ready) << "the pool no longer serves";
    EXPECT_EQ(next.get(), 5);
    EXPECT_TRUE(finished);
  }
}

// Where a context's destruction shuts its services down (the last added
// first) and the pool's mark that the context is closing (added at its
// first blocking call) has gone before the timer its caller's frame waits
// on (added earlier): the frame is still there, waiting. Here the caller's
// work ends, and whatever the pool handed the context on ending it is run.
class EndsTheWorkAsItsContextCloses : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  EndsTheWorkAsItsContextCloses(boost::asio::execution_context& context, boost::asio::io_context& io,
                                BlockingPool& pool, std::promise<void>& release, std::size_t& handed_over)
      : boost::asio::execution_context::service(context),
        io_(io),
        pool_(pool),
        release_(release),
        handed_over_(handed_over) {}

 private:
  void shutdown() override {
    release_.set_value();
    std::promise<void> drained;
    boost::asio::post(pool_.executor(), [&drained] { drained.set_value(); });
    drained.get_future().wait();
    handed_over_ = io_.poll_one();
  }

  boost::asio::io_context& io_;
  BlockingPool& pool_;
  std::promise<void>& release_;
  std::size_t& handed_over_;
};

// Work that ends while its caller's context is being destroyed, its
// caller's frame still suspended in it, hands that context nothing: the
// caller is not woken, and its frame goes with the context.
TEST(RunBlocking, WorkEndingAsItsCallersContextIsDestroyedHandsItNothing) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  std::atomic<bool> frame_gone{false};
  std::size_t handed_over = 0;
  {
    boost::asio::io_context io;
    { boost::asio::steady_timer earlier(io); }
    boost::asio::make_service<EndsTheWorkAsItsContextCloses>(io, io, pool, release, handed_over);
    boost::asio::co_spawn(io, await_gated_work(pool, false, started, release.get_future().share(), finished, frame_gone),
                          boost::asio::detached);
    auto begun = started.get_future();
    ASSERT_TRUE(quorvex::testing::wait_until([&] {
      io.poll();
      return begun.wait_for(0ms) == std::future_status::ready;
    })) << "the work never began";
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(frame_gone) << "the caller's frame outlived its context";
  EXPECT_EQ(handed_over, 0u) << "the pool woke a caller whose context was being destroyed";
}

}  // namespace
}  // namespace quorvex
