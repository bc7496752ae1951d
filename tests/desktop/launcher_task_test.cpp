#include "desktop/launcher_task.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "tests/support/stand_in.h"

namespace quorvex::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// If the blocking work occupied the io thread, the timer could never fire, release would never be
// set, and `io.run()` would never return.
TEST(LauncherTaskTest, BlockingWorkLeavesTheRuntimeThreadFree) {
  asio::io_context io;  // one thread: the test's own
  std::atomic<bool> release{false};
  std::optional<Status> result;
  bool timer_fired_while_working = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The lambda returns an Error, and that becomes the awaited Status.
    result = co_await run_on_own_thread([&]() -> Status {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return Error{"server did not come up"};
    });
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    // At 20 ms the work's result must still be missing.
    timer_fired_while_working = !result.has_value();
    // Only this lets the blocked work finish, so both coroutines can end and `io.run()` can
    // return.
    release = true;
  }, asio::detached);
  io.run();

  EXPECT_TRUE(timer_fired_while_working);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "server did not come up");
}

TEST(LauncherTaskTest, TheProgramsStartUpHookRunsTheLauncherOffTheRuntime) {
  // A healthy server that takes its time to answer, and a healthy worker:
  // the launcher adopts both, blocking a good while in its first probe.
  std::uint16_t public_port = quorvex::testing::free_port();
  // The loop below redraws until the two ports differ.
  std::uint16_t worker_port = quorvex::testing::free_port();
  while (worker_port == public_port) worker_port = quorvex::testing::free_port();
  // The 1000 ms health delay keeps the launcher's first probe blocked well past the 20 ms timer.
  auto server = quorvex::testing::start_stand_in(
      public_port, {{"QUORVEX_STAND_IN_HEALTH_DELAY_MS", "1000"}});
  auto worker = quorvex::testing::start_stand_in(worker_port);
  ASSERT_TRUE(quorvex::testing::wait_for_port(public_port));
  ASSERT_TRUE(quorvex::testing::wait_for_port(worker_port));
  LauncherSettings settings;
  settings.public_port = public_port;
  settings.worker_port = worker_port;
  // Raised so that the one-second answer is not treated as a probe timeout.
  settings.timings.probe_timeout = 10s;
  auto launcher = make_launcher(settings, Console{.out = [](std::string_view) {},
                                                  .err = [](std::string_view) {}});
  LauncherHooks hooks = launcher_hooks(launcher);

  asio::io_context io;  // one thread: the test's own
  std::optional<Status> result;
  bool timer_fired_while_starting = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await hooks.ensure_server_running();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    timer_fired_while_starting = !result.has_value();
  }, asio::detached);
  io.run();

  EXPECT_TRUE(timer_fired_while_starting);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  // Start-up threads must end within 10 s once the result is in.
  EXPECT_TRUE(wait_for_startup_threads(*launcher, 10s));
  EXPECT_FALSE(hooks.shutting_down());
  // After `stop_server`, the hooks report that shutdown has begun.
  hooks.stop_server();
  EXPECT_TRUE(hooks.shutting_down());
  kill_and_reap(server);
  kill_and_reap(worker);
}

TEST(LauncherTaskTest, AnExceptionOfTheWorkBecomesItsError) {
  asio::io_context io;
  std::optional<Status> result;
  std::atomic<bool> thread_ended{false};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The second argument runs after the work, whether the work returned or threw.
    result = co_await run_on_own_thread([]() -> Status { throw std::runtime_error("no spawn"); },
                                        [&] { thread_ended = true; });
  }, asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "no spawn");
  // It runs last on the worker's thread, after the result was handed over.
  for (int i = 0; i < 1000 && !thread_ended; ++i) std::this_thread::sleep_for(10ms);
  // Polls for up to 10 s, because the callback may run only after `io.run()` has returned.
  EXPECT_TRUE(thread_ended);
}

}  // namespace
}  // namespace quorvex::desktop
