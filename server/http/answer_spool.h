#pragma once
// A long answer made at the speed of whatever makes it, not of the client
// that takes it: the producer appends the body to an unlinked temporary file
// as fast as it can, and the client is sent what has been written so far,
// as it is written. Whatever the producer holds to make the body (a turn on
// the heavy lane, a pooled connection, a read transaction) is given back
// once the body is made, however slowly the client reads; a client that
// reads slowly or not at all then costs an open file and its socket only.
//
// The file is made with O_TMPFILE where the file system has it (no name is
// ever visible), else under a random name that is removed at once; either
// way the system frees its blocks when the spool is destroyed, also after a
// crash. Its size is the whole answer's, for as long as its client takes to
// read it (at most the listener's write limit per piece, see
// server/http/http_server.h).
//
// The files share their disk with the database, so all spools together keep
// within a budget measured on that disk at each append (statvfs): they
// never bring its free space below a reserve of an eighth of the disk (at
// least 8 MiB, at most 1 GiB), and hold at most half of the free space above
// that reserve. An append beyond the budget first ends the spools whose
// clients have taken nothing for kStalledFor, the longest stalled first
// (their files are emptied at once and their answers cut short); while
// other spools are there that may yet make room, it waits for it up to
// kRoomWait; then it is refused, as is an append that the disk refuses
// (ENOSPC), and the producer hands the rest of its answer over to be made
// as the client takes it (stream_rest), as if there were no spool.
//
// One producer, on one thread at a time, and one reader (the body).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "server/http/http_types.h"

namespace quorvex {
class Wakeup;
}

namespace quorvex::server {

class AnswerSpool {
 public:
  // Pieces of the body read from the file and handed to the listener at once.
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  // How long a client may take nothing before its spool may be ended to
  // make room for another; how long an append waits for room that other
  // spools may yet give back.
  static constexpr std::chrono::seconds kStalledFor{2};
  static constexpr std::chrono::seconds kRoomWait{10};

  // A spool whose file lies in `folder` (which must take writes); the
  // system's reason when it cannot be made.
  static Result<std::shared_ptr<AnswerSpool>> create(const std::filesystem::path& folder);

  ~AnswerSpool();
  AnswerSpool(const AnswerSpool&) = delete;
  AnswerSpool& operator=(const AnswerSpool&) = delete;

  // ---- The producer's side. Blocking: call it off the network threads. ----

  // Appends `bytes` to the body. Blocking for up to kRoomWait while the
  // budget has no room; `before_waiting`, when given, is called once on
  // this thread before that wait begins, for the producer to let go of
  // what must not be held while nothing is made (a read transaction). An
  // error (nothing appended) when the budget or the disk has no room for
  // them, after which the producer should hand the rest over (stream_rest)
  // or fail(); also when this spool was ended to make room for another,
  // after which the producer should stop (its reader cuts the answer
  // short).
  Status append(std::string_view bytes, const std::function<void()>& before_waiting = {});
  // The body is whole: the reader ends it after the last byte appended.
  void finish();
  // The body cannot be made whole: the reader sends what was appended, then
  // cuts the answer short with failed_piece(reason).
  void fail(std::string reason);
  // The rest of the body is made as the reader asks for it: after what was
  // appended, the reader sends the pieces of `rest` (the listener's write
  // limit then bounds how long a stalled client holds what `rest` holds).
  // What the spool was given to hold until made (hold_until_made) is kept
  // until the reader is done, since `rest` needs it.
  void stream_rest(std::function<boost::asio::awaitable<BodyPiece>()> rest);
  // True once the body's reader is gone (the client left, or the listener
  // gave up on it), or the spool was ended to make room for another: making
  // the rest would be for no one.
  bool abandoned() const { return abandoned_.load(); }

  // ---- The answer's side ----

  // The body that sends what is appended, in pieces of at most kPieceBytes,
  // waiting (suspended) for the producer when it has sent everything
  // appended so far. Its hold_until_made keeps what it is given until
  // finish() or fail() (or until the spool is destroyed). Call once.
  static StreamingBody body(std::shared_ptr<AnswerSpool> spool);

 private:
  explicit AnswerSpool(int fd) : fd_(fd) {}
  // Marks the end of making: wakes the reader and lets go of what is held.
  void end_making(bool whole, std::string reason);
  // Empties the file of a spool ended to make room; its reader then cuts
  // its answer short. Never under the ledger's lock: it waits for a write
  // in progress (answer_spool.cpp, SpoolLedger).
  void end_for_room();

  struct Reader;
  friend struct SpoolLedger;

  const int fd_;
  std::atomic<bool> abandoned_ = false;

  // Held while the file is written or emptied, so that no write lands in a
  // file emptied to make room.
  std::mutex writing_;
  bool ended_for_room_ = false;  // guarded by writing_

  std::mutex mutex_;
  std::size_t appended_ = 0;  // bytes in the file, all readable
  enum class Making { running, whole, failed, streamed } making_ = Making::running;
  std::string failure_;
  bool cut_short_ = false;  // ended to make room: the reader fails at once
  std::shared_ptr<Wakeup> waiting_;  // the reader's, while it waits for bytes
  std::shared_ptr<void> held_;       // kept until the body is made
  std::function<boost::asio::awaitable<BodyPiece>()> rest_;  // once streamed
  // Since when the reader has waited for its client to take a piece; none
  // while it is not (it waits for the producer, or has not begun).
  std::optional<std::chrono::steady_clock::time_point> client_since_;
};

}  // namespace quorvex::server
