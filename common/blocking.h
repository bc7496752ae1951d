#pragma once
// Running blocking work (SQLite statements, waiting for a pooled connection,
// file reads) off the network threads. A BlockingPool is a fixed set of
// threads; run_blocking hands it one function and suspends the calling
// coroutine until the function returns, so a slow query never holds up an
// unrelated request such as /api/health.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quorvex {

// A fixed pool of threads for blocking calls. Destroying it waits for the
// functions already handed to it, so it must not be destroyed on one of its
// own threads (a thread cannot wait for itself): an owner that may let go of
// it there hands it to release_blocking_pool. A pool may outlive the
// contexts whose coroutines await it (one that is never destroyed serves
// every server made in a process): once a caller's context is being
// destroyed, or the caller's coroutine is gone, the pool's threads no longer
// touch that context, its executors or strands, and the caller's suspended
// frame is destroyed with its context while its work runs on.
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

// The untyped steps of run_blocking and run_blocking_unless_late, compiled
// once (common/blocking.cpp). Each handler hands these functions work of its
// own type; were they templates, every handler would compile its own copy of
// Asio's coroutine, timer and posting machinery. `work` must not throw (the
// typed functions below catch what theirs throws).
//
// Runs `work` on one of `pool`'s threads and resumes the caller when it has.
// A cancellation of the caller's coroutine does not reach `work`: it runs
// and is awaited to its end, and the caller meets the cancellation at its
// next wait. Should the caller's context be destroyed meanwhile, `work` still
// runs to its end and no one is resumed.
boost::asio::awaitable<void> run_on_blocking_thread(BlockingPool& pool, std::function<void()> work);
// As above unless no thread of `pool` has begun `work` by `deadline`: false
// then, and `work` never runs. Work that has begun is awaited to its end.
// A cancellation of the caller's coroutine (its client went away) before a
// thread has begun `work` drops it the same way, and the call throws
// boost::system::system_error (asio::error::operation_aborted); once `work`
// has begun, it is awaited to its end as above (whatever the caller holds
// for it, such as a turn on a bounded lane, stays held until then).
// The caller's executor must run one handler at a time.
boost::asio::awaitable<bool> run_on_blocking_thread_unless_late(BlockingPool& pool,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::function<void()> work);

// What typed work left behind on the blocking thread, for the caller.
template <class Value>
struct BlockingOutcome {
  std::optional<Value> value;
  std::exception_ptr failure;

  template <class Work>
  void run(Work& work) {
    try {
      value.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
  }
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr failure;

  template <class Work>
  void run(Work& work) {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  }
};

// Wraps `work` as the untyped steps take it: the work itself stays on the
// blocking thread's side (and is destroyed there), its outcome is shared with
// the caller.
template <class Value, class Work>
std::function<void()> blocking_step(std::shared_ptr<BlockingOutcome<Value>> outcome, Work work) {
  auto held = std::make_shared<Work>(std::move(work));
  return [outcome = std::move(outcome), held = std::move(held)] { outcome->run(*held); };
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
  auto outcome = std::make_shared<BlockingOutcome<Value>>();
  auto step = run_on_blocking_thread(pool, blocking_step(outcome, std::move(work)));
  co_await std::move(step);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<Value>) co_return std::move(*outcome->value);
}

// Like run_blocking, but gives up when no thread of `pool` has begun `work`
// by `deadline` (every thread busy with earlier work): the result is then
// nullopt and `work` is never run. Work that has begun is awaited to its
// end, however long it takes, so its effects and its result are never lost.
// A cancelled caller whose `work` has not begun gets operation_aborted
// (run_on_blocking_thread_unless_late).
// The caller's executor must run one handler at a time (a strand or a
// one-thread context), as a connection's does.
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> run_blocking_unless_late(
    BlockingPool& pool, std::chrono::steady_clock::time_point deadline, Work work) {
  using Value = std::invoke_result_t<Work&>;
  auto outcome = std::make_shared<BlockingOutcome<Value>>();
  auto step = run_on_blocking_thread_unless_late(pool, deadline, blocking_step(outcome, std::move(work)));
  if (!co_await std::move(step)) co_return std::nullopt;
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  co_return std::move(outcome->value);
}

}  // namespace quorvex
