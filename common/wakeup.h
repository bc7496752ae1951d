#pragma once
// A coroutine parked until some other thread wakes it: the building block of
// the waits that must hold no thread (a turn on a bounded lane, the end of a
// shared run). The waiter is suspended on a timer of its own executor, so it
// holds neither a pool thread nor anything else while it waits.
//
// The waker may outlive the waiter (a run ends after a caller's connection
// and even its io_context are gone), so the timer lives in the Wakeup only
// while the waiter does: the waiter empties it when it leaves, however it
// leaves, and signal() posts to the waiter's executor only while the timer
// is there.

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace quorvex {

// One waiter's wake-up call, made with std::make_shared. signal() may come
// from any thread, before or while the waiter waits; it is never lost.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  // Wakes the waiter; a waiter that has not begun waiting yet returns at once.
  void signal();

  // Suspends the calling coroutine until `wakeup` is signalled (true) or
  // `deadline` passes first (false). One waiter per Wakeup at a time. The
  // caller's executor must run one handler at a time (a strand or a
  // one-thread io_context, as every connection's is), so that a wake-up
  // posted there cannot run between the check and the wait.
  // A cancellation of the calling coroutine (an Asio cancellation slot: the
  // listener's when the request's client went away) that comes before the
  // signal ends the wait with boost::system::system_error
  // (asio::error::operation_aborted); a signal that came first still wins.
  static boost::asio::awaitable<bool> wait(std::shared_ptr<Wakeup> wakeup,
                                           std::chrono::steady_clock::time_point deadline);

  bool signalled() {
    std::lock_guard lock(mutex_);
    return signalled_;
  }

 private:
  // Empties the timer when the waiting coroutine ends: returning, or its
  // frame destroyed with its io_context.
  struct Leave;

  std::mutex mutex_;
  bool signalled_ = false;
  std::optional<boost::asio::steady_timer> timer_;  // the waiter's, while it waits
};

// True when `error` is how a wait ends when its coroutine is cancelled
// (boost::system::system_error with asio::error::operation_aborted): the
// request it served was given up, which is no failure to report. Inline:
// the listener asks it in builds that leave the wake-ups out.
inline bool ended_by_cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

}  // namespace quorvex
