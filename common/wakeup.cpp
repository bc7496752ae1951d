#include "common/wakeup.h"

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/client_end.h"

namespace quorvex {

struct Wakeup::Leave {
  std::shared_ptr<Wakeup> wakeup;
  ~Leave() {
    std::lock_guard lock(wakeup->mutex_);
    wakeup->timer_.reset();
  }
};

void Wakeup::signal() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  if (!timer_) return;
  // The timer is only touched on its own executor (and under the mutex).
  boost::asio::post(timer_->get_executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    if (self->timer_) self->timer_->cancel();
  });
}

boost::asio::awaitable<bool> Wakeup::wait(std::shared_ptr<Wakeup> wakeup,
                                          std::chrono::steady_clock::time_point deadline) {
  Leave leave{wakeup};
  {
    auto executor = co_await boost::asio::this_coro::executor;
    std::lock_guard lock(wakeup->mutex_);
    wakeup->timer_.emplace(executor);
  }
  for (;;) {
    boost::asio::awaitable<std::tuple<boost::system::error_code>> waiting;
    const bool cancelled =
        gives_up((co_await boost::asio::this_coro::cancellation_state).cancelled());
    {
      std::lock_guard lock(wakeup->mutex_);
      if (wakeup->signalled_) co_return true;
      if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted, "wait");
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      wakeup->timer_->expires_at(deadline);
      waiting = wakeup->timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_await std::move(waiting);
  }
}

}  // namespace quorvex
