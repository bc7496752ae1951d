#pragma once
// A fixed number of slots that coroutines take turns at: an asynchronous
// semaphore. A caller that finds every slot taken waits as a suspended
// coroutine, holding no thread, and the callers get the slots in the order
// they asked (first come, first served), so none is passed over for ever.
//
// The server bounds its heavy work with it (server/store/db.h, heavy_turn):
// requests that take seconds each can then never occupy every thread of a
// pool that the light requests need too.
//
// Thread-safe: slots may be asked for and given back from any thread. A
// waiting coroutine's executor must run one handler at a time (a strand or
// a one-thread io_context), as every connection's does.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/wakeup.h"

namespace quorvex {

namespace slots_detail {

struct Waiter {
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  bool granted = false;  // guarded by State::mutex
};

struct State {
  explicit State(std::size_t count) : count(count), free(count) {}
  const std::size_t count;
  std::mutex mutex;
  std::size_t free;
  std::list<std::shared_ptr<Waiter>> queue;  // in the order they asked

  // A slot comes back: the longest waiter gets it, else it is free again.
  void give_back();
  void give_back_locked();
};

}  // namespace slots_detail

// One slot, held until the Slot is destroyed (or moved from and its new
// owner is). Move-only; an empty Slot (default or moved from) holds nothing.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept : state_(std::move(other.state_)) {}
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Gives the slot back now.
  void release() {
    if (state_) std::exchange(state_, nullptr)->give_back();
  }

 private:
  friend class AsyncSlots;
  explicit Slot(std::shared_ptr<slots_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<slots_detail::State> state_;
};

class AsyncSlots {
 public:
  // `count` slots; at least one.
  explicit AsyncSlots(std::size_t count)
      : state_(std::make_shared<slots_detail::State>(count == 0 ? 1 : count)) {}

  // A slot, waiting as long as it takes (suspended, in turn). The Slot may
  // outlive this object.
  boost::asio::awaitable<Slot> acquire();

  // A slot, or nullopt when none came by `deadline` (the caller then leaves
  // the queue and the slot it would have had goes to the next in line).
  boost::asio::awaitable<std::optional<Slot>> acquire_by(std::chrono::steady_clock::time_point deadline);

  // As acquire(), for work that is given up when its request's client's
  // side ends (common/client_end.h) before a slot comes: throws
  // operation_aborted if it had ended before the call or ends while it
  // waits. Any other cancellation ends it as it ends acquire().
  boost::asio::awaitable<Slot> acquire_unless_client_ended();

  // All three leave the queue the same way when the caller stops waiting
  // otherwise: its coroutine cancelled (they throw the operation_aborted
  // of Wakeup::wait) or its frame destroyed with its io_context. A slot
  // granted to it that it never took goes to the next in line.

  std::size_t count() const { return state_->count; }

  // Slots held now (a slot granted to a waiter that has not taken it yet
  // counts as held).
  std::size_t in_use() const {
    std::lock_guard lock(state_->mutex);
    return state_->count - state_->free;
  }

  // Callers waiting for a slot now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  // Settles a waiter's place in the queue when its acquire_by ends.
  struct Leave;

  std::shared_ptr<slots_detail::State> state_;
};

}  // namespace quorvex
