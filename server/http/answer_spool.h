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
// One producer, on one thread at a time, and one reader (the body).

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

  // A spool whose file lies in `folder` (which must take writes); the
  // system's reason when it cannot be made.
  static Result<std::shared_ptr<AnswerSpool>> create(const std::filesystem::path& folder);

  ~AnswerSpool();
  AnswerSpool(const AnswerSpool&) = delete;
  AnswerSpool& operator=(const AnswerSpool&) = delete;

  // ---- The producer's side. Blocking: call it off the network threads. ----

  // Appends `bytes` to the body; the system's reason when the file takes
  // them not (a full disk), after which the producer should fail().
  Status append(std::string_view bytes);
  // The body is whole: the reader ends it after the last byte appended.
  void finish();
  // The body cannot be made whole: the reader sends what was appended, then
  // cuts the answer short with failed_piece(reason).
  void fail(std::string reason);
  // True once the body's reader is gone (the client left, or the listener
  // gave up on it): making the rest would be for no one.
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

  struct Reader;

  const int fd_;
  std::atomic<bool> abandoned_ = false;

  std::mutex mutex_;
  std::size_t appended_ = 0;  // bytes in the file, all readable
  enum class Making { running, whole, failed } making_ = Making::running;
  std::string failure_;
  std::shared_ptr<Wakeup> waiting_;  // the reader's, while it waits for bytes
  std::shared_ptr<void> held_;       // kept until the body is made
};

}  // namespace quorvex::server
