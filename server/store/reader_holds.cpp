#include "server/store/reader_holds.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/store/db_internal.h"
#include "server/store/reader_holds_internal.h"

namespace quorvex::server::db {

namespace {

using Clock = std::chrono::steady_clock;

// Waits on `lock` (of pool.step_out_mutex) while the keeper asks the
// readers to step out, kStepOutCeiling at most.
void wait_while_step_out_asked(Pool& pool, std::unique_lock<std::mutex>& lock) {
  const Clock::time_point until = Clock::now() + kStepOutCeiling;
  pool.step_out_changed.wait_until(lock, until, [&pool] { return !pool.step_out_asked.load(); });
}

// Every one of `slots`, each waited for until `until` at most.
boost::asio::awaitable<std::optional<std::vector<Slot>>> take_every_slot(AsyncSlots& slots, Clock::time_point until) {
  std::vector<Slot> taken;
  while (taken.size() < slots.count()) {
    std::optional<Slot> slot = co_await slots.acquire_by(until);
    if (!slot) co_return std::nullopt;
    taken.push_back(std::move(*slot));
  }
  co_return taken;
}

}  // namespace

PausableRead& PausableRead::operator=(PausableRead&& other) noexcept {
  if (this != &other) {
    leave();
    pool_ = std::move(other.pool_);
    inside_ = std::exchange(other.inside_, false);
  }
  return *this;
}

PausableRead PausableRead::enter(std::shared_ptr<Pool> pool) {
  {
    std::unique_lock lock(pool->step_out_mutex);
    // Counted before it waits: it holds its heavy turn already, and the
    // keeper must not take it for heavy work that cannot step out (and
    // hold the whole heavy lane until it ends).
    ++pool->pausable;
    wait_while_step_out_asked(*pool, lock);
    ++pool->pausable_inside;
  }
  PausableRead read;
  read.pool_ = std::move(pool);
  read.inside_ = true;
  return read;
}

bool PausableRead::asked() const {
  return inside_ && pool_->step_out_asked.load(std::memory_order_relaxed);
}

bool PausableRead::wait_unless_asked(const std::function<bool()>& done) const {
  if (!inside_) return false;
  std::unique_lock lock(pool_->step_out_mutex);
  pool_->step_out_changed.wait(lock, [&] { return pool_->step_out_asked.load() || done(); });
  return !done();
}

std::function<void()> PausableRead::waker() const {
  if (!pool_) return [] {};
  return [pool = pool_] {
    // Taken and let go so that a waiter between its look at `done` and its
    // wait cannot miss the call.
    { std::lock_guard lock(pool->step_out_mutex); }
    pool->step_out_changed.notify_all();
  };
}

void PausableRead::reading_ended() {
  if (!inside_) return;
  inside_ = false;
  {
    std::lock_guard lock(pool_->step_out_mutex);
    --pool_->pausable_inside;
  }
  pool_->step_out_changed.notify_all();
}

void PausableRead::leave() {
  if (!pool_) return;
  reading_ended();
  {
    std::lock_guard lock(pool_->step_out_mutex);
    --pool_->pausable;
  }
  pool_.reset();
}

StepOutRequest::StepOutRequest(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {
  std::lock_guard lock(pool_->step_out_mutex);
  pool_->step_out_asked = true;
}

std::size_t StepOutRequest::wait_for_readers(Clock::time_point until) {
  std::unique_lock lock(pool_->step_out_mutex);
  pool_->step_out_changed.wait_until(lock, until, [this] { return pool_->pausable_inside == 0; });
  return pool_->pausable_inside;
}

void StepOutRequest::end() {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lock(pool_->step_out_mutex);
    pool_->step_out_asked = false;
  }
  pool_->step_out_changed.notify_all();
}

ConnectionHold::ConnectionHold(std::shared_ptr<Pool> pool, Clock::time_point until) : pool_(std::move(pool)) {
  std::lock_guard lock(pool_->mutex);
  pool_->held_until = until;
}

ConnectionHold::~ConnectionHold() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->held_until = Clock::time_point{};
  }
  pool_->returned.notify_all();
}

std::size_t ConnectionHold::wait_for_a_return(Clock::time_point until) {
  std::size_t out = 0;
  {
    std::unique_lock lock(pool_->mutex);
    pool_->given_back.wait_until(lock, until);
    out = pool_->open - pool_->idle.size();
  }
  std::lock_guard lock(pool_->step_out_mutex);
  const std::size_t outside = pool_->pausable - pool_->pausable_inside;
  return out > outside ? out - outside : 0;
}

std::size_t heavy_work_that_cannot_pause(const Pool& pool) {
  auto& mutable_pool = const_cast<Pool&>(pool);
  std::size_t pausable = 0;
  {
    std::lock_guard lock(mutable_pool.step_out_mutex);
    pausable = pool.pausable;
  }
  const std::size_t held = pool.heavy->in_use();
  return held > pausable ? held - pausable : 0;
}

std::optional<std::vector<Slot>> take_heavy_lane(Pool& pool, Clock::time_point until) {
  // The waits are a coroutine's (the lane wakes its waiters on their
  // executor): run on an event loop of this thread's own.
  boost::asio::io_context loop(1);
  std::optional<std::vector<Slot>> taken;
  auto done = [&taken](std::exception_ptr error, std::optional<std::vector<Slot>> slots) {
    if (!error) taken = std::move(slots);
  };
  boost::asio::co_spawn(loop, take_every_slot(*pool.heavy, until), std::move(done));
  loop.run();
  return taken;
}

}  // namespace quorvex::server::db
