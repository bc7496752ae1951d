#include "common/joined_runs.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex {
namespace {

// Waits until `count` callers of `key` are inside run().
void wait_for_callers(JoinedRuns<int, int>& runs, int key, std::size_t count) {
  while (runs.callers(key) < count) std::this_thread::yield();
}

// Callers that arrive while a run goes get the next run, which starts after
// they all arrived; a run that throws throws to each of its callers only.
TEST(JoinedRunsTest, CallersArrivingDuringARunShareTheNextRun) {
  JoinedRuns<int, int> runs;
  std::atomic<int> started{0};
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  auto work = [&] {
    const int run = ++started;
    if (run == 1) first_released.wait();
    if (run == 3) throw std::runtime_error("third run failed");
    return run;
  };

  std::future<int> first = std::async(std::launch::async, [&] { return runs.run(7, work); });
  while (started.load() == 0) std::this_thread::yield();
  std::vector<std::future<int>> joined;
  for (int i = 0; i < 3; ++i) {
    joined.push_back(std::async(std::launch::async, [&] { return runs.run(7, work); }));
  }
  wait_for_callers(runs, 7, 4);
  release_first.set_value();

  EXPECT_EQ(first.get(), 1);
  for (std::future<int>& caller : joined) EXPECT_EQ(caller.get(), 2);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(runs.callers(7), 0u);

  EXPECT_THROW(runs.run(7, work), std::runtime_error);
  EXPECT_EQ(runs.run(7, work), 4);
}

// Callers asking within the gathering time of a run that has not started
// share that run, the first caller included.
TEST(JoinedRunsTest, CallersAskingWhileTheRunGathersShareIt) {
  JoinedRuns<int, int> runs(std::chrono::seconds(2));
  std::atomic<int> started{0};
  auto work = [&] { return ++started; };
  std::vector<std::future<int>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return runs.run(7, work); }));
  }
  for (std::future<int>& caller : callers) EXPECT_EQ(caller.get(), 1);
  EXPECT_EQ(started.load(), 1);
}

TEST(JoinedRunsTest, KeysRunApart) {
  JoinedRuns<int, int> runs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<int> blocked = std::async(std::launch::async, [&] {
    return runs.run(1, [&] {
      released.wait();
      return 1;
    });
  });
  wait_for_callers(runs, 1, 1);
  // Another key neither waits for the blocked run nor gets its value.
  EXPECT_EQ(runs.run(2, [] { return 2; }), 2);
  release.set_value();
  EXPECT_EQ(blocked.get(), 1);
}

}  // namespace
}  // namespace quorvex
