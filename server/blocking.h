#pragma once
// Running blocking work (SQLite statements, waiting for a pooled connection,
// file reads) off the network threads. A BlockingPool is a fixed set of
// threads; run_blocking hands it one function and suspends the calling
// coroutine until the function returns, so a slow query never holds up an
// unrelated request such as /api/health.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex::server {

// A fixed pool of threads for blocking calls. Destroying it waits for the
// functions already handed to it.
struct BlockingPool {
  explicit BlockingPool(std::size_t threads) : threads_(threads) {}
  ~BlockingPool() { threads_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::thread_pool::executor_type executor() { return threads_.get_executor(); }

 private:
  boost::asio::thread_pool threads_;
};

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

}  // namespace quorvex::server
