#include "desktop/launcher_task.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace quorvex::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(LauncherTaskTest, BlockingWorkLeavesTheRuntimeThreadFree) {
  asio::io_context io;  // one thread: the test's own
  std::atomic<bool> release{false};
  std::optional<Status> result;
  bool timer_fired_while_working = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await run_on_own_thread([&]() -> Status {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return Error{"server did not come up"};
    });
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    timer_fired_while_working = !result.has_value();
    release = true;
  }, asio::detached);
  io.run();

  EXPECT_TRUE(timer_fired_while_working);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message, "server did not come up");
}

}  // namespace
}  // namespace quorvex::desktop
