#pragma once
// Running blocking work (SQLite statements, waiting for a pooled connection,
// file reads) off the network threads. A BlockingPool is a fixed set of
// threads; run_blocking hands it one function and suspends the calling
// coroutine until the function returns, so a slow query never holds up an
// unrelated request such as /api/health.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex {

// A fixed pool of threads for blocking calls. Destroying it waits for the
// functions already handed to it, so it must not be destroyed on one of its
// own threads (a thread cannot wait for itself): an owner that may let go of
// it there hands it to release_blocking_pool.
struct BlockingPool {
  explicit BlockingPool(std::size_t threads) : threads_(threads) {}
  ~BlockingPool() { threads_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::thread_pool::executor_type executor() { return threads_.get_executor(); }

 private:
  boost::asio::thread_pool threads_;
};

// Destroys `pool` wherever its owner lets go of it. On a thread of the pool
// itself (a job held the last reference to the owner) a detached thread
// waits for the pool's threads instead, this one among them: it finishes the
// job it is in, then leaves the pool's run loop, and only then is the pool
// freed.
inline void release_blocking_pool(std::unique_ptr<BlockingPool> pool) {
  if (pool && pool->executor().running_in_this_thread()) {
    std::thread([pool = std::move(pool)] {}).detach();
  }
}

template <class Value>
boost::asio::awaitable<Value> unwrap_blocking_value(
    boost::asio::awaitable<std::optional<Value>> pending) {
  co_return std::move(*co_await std::move(pending));
}

// Runs `work()` on one of `pool`'s threads; co_await the result to resume
// the caller on its own executor with `work`'s value. An exception thrown by
// `work` is rethrown in the caller. `work` must not touch objects that only
// the calling connection may use.
//
// g++ 12 miscompiles a lambda that captures by value when it is created
// inside a co_await expression (its captured strings end up pointing into a
// stale copy): create the lambda as a named variable first, then
//   auto work = [name = std::string(...)] { ... };
//   auto value = co_await run_blocking(pool, std::move(work));
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(BlockingPool& pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  if constexpr (std::is_void_v<Value>) {
    return boost::asio::co_spawn(
        pool.executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
          work();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    // co_spawn needs a default-constructible value (it makes one when the
    // coroutine throws); Result<T> is not, so the value travels in an optional.
    return unwrap_blocking_value(boost::asio::co_spawn(
        pool.executor(),
        [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Value>> {
          co_return std::optional<Value>(work());
        },
        boost::asio::use_awaitable));
  }
}

// One piece of work handed to run_blocking_unless_late: who got to it first,
// the pool thread (started) or the caller's deadline (abandoned).
//
// The pool thread may hold the last reference to the job long after the
// caller has gone (an abandoned job still waits in the pool's queue), and by
// then the caller's io_context may be destroyed. So the caller's timer lives
// here only while the caller does: the caller empties `wake` when it leaves,
// and the pool thread posts to the caller only while `wake` is there.
template <class Value>
struct LateableJob {
  explicit LateableJob(boost::asio::any_io_executor executor) : wake(std::in_place, std::move(executor)) {}
  enum class State { queued, started, abandoned, done };
  std::mutex mutex;
  State state = State::queued;
  std::optional<Value> value;
  std::exception_ptr failure;
  std::optional<boost::asio::steady_timer> wake;  // on the caller's executor; guarded by `mutex`
};

// Empties the job's timer when the awaiting coroutine ends, however it ends:
// returning, throwing, or its frame destroyed with the caller's io_context.
template <class Job>
struct LeaveLateableJob {
  std::shared_ptr<Job> job;
  ~LeaveLateableJob() {
    std::lock_guard lock(job->mutex);
    job->wake.reset();
  }
};

// Like run_blocking, but gives up when no thread of `pool` has begun `work`
// by `deadline` (every thread busy with earlier work): the result is then
// nullopt and `work` is never run. Work that has begun is awaited to its
// end, however long it takes, so its effects and its result are never lost.
// The caller's executor must run one handler at a time (a strand or a
// one-thread context), as a connection's does.
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> run_blocking_unless_late(
    BlockingPool& pool, std::chrono::steady_clock::time_point deadline, Work work) {
  using Value = std::invoke_result_t<Work&>;
  using Job = LateableJob<Value>;
  auto job = std::make_shared<Job>(co_await boost::asio::this_coro::executor);
  LeaveLateableJob<Job> leave{job};
  auto body = [job, work = std::move(work)]() mutable {
    {
      std::lock_guard lock(job->mutex);
      if (job->state == Job::State::abandoned) return;
      job->state = Job::State::started;
    }
    std::optional<Value> value;
    std::exception_ptr failure;
    try {
      value.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(job->mutex);
    job->value = std::move(value);
    job->failure = failure;
    job->state = Job::State::done;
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
  for (;;) {
    boost::asio::awaitable<std::tuple<boost::system::error_code>> wait;
    {
      std::lock_guard lock(job->mutex);
      if (job->state == Job::State::done) break;
      if (job->state == Job::State::queued && std::chrono::steady_clock::now() >= deadline) {
        job->state = Job::State::abandoned;
        co_return std::nullopt;
      }
      if (job->state == Job::State::started) job->wake->expires_at(std::chrono::steady_clock::time_point::max());
      wait = job->wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_await std::move(wait);
  }
  if (job->failure) std::rethrow_exception(job->failure);
  co_return std::move(job->value);
}

}  // namespace quorvex
