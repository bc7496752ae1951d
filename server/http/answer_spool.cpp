#include "server/http/answer_spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/blocking.h"
#include "common/wakeup.h"

namespace quorvex::server {
namespace {

std::string system_reason(int error) { return std::strerror(error); }

// The threads that read spooled pieces back. A piece was written moments
// before and usually comes from the page cache, but a slow client may ask
// for it after the system wrote it out, so the read stays off the network
// threads. Never destroyed: answers may still be sent while the process
// ends.
BlockingPool& spool_readers() {
  static BlockingPool* const readers = new BlockingPool(2);
  return *readers;
}

}  // namespace

Result<std::shared_ptr<AnswerSpool>> AnswerSpool::create(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / ".answer-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    return Error{"cannot make an answer's temporary file in " + folder.string() + ": " + system_reason(errno)};
  }
  return std::shared_ptr<AnswerSpool>(new AnswerSpool(fd));
}

AnswerSpool::~AnswerSpool() { ::close(fd_); }

Status AnswerSpool::append(std::string_view bytes) {
  std::size_t at;
  {
    std::lock_guard lock(mutex_);
    at = appended_;
  }
  // Only this thread writes; the reader reads below `appended_` only.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return Error{system_reason(errno)};
    }
    done += static_cast<std::size_t>(wrote);
  }
  std::shared_ptr<Wakeup> reader;
  {
    std::lock_guard lock(mutex_);
    appended_ = at + bytes.size();
    reader = std::move(waiting_);
  }
  if (reader) reader->signal();
  return ok_status();
}

void AnswerSpool::finish() { end_making(true, {}); }

void AnswerSpool::fail(std::string reason) { end_making(false, std::move(reason)); }

void AnswerSpool::end_making(bool whole, std::string reason) {
  std::shared_ptr<Wakeup> reader;
  std::shared_ptr<void> held;
  {
    std::lock_guard lock(mutex_);
    if (making_ != Making::running) return;
    making_ = whole ? Making::whole : Making::failed;
    failure_ = std::move(reason);
    reader = std::move(waiting_);
    held = std::move(held_);
  }
  if (reader) reader->signal();
  // `held` goes here, after the reader has been told.
}

// The body's state: how far it has been sent. Its end (the listener is done
// with the answer, whether it was sent or not) tells the producer.
struct AnswerSpool::Reader {
  std::shared_ptr<AnswerSpool> spool;
  std::size_t sent = 0;

  ~Reader() { spool->abandoned_ = true; }

  boost::asio::awaitable<BodyPiece> next() {
    for (;;) {
      std::size_t ready = 0;
      bool whole = false;
      std::shared_ptr<Wakeup> wakeup;
      {
        std::lock_guard lock(spool->mutex_);
        ready = std::min(spool->appended_ - sent, kPieceBytes);
        whole = spool->making_ == Making::whole && sent + ready == spool->appended_;
        if (ready == 0) {
          if (spool->making_ == Making::whole) co_return BodyPiece{BodyPiece::Kind::end, {}};
          if (spool->making_ == Making::failed) co_return failed_piece(spool->failure_);
          wakeup = std::make_shared<Wakeup>();
          spool->waiting_ = wakeup;
        }
      }
      if (wakeup) {
        co_await Wakeup::wait(wakeup, std::chrono::steady_clock::time_point::max());
        continue;
      }
      auto read = [spool = spool, at = sent, ready]() -> Result<std::string> {
        std::string data(ready, '\0');
        for (std::size_t done = 0; done < ready;) {
          const ssize_t got = ::pread(spool->fd_, data.data() + done, ready - done, static_cast<off_t>(at + done));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return Error{got < 0 ? system_reason(errno) : std::string("the file ended early")};
          done += static_cast<std::size_t>(got);
        }
        return data;
      };
      Result<std::string> data = co_await run_blocking(spool_readers(), std::move(read));
      if (!data) co_return failed_piece("reading back the answer's temporary file failed: " + data.error().message);
      sent += ready;
      co_return BodyPiece{BodyPiece::Kind::data, std::move(data).value(), whole};
    }
  }
};

StreamingBody AnswerSpool::body(std::shared_ptr<AnswerSpool> spool) {
  auto reader = std::make_shared<Reader>();
  reader->spool = spool;
  StreamingBody body{[reader] { return reader->next(); }};
  body.hold_until_made = [spool](std::shared_ptr<void> held) {
    {
      std::lock_guard lock(spool->mutex_);
      if (spool->making_ == Making::running) {
        spool->held_ = std::move(held);
        return;
      }
    }
    // Made already: `held` goes at once.
  };
  return body;
}

}  // namespace quorvex::server
