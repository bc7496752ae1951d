#include "server/http/answer_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_slots.h"
#include "tests/server/support/temp_dir.h"
#include "tests/support/free_slots.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

namespace asio = boost::asio;

using testing::removed_files_open;

struct SpoolTest : ::testing::Test {
  SpoolTest() {
    thread = std::thread([this] { io.run(); });
  }
  ~SpoolTest() override {
    work.reset();
    thread.join();
  }

  // Pulls `body` on the loop until it ends or fails; every piece.
  std::future<std::vector<BodyPiece>> pull_all(StreamingBody body) {
    auto pulling = [](StreamingBody body) -> asio::awaitable<std::vector<BodyPiece>> {
      std::vector<BodyPiece> pieces;
      for (;;) {
        BodyPiece piece = co_await body.next();
        pieces.push_back(piece);
        if (piece.kind != BodyPiece::Kind::data) break;
      }
      co_return pieces;
    };
    return asio::co_spawn(io, pulling(std::move(body)), asio::use_future);
  }

  testing::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

std::string data_of(const std::vector<BodyPiece>& pieces) {
  std::string data;
  for (const BodyPiece& piece : pieces) data += piece.data;
  return data;
}

// The reader waits for what the producer has not appended yet, sends it in
// pieces no larger than kPieceBytes, marks the last, and then ends.
TEST_F(SpoolTest, SendsWhatIsAppendedAsItComesThenEnds) {
  std::shared_ptr<AnswerSpool> spool = AnswerSpool::create(dir.path()).value();
  EXPECT_EQ(removed_files_open(dir.path()), 1u) << "the file has no name left";
  std::future<std::vector<BodyPiece>> pulled = pull_all(AnswerSpool::body(spool));
  const std::string large(AnswerSpool::kPieceBytes * 2 + 10, 'x');
  ASSERT_TRUE(spool->append("{\"a\":").ok());
  ASSERT_TRUE(spool->append(large).ok());
  ASSERT_TRUE(spool->append("}").ok());
  spool->finish();
  const std::vector<BodyPiece> pieces = pulled.get();
  EXPECT_EQ(data_of(pieces), "{\"a\":" + large + "}");
  for (const BodyPiece& piece : pieces) EXPECT_LE(piece.data.size(), AnswerSpool::kPieceBytes);
  // The last data piece says so, or an end follows it.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_TRUE(pieces.back().kind == BodyPiece::Kind::end || pieces.back().last);
  spool.reset();
  EXPECT_EQ(removed_files_open(dir.path()), 0u);
}

// A body that cannot be made whole sends what was appended, then fails with
// the producer's reason.
TEST_F(SpoolTest, AFailedMakingCutsTheBodyWithItsReason) {
  std::shared_ptr<AnswerSpool> spool = AnswerSpool::create(dir.path()).value();
  std::future<std::vector<BodyPiece>> pulled = pull_all(AnswerSpool::body(spool));
  ASSERT_TRUE(spool->append("[1,").ok());
  spool->fail("reading the rows failed: disk I/O error");
  const std::vector<BodyPiece> pieces = pulled.get();
  EXPECT_EQ(data_of(pieces), "[1,");
  ASSERT_EQ(pieces.back().kind, BodyPiece::Kind::failed);
  EXPECT_EQ(pieces.back().failure, "reading the rows failed: disk I/O error");
}

// What making the body needs (a turn on the heavy lane) is kept until the
// body is made, however little of it the client has taken, and not a
// moment less; a body made already lets go of it at once.
TEST_F(SpoolTest, KeepsWhatItHoldsUntilTheBodyIsMadeNotUntilItIsSent) {
  AsyncSlots lane(1);
  const auto take_turn = [&] { return asio::co_spawn(io, lane.acquire(), asio::use_future).get(); };
  std::shared_ptr<AnswerSpool> spool = AnswerSpool::create(dir.path()).value();
  StreamingBody body = AnswerSpool::body(spool);
  body.hold_until_made(std::make_shared<Slot>(take_turn()));
  ASSERT_TRUE(spool->append(std::string(AnswerSpool::kPieceBytes * 3, 'x')).ok());
  EXPECT_EQ(quorvex::testing::slots_in_use(lane), 1u) << "given back before the body was made";
  spool->finish();
  EXPECT_EQ(quorvex::testing::slots_in_use(lane), 0u) << "kept after the body was made, while nothing was sent";
  EXPECT_FALSE(spool->abandoned());

  std::shared_ptr<AnswerSpool> made = AnswerSpool::create(dir.path()).value();
  StreamingBody made_body = AnswerSpool::body(made);
  made->finish();
  made_body.hold_until_made(std::make_shared<Slot>(take_turn()));
  EXPECT_EQ(quorvex::testing::slots_in_use(lane), 0u);
  // The listener letting go of the body tells the producer.
  body = StreamingBody{};
  EXPECT_TRUE(spool->abandoned());
}

}  // namespace
}  // namespace quorvex::server
