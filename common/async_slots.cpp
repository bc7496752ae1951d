#include "common/async_slots.h"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/client_end.h"

namespace quorvex {

namespace slots_detail {

void State::give_back() {
  std::lock_guard lock(mutex);
  give_back_locked();
}

void State::give_back_locked() {
  if (queue.empty()) {
    ++free;
    return;
  }
  std::shared_ptr<Waiter> next = std::move(queue.front());
  queue.pop_front();
  next->granted = true;
  next->wakeup->signal();
}

}  // namespace slots_detail

// However acquire_by ends, a slot granted to it and not taken goes on, and a
// waiter that got none leaves the queue.
struct AsyncSlots::Leave {
  std::shared_ptr<slots_detail::State> state;
  std::shared_ptr<slots_detail::Waiter> waiter;
  bool taken = false;
  ~Leave() {
    if (taken) return;
    std::lock_guard lock(state->mutex);
    if (waiter->granted) {
      state->give_back_locked();
    } else {
      state->queue.remove(waiter);
    }
  }
};

boost::asio::awaitable<Slot> AsyncSlots::acquire() {
  std::optional<Slot> slot = co_await acquire_by(std::chrono::steady_clock::time_point::max());
  co_return std::move(*slot);
}

boost::asio::awaitable<Slot> AsyncSlots::acquire_unless_client_ended() {
  namespace this_coro = boost::asio::this_coro;
  const boost::asio::cancellation_type before = (co_await this_coro::cancellation_state).cancelled();
  if ((before & kClientEnded) != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted, "the client's side ended");
  }
  // While it waits, the client's end reaches this wait as any cancellation
  // would; afterwards the request's work goes on without hearing it.
  co_await this_coro::reset_cancellation_state(AnyAsTerminal{}, KeepEveryType{});
  std::optional<Slot> slot;
  std::exception_ptr failure;
  try {
    slot = co_await acquire_by(std::chrono::steady_clock::time_point::max());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await this_coro::reset_cancellation_state(KeepEveryType{}, PassAllButClientEnd{});
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*slot);
}

boost::asio::awaitable<std::optional<Slot>> AsyncSlots::acquire_by(std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<slots_detail::Waiter>();
  {
    std::lock_guard lock(state_->mutex);
    // Nobody jumps the queue: a free slot with waiters is already theirs.
    if (state_->free > 0 && state_->queue.empty()) {
      --state_->free;
      co_return Slot(state_);
    }
    state_->queue.push_back(waiter);
  }
  Leave leave{state_, waiter};
  co_await Wakeup::wait(waiter->wakeup, deadline);
  std::lock_guard lock(state_->mutex);
  if (!waiter->granted) co_return std::nullopt;
  leave.taken = true;
  co_return Slot(state_);
}

}  // namespace quorvex
