#include "server/http/answer_spool.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_slots.h"
#include "tests/server/support/failing_write.h"
#include "tests/server/support/small_disk.h"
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

  // The body's next piece, pulled on the loop.
  std::future<BodyPiece> pull_one(std::shared_ptr<StreamingBody> body) {
    auto pulling = [](std::shared_ptr<StreamingBody> body) -> asio::awaitable<BodyPiece> {
      co_return co_await body->next();
    };
    return asio::co_spawn(io, pulling(std::move(body)), asio::use_future);
  }

  testing::TempDir dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// Appends `bytes` to `spool` on a thread of its own, which the test leaves
// to itself: an append that never returns must not hang the test too. The
// thread's id goes to `thread` just before the append.
std::future<Status> append_on_a_thread(std::shared_ptr<AnswerSpool> spool, std::size_t bytes, char fill,
                                       std::shared_ptr<std::atomic<pid_t>> thread = {}) {
  auto result = std::make_shared<std::promise<Status>>();
  std::future<Status> appended = result->get_future();
  std::thread([spool = std::move(spool), bytes, fill, thread = std::move(thread), result] {
    const std::string data(bytes, fill);
    if (thread) *thread = ::gettid();
    result->set_value(spool->append(data));
  }).detach();
  return appended;
}

// Whether the thread `thread` of this process is blocked in a futex now
// (waiting for a lock: its other waits here are sleeps and file calls).
bool waits_for_a_lock(pid_t thread) {
  std::ifstream call("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_futex;
}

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

// A reader that waits for bytes is woken by each append, not only by the
// end: the client gets the first piece while the rest is still being made.
TEST_F(SpoolTest, AWaitingReaderGetsEachAppendBeforeTheBodyIsMade) {
  std::shared_ptr<AnswerSpool> spool = AnswerSpool::create(dir.path()).value();
  auto body = std::make_shared<StreamingBody>(AnswerSpool::body(spool));
  for (const std::string piece : {"[1", ",2"}) {
    // The loop runs the reader first (it finds nothing and waits), then the append.
    std::future<BodyPiece> pulled = pull_one(body);
    asio::post(io, [&spool, piece] { EXPECT_TRUE(spool->append(piece).ok()); });
    const bool arrived = pulled.wait_for(quorvex::testing::kEventCeiling) == std::future_status::ready;
    if (!arrived) spool->finish();  // lets the waiting reader go
    ASSERT_TRUE(arrived) << "the piece came only with the end";
    EXPECT_EQ(pulled.get().data, piece);
  }
  spool->finish();
  EXPECT_EQ(pull_one(body).get().kind, BodyPiece::Kind::end);
}

// On a small disk (64 MiB, of which an eighth is the reserve) spools hold
// at most half of what is free above the reserve. A spool that wants more
// first ends the spool whose client has taken nothing for longest (once it
// has taken nothing for kStalledFor): that spool's blocks go back at once
// and its answer is cut short. With no other spool to end, more is refused,
// and the producer hands the rest over to be made as the client takes it:
// the client gets what was spooled, then that rest, whole.
TEST_F(SpoolTest, SpoolsKeepWithinTheirBudgetOnTheDisk) {
  testing::SmallDisk disk(64ull << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string mib(1 << 20, 's');
  const std::uint64_t free_at_start = disk.free_bytes();

  std::shared_ptr<AnswerSpool> stalled = AnswerSpool::create(disk.path()).value();
  auto stalled_body = std::make_shared<StreamingBody>(AnswerSpool::body(stalled));
  std::size_t stalled_mib = 0;
  while (stalled_mib < 64 && stalled->append(mib).ok()) ++stalled_mib;
  // (64 - 8) / 2 = 28 MiB; a little less with the file system's own blocks.
  EXPECT_GE(stalled_mib, 20u);
  EXPECT_LE(stalled_mib, 28u) << "spools took the disk";
  // Its client takes one piece and nothing more.
  EXPECT_EQ(pull_one(stalled_body).get().kind, BodyPiece::Kind::data);

  std::shared_ptr<AnswerSpool> wanting = AnswerSpool::create(disk.path()).value();
  auto wanting_body = std::make_shared<StreamingBody>(AnswerSpool::body(wanting));
  ASSERT_TRUE(wanting->append(std::string(8 << 20, 'w')).ok()) << "no room was made";
  const BodyPiece cut = pull_one(stalled_body).get();
  EXPECT_EQ(cut.kind, BodyPiece::Kind::failed);
  EXPECT_GT(disk.free_bytes() + (12ull << 20), free_at_start) << "the ended spool's blocks are still taken";

  // Alone, the spool cannot grow past the budget; the rest is streamed.
  EXPECT_FALSE(wanting->append(std::string(32 << 20, 'x')).ok());
  auto tail = std::make_shared<int>(0);
  wanting->stream_rest([tail]() -> asio::awaitable<BodyPiece> {
    co_return ++*tail == 1 ? BodyPiece{BodyPiece::Kind::data, "tail", true} : BodyPiece{BodyPiece::Kind::end, {}};
  });
  std::size_t bytes = 0;
  std::string last;
  for (;;) {
    BodyPiece piece = pull_one(wanting_body).get();
    ASSERT_EQ(piece.kind, BodyPiece::Kind::data);
    bytes += piece.data.size();
    last = piece.data;
    if (piece.last) break;
  }
  EXPECT_EQ(bytes, (8u << 20) + 4);
  EXPECT_EQ(last, "tail");
}

// A spool whose write fails (the disk is full) just as another ends it to
// make room: its write is held inside pwrite until the other has chosen it
// and waits for that write, then fails with ENOSPC. Both return, the one
// with the disk's reason and the other with its bytes written; the ended
// spool's answer is cut short, and spools are made and written as before.
TEST_F(SpoolTest, AWriteThatFailsWhileAnotherMakesRoomHoldsNoOneForGood) {
  testing::SmallDisk disk(64ull << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  std::shared_ptr<AnswerSpool> failing = AnswerSpool::create(disk.path()).value();
  auto failing_body = std::make_shared<StreamingBody>(AnswerSpool::body(failing));
  ASSERT_TRUE(failing->append(std::string(16 << 20, 'f')).ok());
  // Its client takes one piece and nothing more: it stalls from now on.
  EXPECT_EQ(pull_one(failing_body).get().kind, BodyPiece::Kind::data);

  // Within the budget (28 MiB at most), so it reaches its write.
  constexpr std::size_t kFailingBytes = (3 << 20) + 17;
  auto wanting_thread = std::make_shared<std::atomic<pid_t>>(0);
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> write_entered = entered->get_future();
  testing::fail_next_write_of(kFailingBytes, [wanting_thread, entered] {
    entered->set_value();
    quorvex::testing::wait_until(
        [&] {
          const pid_t thread = *wanting_thread;
          return thread != 0 && waits_for_a_lock(thread);
        },
        quorvex::testing::kEventCeiling, std::chrono::milliseconds(1));
  });
  std::future<Status> failed = append_on_a_thread(failing, kFailingBytes, 'x');
  ASSERT_EQ(write_entered.wait_for(quorvex::testing::kEventCeiling), std::future_status::ready);
  std::shared_ptr<AnswerSpool> wanting = AnswerSpool::create(disk.path()).value();
  // 16 + 3 + 16 MiB are past the budget: room is made by ending the other.
  std::future<Status> made_room = append_on_a_thread(wanting, 16 << 20, 'w', wanting_thread);

  const bool failed_returned = failed.wait_for(quorvex::testing::kEventCeiling) == std::future_status::ready;
  const bool made_room_returned = made_room.wait_for(quorvex::testing::kEventCeiling) == std::future_status::ready;
  ASSERT_TRUE(failed_returned && made_room_returned) << "the failing append returned: " << failed_returned
                                                     << ", the one making room: " << made_room_returned;
  const Status failure = failed.get();
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error().message, std::strerror(ENOSPC));
  EXPECT_TRUE(made_room.get().ok());
  EXPECT_EQ(pull_one(failing_body).get().kind, BodyPiece::Kind::failed);
  std::shared_ptr<AnswerSpool> later = AnswerSpool::create(disk.path()).value();
  EXPECT_TRUE(later->append("[1]").ok());
}

// A client that has taken all that was appended waits for the producer:
// however long that takes, its spool is not stalled and is never ended to
// make room. Another spool that finds no room meanwhile tells its
// producer once that it waits, waits up to kRoomWait, and is refused; the
// waiting client then gets what comes next.
TEST_F(SpoolTest, AClientWaitingForItsProducerIsNeverTakenForStalled) {
  testing::SmallDisk disk(64ull << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  std::shared_ptr<AnswerSpool> producing = AnswerSpool::create(disk.path()).value();
  auto body = std::make_shared<StreamingBody>(AnswerSpool::body(producing));
  constexpr std::size_t kBytes = 16 << 20;
  ASSERT_TRUE(producing->append(std::string(kBytes, 'p')).ok());
  for (std::size_t taken = 0; taken < kBytes;) {
    const BodyPiece piece = pull_one(body).get();
    ASSERT_EQ(piece.kind, BodyPiece::Kind::data);
    taken += piece.data.size();
  }
  std::future<BodyPiece> next = pull_one(body);

  std::shared_ptr<AnswerSpool> wanting = AnswerSpool::create(disk.path()).value();
  int told = 0;
  EXPECT_FALSE(wanting->append(std::string(20 << 20, 'w'), [&told] { ++told; }).ok())
      << "room was made by ending a spool whose client waits for its producer";
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(producing->append("tail").ok());
  const BodyPiece piece = next.get();
  EXPECT_EQ(piece.kind, BodyPiece::Kind::data);
  EXPECT_EQ(piece.data, "tail");
}

}  // namespace
}  // namespace quorvex::server
