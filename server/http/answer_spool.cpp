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
#include <optional>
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

// What the disk holding a spool's file has, as fstatvfs tells it.
struct DiskRoom {
  std::uint64_t free = 0;  // bytes an unprivileged writer may still take
  std::uint64_t size = 0;
};

// The room of the disk holding `fd`; nothing when the system cannot tell.
std::optional<DiskRoom> disk_room(int fd) {
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0) return std::nullopt;
  return DiskRoom{static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize,
                  static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize};
}

}  // namespace

// The bytes every live spool holds, against the budget of their disk.
//
// Under its lock no disk call is made and no other lock is taken but a
// spool's `mutex_` (briefly, to read its stall clock; no one holding that
// takes the ledger's). A spool is ended to make room, and a failed
// write's bytes are given back, only with the ledger's lock released: a
// thread holding a spool's `writing_` (in a write that may block, then
// fail) never waits for the ledger while another holds the ledger and
// waits for that `writing_`, and no other spool waits behind that write.
struct SpoolLedger {
  struct Entry {
    std::weak_ptr<AnswerSpool> spool;
    std::uint64_t bytes = 0;
    bool ending = false;  // chosen to be ended for room; its bytes go once it is
  };

  std::mutex mutex;
  std::map<AnswerSpool*, Entry> spools;  // live spools
  std::uint64_t held = 0;                // the sum of their bytes
  std::size_t ending = 0;                // spools being ended for room now

  // Never destroyed: spools may outlive static destruction's order.
  static SpoolLedger& get() {
    static SpoolLedger* const ledger = new SpoolLedger();
    return *ledger;
  }

  // Whether `bytes` more fit the budget of `disk`.
  bool fits(const DiskRoom& disk, std::uint64_t bytes) const {
    const std::uint64_t reserve = std::clamp<std::uint64_t>(disk.size / 8, 8ull << 20, 1ull << 30);
    // `free` is what the spools left; what they hold would be free without them.
    const std::uint64_t usable = disk.free + held > reserve ? disk.free + held - reserve : 0;
    return held + bytes <= usable / 2;
  }

  // Chooses the spool other than `asking` whose client has taken nothing
  // for longest, if that is at least kStalledFor, and marks it as being
  // ended: the caller ends it (end_for_room) once the lock is released,
  // then forgets it. None while another is being ended (the room it gives
  // may be enough), nor when there is none.
  std::shared_ptr<AnswerSpool> choose_longest_stalled(const AnswerSpool* asking) {
    if (ending > 0) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    Entry* longest = nullptr;
    std::chrono::steady_clock::time_point longest_since = now - AnswerSpool::kStalledFor;
    for (auto& [spool, entry] : spools) {
      if (spool == asking || entry.bytes == 0) continue;
      // A spool whose last owner is gone waits at the start of its
      // destructor for this lock: its members are still there.
      std::lock_guard lock(spool->mutex_);
      if (spool->client_since_ && *spool->client_since_ <= longest_since) {
        longest = &entry;
        longest_since = *spool->client_since_;
      }
    }
    if (!longest) return nullptr;
    // Nothing when it is being destroyed: its bytes go with it.
    std::shared_ptr<AnswerSpool> chosen = longest->spool.lock();
    if (!chosen) return nullptr;
    longest->ending = true;
    ++ending;
    return chosen;
  }

  void forget(AnswerSpool* spool) {
    auto found = spools.find(spool);
    if (found == spools.end()) return;
    held -= found->second.bytes;
    if (found->second.ending) --ending;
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
  ledger.spools.emplace(spool.get(), SpoolLedger::Entry{spool});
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

Status AnswerSpool::append(std::string_view bytes, const std::function<void()>& before_waiting) {
  SpoolLedger& ledger = SpoolLedger::get();
  const auto give_up_waiting = std::chrono::steady_clock::now() + kRoomWait;
  bool told_of_wait = false;
  for (;;) {
    const std::optional<DiskRoom> disk = disk_room(fd_);
    std::shared_ptr<AnswerSpool> stalled;
    bool others = false;
    {
      std::lock_guard lock(ledger.mutex);
      auto self = ledger.spools.find(this);
      if (self == ledger.spools.end() || self->second.ending) {
        return Error{"the answer was ended to make room for another"};
      }
      if (disk && ledger.fits(*disk, bytes.size())) {
        self->second.bytes += bytes.size();
        ledger.held += bytes.size();
        break;
      }
      stalled = ledger.choose_longest_stalled(this);
      others = ledger.spools.size() > 1;
    }
    if (stalled) {
      stalled->end_for_room();
      {
        std::lock_guard lock(ledger.mutex);
        ledger.forget(stalled.get());
      }
      // It may be the last owner: destroyed here, with the lock released.
      stalled.reset();
      continue;
    }
    if (!others || std::chrono::steady_clock::now() >= give_up_waiting) {
      return Error{"no room on the disk for the answer's temporary file within its budget"};
    }
    if (!told_of_wait && before_waiting) before_waiting();
    told_of_wait = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::size_t at;
  {
    std::lock_guard lock(mutex_);
    at = appended_;
  }
  int failure = 0;
  {
    // Only this thread writes; the reader reads below `appended_` only.
    std::lock_guard writing(writing_);
    // Ended for room meanwhile: its bytes went with its entry.
    if (ended_for_room_) return Error{"the answer was ended to make room for another"};
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        // A piece written in part is not part of the body: its blocks go back.
        while (::ftruncate(fd_, static_cast<off_t>(at)) != 0 && errno == EINTR) {
        }
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
  }
  if (failure != 0) {
    // Given back with `writing_` released (see SpoolLedger).
    std::lock_guard lock(ledger.mutex);
    auto self = ledger.spools.find(this);
    if (self != ledger.spools.end()) {
      self->second.bytes -= bytes.size();
      ledger.held -= bytes.size();
    }
    return Error{system_reason(failure)};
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
