#include "server/http/answer_spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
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

// The bytes every live spool holds, against the budget of their disk.
struct SpoolLedger {
  std::mutex mutex;
  std::map<AnswerSpool*, std::uint64_t> spools;  // live spools, each with its bytes
  std::uint64_t held = 0;                         // their sum

  // Never destroyed: spools may outlive static destruction's order.
  static SpoolLedger& get() {
    static SpoolLedger* const ledger = new SpoolLedger();
    return *ledger;
  }

  // Whether `bytes` more fit the budget of the disk holding `fd`.
  bool fits(int fd, std::uint64_t bytes) const {
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) return false;
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    const std::uint64_t size = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize;
    const std::uint64_t reserve = std::clamp<std::uint64_t>(size / 8, 8ull << 20, 1ull << 30);
    // `free` is what the spools left; what they hold would be free without them.
    const std::uint64_t usable = free + held > reserve ? free + held - reserve : 0;
    return held + bytes <= usable / 2;
  }

  // Ends the spool other than `asking` whose client has taken nothing for
  // longest, if that is at least kStalledFor; false when there is none.
  bool end_longest_stalled(const AnswerSpool* asking) {
    const auto now = std::chrono::steady_clock::now();
    AnswerSpool* longest = nullptr;
    std::chrono::steady_clock::time_point longest_since = now - AnswerSpool::kStalledFor;
    for (const auto& [spool, bytes] : spools) {
      if (spool == asking || bytes == 0) continue;
      std::lock_guard lock(spool->mutex_);
      if (spool->client_since_ && *spool->client_since_ <= longest_since) {
        longest = spool;
        longest_since = *spool->client_since_;
      }
    }
    if (!longest) return false;
    longest->end_for_room();
    forget(longest);
    return true;
  }

  void forget(AnswerSpool* spool) {
    auto found = spools.find(spool);
    if (found == spools.end()) return;
    held -= found->second;
    spools.erase(found);
  }
};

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
  std::shared_ptr<AnswerSpool> spool(new AnswerSpool(fd));
  SpoolLedger& ledger = SpoolLedger::get();
  std::lock_guard lock(ledger.mutex);
  ledger.spools.emplace(spool.get(), 0);
  return spool;
}

AnswerSpool::~AnswerSpool() {
  {
    SpoolLedger& ledger = SpoolLedger::get();
    std::lock_guard lock(ledger.mutex);
    ledger.forget(this);
  }
  ::close(fd_);
}

void AnswerSpool::end_for_room() {
  {
    std::lock_guard writing(writing_);
    ended_for_room_ = true;
    // The blocks go back to the disk at once, whatever the client does.
    while (::ftruncate(fd_, 0) != 0 && errno == EINTR) {
    }
  }
  abandoned_ = true;
  std::shared_ptr<Wakeup> reader;
  {
    std::lock_guard lock(mutex_);
    cut_short_ = true;
    reader = std::move(waiting_);
  }
  if (reader) reader->signal();
}

Status AnswerSpool::append(std::string_view bytes) {
  SpoolLedger& ledger = SpoolLedger::get();
  const auto give_up_waiting = std::chrono::steady_clock::now() + kRoomWait;
  for (;;) {
    std::unique_lock lock(ledger.mutex);
    if (ended_for_room_) return Error{"the answer was ended to make room for another"};
    if (ledger.fits(fd_, bytes.size())) {
      ledger.spools[this] += bytes.size();
      ledger.held += bytes.size();
      break;
    }
    if (ledger.end_longest_stalled(this)) continue;
    const bool others = ledger.spools.size() > 1;
    lock.unlock();
    if (!others || std::chrono::steady_clock::now() >= give_up_waiting) {
      return Error{"no room on the disk for the answer's temporary file within its budget"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto give_back = [&] {
    std::lock_guard lock(ledger.mutex);
    auto found = ledger.spools.find(this);
    if (found == ledger.spools.end()) return;
    found->second -= bytes.size();
    ledger.held -= bytes.size();
  };
  std::size_t at;
  {
    std::lock_guard lock(mutex_);
    at = appended_;
  }
  {
    // Only this thread writes; the reader reads below `appended_` only.
    std::lock_guard writing(writing_);
    if (ended_for_room_) return Error{"the answer was ended to make room for another"};
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        // A piece written in part is not part of the body: its blocks go back.
        while (::ftruncate(fd_, static_cast<off_t>(at)) != 0 && errno == EINTR) {
        }
        give_back();
        return Error{system_reason(error)};
      }
      done += static_cast<std::size_t>(wrote);
    }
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

void AnswerSpool::stream_rest(std::function<boost::asio::awaitable<BodyPiece>()> rest) {
  std::shared_ptr<Wakeup> reader;
  {
    std::lock_guard lock(mutex_);
    if (making_ != Making::running) return;
    making_ = Making::streamed;
    // What making needed stays with the rest, which is made on it.
    rest_ = [rest = std::move(rest), held = std::move(held_)] { return rest(); };
    reader = std::move(waiting_);
  }
  if (reader) reader->signal();
}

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
      std::function<boost::asio::awaitable<BodyPiece>()> rest;
      {
        std::lock_guard lock(spool->mutex_);
        spool->client_since_.reset();
        if (spool->cut_short_) co_return failed_piece("the answer was ended to make room on the disk for another");
        ready = std::min(spool->appended_ - sent, kPieceBytes);
        whole = spool->making_ == Making::whole && sent + ready == spool->appended_;
        if (ready == 0) {
          if (spool->making_ == Making::whole) co_return BodyPiece{BodyPiece::Kind::end, {}};
          if (spool->making_ == Making::failed) co_return failed_piece(spool->failure_);
          if (spool->making_ == Making::streamed) {
            rest = spool->rest_;
          } else {
            wakeup = std::make_shared<Wakeup>();
            spool->waiting_ = wakeup;
          }
        }
      }
      if (rest) {
        BodyPiece piece = co_await rest();
        taken_by_client_from_now();
        co_return piece;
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
      taken_by_client_from_now();
      co_return BodyPiece{BodyPiece::Kind::data, std::move(data).value(), whole};
    }
  }

  // The piece handed out now waits for the client to take it.
  void taken_by_client_from_now() {
    std::lock_guard lock(spool->mutex_);
    spool->client_since_ = std::chrono::steady_clock::now();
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
      if (spool->making_ == Making::streamed) {
        spool->rest_ = [rest = std::move(spool->rest_), held = std::move(held)] { return rest(); };
        return;
      }
    }
    // Made already: `held` goes at once.
  };
  return body;
}

}  // namespace quorvex::server
