#include "common/blocking.h"

#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/client_end.h"

namespace quorvex {
namespace {

// Whether a caller's execution context still takes handlers from a pool
// thread. A context's destruction begins by shutting its services down, the
// last added first; its scheduler, made with the context, goes last and then
// destroys the handlers still queued in it without its lock (the frames of
// callers suspended on their work among them). A pool thread posting to it
// then would race with that. This service, added at the context's first
// blocking call and so shut down before its scheduler, closes the way first.
struct CallerContext {
  std::mutex mutex;
  bool open = true;  // guarded by `mutex`
};

class ClosesWithTheCallersContext : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ClosesWithTheCallersContext(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  const std::shared_ptr<CallerContext> context = std::make_shared<CallerContext>();

 private:
  void shutdown() override {
    std::lock_guard lock(context->mutex);
    context->open = false;
  }
};

// One piece of work handed to a pool: who got to it first, the pool thread
// (started) or the caller, giving up on it while it was still queued
// (abandoned).
//
// The pool thread may hold the last reference to the job long after the
// caller has gone (an abandoned job still waits in the pool's queue, begun
// work runs on after the caller's context was destroyed with the caller's
// frame in it). So the caller's timer lives here only while the caller does:
// the caller empties `wake` when it leaves, and the pool thread posts to the
// caller only while `wake` is there and the caller's context is open.
struct BlockingJob {
  explicit BlockingJob(boost::asio::any_io_executor executor)
      : caller(boost::asio::use_service<ClosesWithTheCallersContext>(
                   boost::asio::query(executor, boost::asio::execution::context))
                   .context),
        wake(std::in_place, std::move(executor)) {}
  enum class State { queued, started, abandoned, done };
  const std::shared_ptr<CallerContext> caller;
  std::mutex mutex;
  State state = State::queued;
  std::optional<boost::asio::steady_timer> wake;  // on the caller's executor; guarded by `mutex`
};

// Empties the job's timer when the awaiting coroutine ends, however it ends:
// returning, throwing, or its frame destroyed with the caller's io_context.
struct LeaveBlockingJob {
  std::shared_ptr<BlockingJob> job;
  ~LeaveBlockingJob() {
    std::lock_guard lock(job->mutex);
    job->wake.reset();
  }
};

// What a cancellation of the caller does to work still queued.
enum class WhenCancelled { drop_queued_work, await_the_work };

// Hands `work` to `pool` and waits on the caller's executor until it is done
// (true), or until the caller gives it up while it is still queued: at
// `deadline` (false) or, with drop_queued_work, on a cancellation
// (operation_aborted). Begun work is always awaited to its end.
boost::asio::awaitable<bool> await_blocking_work(BlockingPool& pool, std::chrono::steady_clock::time_point deadline,
                                                 WhenCancelled when_cancelled, std::function<void()> work) {
  auto job = std::make_shared<BlockingJob>(co_await boost::asio::this_coro::executor);
  LeaveBlockingJob leave{job};
  auto body = [job, work = std::move(work)] {
    {
      std::lock_guard lock(job->mutex);
      if (job->state == BlockingJob::State::abandoned) return;
      job->state = BlockingJob::State::started;
    }
    work();
    std::lock_guard lock(job->mutex);
    job->state = BlockingJob::State::done;
    // The timer may only be touched on its own executor, and only while the
    // caller is still there to be woken.
    if (!job->wake) return;
    std::lock_guard open(job->caller->mutex);
    if (!job->caller->open) return;
    boost::asio::post(job->wake->get_executor(), [job] {
      std::lock_guard lock(job->mutex);
      if (job->wake) job->wake->cancel();
    });
  };
  boost::asio::post(pool.executor(), std::move(body));
  {
    std::lock_guard lock(job->mutex);
    job->wake->expires_at(deadline);
  }
  // A cancellation decides at most while the work is queued; begun work is
  // awaited through it, so this coroutine's own waits must not throw it.
  const bool throws_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  enum class Outcome { done, late, cancelled };
  Outcome outcome;
  for (;;) {
    boost::asio::awaitable<std::tuple<boost::system::error_code>> wait;
    const bool cancelled = when_cancelled == WhenCancelled::drop_queued_work &&
                           gives_up((co_await boost::asio::this_coro::cancellation_state).cancelled());
    {
      std::lock_guard lock(job->mutex);
      if (job->state == BlockingJob::State::done) {
        outcome = Outcome::done;
        break;
      }
      if (job->state == BlockingJob::State::queued && (cancelled || std::chrono::steady_clock::now() >= deadline)) {
        job->state = BlockingJob::State::abandoned;
        outcome = cancelled ? Outcome::cancelled : Outcome::late;
        break;
      }
      if (job->state == BlockingJob::State::started) job->wake->expires_at(std::chrono::steady_clock::time_point::max());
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

}  // namespace

boost::asio::awaitable<void> run_on_blocking_thread(BlockingPool& pool, std::function<void()> work) {
  auto done = await_blocking_work(pool, std::chrono::steady_clock::time_point::max(), WhenCancelled::await_the_work,
                                  std::move(work));
  co_await std::move(done);
}

boost::asio::awaitable<bool> run_on_blocking_thread_unless_late(BlockingPool& pool,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::function<void()> work) {
  return await_blocking_work(pool, deadline, WhenCancelled::drop_queued_work, std::move(work));
}

}  // namespace quorvex
