#include "common/blocking.h"

#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/client_end.h"

namespace quorvex {
namespace {

// One piece of work handed to run_on_blocking_thread_unless_late: who got to
// it first, the pool thread (started) or the caller's deadline (abandoned).
//
// The pool thread may hold the last reference to the job long after the
// caller has gone (an abandoned job still waits in the pool's queue), and by
// then the caller's io_context may be destroyed. So the caller's timer lives
// here only while the caller does: the caller empties `wake` when it leaves,
// and the pool thread posts to the caller only while `wake` is there.
struct LateableJob {
  explicit LateableJob(boost::asio::any_io_executor executor) : wake(std::in_place, std::move(executor)) {}
  enum class State { queued, started, abandoned, done };
  std::mutex mutex;
  State state = State::queued;
  std::optional<boost::asio::steady_timer> wake;  // on the caller's executor; guarded by `mutex`
};

// Empties the job's timer when the awaiting coroutine ends, however it ends:
// returning, throwing, or its frame destroyed with the caller's io_context.
struct LeaveLateableJob {
  std::shared_ptr<LateableJob> job;
  ~LeaveLateableJob() {
    std::lock_guard lock(job->mutex);
    job->wake.reset();
  }
};

}  // namespace

boost::asio::awaitable<void> run_on_blocking_thread(BlockingPool& pool, std::function<void()> work) {
  auto step = [work = std::move(work)]() -> boost::asio::awaitable<void> {
    work();
    co_return;
  };
  // No cancellation slot is passed on: a cancellation forwarded to the pool
  // could neither stop `work` nor be told apart from its end, and it would
  // be delivered on a pool thread while the step runs on another.
  auto done = boost::asio::co_spawn(pool.executor(), std::move(step),
                                    boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                        boost::asio::use_awaitable));
  co_await std::move(done);
}

boost::asio::awaitable<bool> run_on_blocking_thread_unless_late(BlockingPool& pool,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::function<void()> work) {
  auto job = std::make_shared<LateableJob>(co_await boost::asio::this_coro::executor);
  LeaveLateableJob leave{job};
  auto body = [job, work = std::move(work)] {
    {
      std::lock_guard lock(job->mutex);
      if (job->state == LateableJob::State::abandoned) return;
      job->state = LateableJob::State::started;
    }
    work();
    std::lock_guard lock(job->mutex);
    job->state = LateableJob::State::done;
    // The timer may only be touched on its own executor, and only while the
    // caller is still there to be woken.
    if (job->wake) {
      boost::asio::post(job->wake->get_executor(), [job] {
        std::lock_guard lock(job->mutex);
        if (job->wake) job->wake->cancel();
      });
    }
  };
  boost::asio::post(pool.executor(), std::move(body));
  {
    std::lock_guard lock(job->mutex);
    job->wake->expires_at(deadline);
  }
  // A cancellation only decides while the work is queued; begun work is
  // awaited through it, so this coroutine's own waits must not throw it.
  const bool throws_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  enum class Outcome { done, late, cancelled };
  Outcome outcome;
  for (;;) {
    boost::asio::awaitable<std::tuple<boost::system::error_code>> wait;
    const bool cancelled =
        gives_up((co_await boost::asio::this_coro::cancellation_state).cancelled());
    {
      std::lock_guard lock(job->mutex);
      if (job->state == LateableJob::State::done) {
        outcome = Outcome::done;
        break;
      }
      if (job->state == LateableJob::State::queued && (cancelled || std::chrono::steady_clock::now() >= deadline)) {
        job->state = LateableJob::State::abandoned;
        outcome = cancelled ? Outcome::cancelled : Outcome::late;
        break;
      }
      if (job->state == LateableJob::State::started) job->wake->expires_at(std::chrono::steady_clock::time_point::max());
      wait = job->wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_await std::move(wait);
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  if (outcome == Outcome::cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted, "blocking work");
  }
  co_return outcome == Outcome::done;
}

}  // namespace quorvex
