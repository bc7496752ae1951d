// The heavy reads that step out for the log's upkeep, as the log's keeper
// sees them.

#include "server/store/reader_holds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_slots.h"
#include "server/store/db.h"
#include "server/store/reader_holds_internal.h"
#include "tests/server/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace quorvex::server::db {
namespace {

using namespace std::chrono_literals;

// A list holds its heavy turn from before it registers as a read that can
// step out; one that comes while the keeper asks the readers to step out
// waits to begin, its turn held. Meanwhile the keeper counts it as a read
// that can step out (never as heavy work that cannot, for which it would
// take the whole heavy lane) and outside any read transaction (its
// connection not in the log's way).
TEST(ReaderHoldsTest, AReadWaitingToBeginCountsAsOneThatCanStepOut) {
  testing::TempDir dir;
  Result<std::shared_ptr<Pool>> made = init_pool(dir.path() / "history.sqlite", {.max_connections = 2, .heavy_slots = 2});
  ASSERT_TRUE(made) << made.error().message;
  const std::shared_ptr<Pool> pool = std::move(made).value();
  boost::asio::io_context io;
  std::future<Slot> asked_turn = boost::asio::co_spawn(io, heavy_turn(pool), boost::asio::use_future);
  io.run();
  Slot turn = asked_turn.get();
  EXPECT_EQ(heavy_work_that_cannot_pause(*pool), 1u);

  std::optional<StepOutRequest> request(std::in_place, pool);
  std::future<PausableRead> entering = std::async(std::launch::async, [pool] { return PausableRead::enter(pool); });
  const bool counted = quorvex::testing::wait_until(
      [&] { return heavy_work_that_cannot_pause(*pool) == 0 || entering.wait_for(0ms) == std::future_status::ready; });
  ASSERT_TRUE(counted);
  EXPECT_EQ(entering.wait_for(0ms), std::future_status::timeout)
      << "the read was counted as heavy work that cannot step out while it waited to begin";
  EXPECT_EQ(request->wait_for_readers(std::chrono::steady_clock::now()), 0u);

  request.reset();
  PausableRead read = entering.get();
  EXPECT_EQ(heavy_work_that_cannot_pause(*pool), 0u);
  read.leave();
  EXPECT_EQ(heavy_work_that_cannot_pause(*pool), 1u);
}

}  // namespace
}  // namespace quorvex::server::db
