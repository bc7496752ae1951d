#include "common/joined_runs.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/wakeup.h"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kForever = Clock::time_point::max();

// Runs handlers of `io` on this thread until `done()` (failing the test
// after a generous ceiling instead of hanging).
void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto ceiling = Clock::now() + 60s;
  while (!done()) {
    ASSERT_LT(Clock::now(), ceiling) << "the awaited event never came";
    if (io.stopped()) io.restart();  // it stops whenever it runs out of work
    io.run_one_for(10ms);
  }
}

// Runs numbered from 1: the first waits until released, run `failing`
// throws.
struct FirstRunHeld {
  std::atomic<int> started{0};
  std::shared_ptr<Wakeup> release = std::make_shared<Wakeup>();
  auto work(int failing = 0) {
    return [this, failing]() -> boost::asio::awaitable<int> {
      const int run = ++started;
      if (run == 1) co_await Wakeup::wait(release, kForever);
      if (run == failing) throw std::runtime_error("run failed");
      co_return run;
    };
  }
};

bool ready(const std::future<int>& future) { return future.wait_for(0s) == std::future_status::ready; }

// Every caller and run shares one thread here: a waiting caller that held
// the thread would keep the first run from ever ending. Callers arriving
// during a run share the next one, which starts after they all arrived; a
// run that throws throws to its own callers only.
TEST(JoinedRunsTest, CallersArrivingDuringARunShareTheNextRunWithoutHoldingTheThread) {
  boost::asio::io_context io;
  JoinedRuns<int, int> runs;
  FirstRunHeld held;
  std::atomic<int>& started = held.started;
  auto work = held.work(3);
  auto call = [&] { return boost::asio::co_spawn(io, runs.run(7, work), boost::asio::use_future); };

  std::future<int> first = call();
  run_until(io, [&] { return started.load() == 1; });
  std::vector<std::future<int>> joined;
  for (int i = 0; i < 3; ++i) joined.push_back(call());
  run_until(io, [&] { return runs.callers(7) == 4; });
  io.poll();
  EXPECT_EQ(started.load(), 1);
  held.release->signal();

  run_until(io, [&] { return ready(first) && runs.callers(7) == 0; });
  EXPECT_EQ(first.get(), 1);
  for (std::future<int>& caller : joined) EXPECT_EQ(caller.get(), 2);
  EXPECT_EQ(started.load(), 2);

  std::future<int> failing = call();
  run_until(io, [&] { return ready(failing); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  std::future<int> after = call();
  run_until(io, [&] { return ready(after); });
  EXPECT_EQ(after.get(), 4);
  EXPECT_EQ(runs.callers(7), 0u);
}

// Callers on several event loops (as the server's connections are) asking
// while a run goes all share the next run.
TEST(JoinedRunsTest, CallersOnSeveralLoopsShareOneRun) {
  JoinedRuns<int, int> runs;
  FirstRunHeld held;
  std::atomic<int>& started = held.started;
  auto work = held.work();
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<std::thread> threads;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (int i = 0; i < 4; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    guards.push_back(boost::asio::make_work_guard(*loops.back()));
    threads.emplace_back([loop = loops.back().get()] { loop->run(); });
  }
  std::future<int> first = boost::asio::co_spawn(*loops[0], runs.run(7, work), boost::asio::use_future);
  while (started.load() == 0) std::this_thread::yield();
  std::vector<std::future<int>> joined;
  for (int i = 0; i < 12; ++i) {
    joined.push_back(boost::asio::co_spawn(*loops[i % 4], runs.run(7, work), boost::asio::use_future));
  }
  const auto ceiling = Clock::now() + 60s;
  while (runs.callers(7) < 13 && Clock::now() < ceiling) std::this_thread::sleep_for(1ms);
  held.release->signal();

  EXPECT_EQ(first.get(), 1);
  for (std::future<int>& caller : joined) EXPECT_EQ(caller.get(), 2);
  EXPECT_EQ(started.load(), 2);
  guards.clear();
  for (std::thread& thread : threads) thread.join();
}

// Callers asking within the gathering time of a run that has not started
// share that run, the first caller included; another key neither waits for
// a key's run nor gets its value.
TEST(JoinedRunsTest, CallersWithinTheGatheringTimeShareTheRunAndKeysRunApart) {
  boost::asio::io_context io;
  JoinedRuns<int, int> runs(2s);
  std::atomic<int> started{0};
  auto work = [&]() -> boost::asio::awaitable<int> { co_return ++started; };
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 4; ++i) callers.push_back(boost::asio::co_spawn(io, runs.run(7, work), boost::asio::use_future));
  auto other = [&]() -> boost::asio::awaitable<int> { co_return -1; };
  std::future<int> apart = boost::asio::co_spawn(io, runs.run(8, other), boost::asio::use_future);

  io.run();
  for (std::future<int>& caller : callers) EXPECT_EQ(caller.get(), 1);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(apart.get(), -1);
}

}  // namespace
}  // namespace quorvex
