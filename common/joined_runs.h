#pragma once
// One run of an expensive piece of work shared by the callers that ask for
// it at the same time.
//
// A caller that finds no run of its key going starts one. A caller that
// arrives while a run is going waits for that run to end and then shares
// the next run with every caller that arrived meanwhile. So a run starts
// only after each of its callers asked, and sees all that any of them could
// see when asking (a write it made or saw committed before); a caller never
// gets the value of a run that began before it arrived. At most one run of
// a key goes at a time, so N callers at once cost at most two runs and the
// memory of one.
//
// A run may wait a short gathering time before it starts, so that callers
// asking at nearly the same moment (a page's requests, several windows)
// share one run instead of the first going alone and the rest after it.
//
// Callers are coroutines, and a caller waiting for a run is suspended: it
// holds no thread, and nothing else that the caller did not take itself
// before asking. A caller whose coroutine is cancelled (its client went
// away) stops waiting with operation_aborted (common/wakeup.h); the run goes
// on for the others, and runs to its end even when no caller is left. The work is a coroutine too, so it can take its own turn
// on a bounded lane and go to a blocking pool; its deadlines are its own
// (a run has no time limit here, and a caller waits for as long as the run
// it shares takes).
//
// Thread-safe. A caller's executor must run one handler at a time (a strand
// or a one-thread io_context), as every connection's does; the run itself
// goes on the executor of the caller that opened it. The JoinedRuns object
// must outlive its runs (a function-local static does).

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/wakeup.h"

namespace quorvex {

template <class Key, class Value>
class JoinedRuns {
 public:
  explicit JoinedRuns(std::chrono::milliseconds gathering = std::chrono::milliseconds(0)) : gathering_(gathering) {}

  // The value of a run of `work()`, a callable returning
  // boost::asio::awaitable<Value>; each caller gets its own copy. Rethrows
  // what that run of `work` threw. The run calls the `work` of the caller
  // that opened it, so `work` must own what it uses (capture by value): it
  // may run on after that caller is gone.
  //
  // As everywhere with g++ 12, name `work` before the co_await:
  //   auto work = [pool]() -> boost::asio::awaitable<Value> { ... };
  //   Value value = co_await runs.run(key, std::move(work));
  template <class Work>
  boost::asio::awaitable<Value> run(Key key, Work work) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto wakeup = std::make_shared<Wakeup>();
    std::shared_ptr<Run> mine;
    bool opens = false;
    {
      std::lock_guard lock(mutex_);
      Line& line = lines_[key];  // a map's elements stay where they are
      ++line.callers;
      if (!line.next) {
        line.next = std::make_shared<Run>();
        line.next->work = std::function<boost::asio::awaitable<Value>()>(std::move(work));
        line.next->executor = executor;
      }
      mine = line.next;
      mine->waiters.push_back(wakeup);
      if (!line.running) opens = line.running = true;
    }
    Leave leave{this, key};
    if (opens) start(key, mine);
    co_await Wakeup::wait(wakeup, std::chrono::steady_clock::time_point::max());
    if (mine->error) std::rethrow_exception(mine->error);
    co_return *mine->value;
  }

  // The callers of `key` inside run() now, running or waiting.
  std::size_t callers(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto found = lines_.find(key);
    return found == lines_.end() ? 0 : found->second.callers;
  }

 private:
  struct Run {
    std::function<boost::asio::awaitable<Value>()> work;  // its first caller's
    boost::asio::any_io_executor executor;                 // its first caller's
    std::vector<std::shared_ptr<Wakeup>> waiters;          // guarded by mutex_
    // Written once by the run before it wakes its waiters.
    std::optional<Value> value;
    std::exception_ptr error;
  };
  struct Line {
    bool running = false;       // a run of the key has started and not ended
    std::shared_ptr<Run> next;  // the run the next callers join, not yet started
    std::size_t callers = 0;    // callers of the key not yet returned
  };

  // A caller leaving run(), however it leaves.
  struct Leave {
    JoinedRuns* runs;
    Key key;
    ~Leave() {
      std::lock_guard lock(runs->mutex_);
      auto found = runs->lines_.find(key);
      if (--found->second.callers == 0 && !found->second.running && !found->second.next) runs->lines_.erase(found);
    }
  };

  // Starts `run` (its line's next run, marked running) on its first
  // caller's executor. From now until it stops gathering, callers arriving
  // still join it. Never under the mutex: co_spawn may begin the run at once.
  void start(const Key& key, const std::shared_ptr<Run>& run) {
    boost::asio::co_spawn(run->executor, go(key, run), boost::asio::detached);
  }

  boost::asio::awaitable<void> go(Key key, std::shared_ptr<Run> run) {
    if (gathering_.count() > 0) {
      boost::asio::steady_timer gather(co_await boost::asio::this_coro::executor, gathering_);
      co_await gather.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    {
      std::lock_guard lock(mutex_);
      lines_[key].next.reset();  // whoever arrives from now on waits for the run after this one
    }
    try {
      run->value.emplace(co_await run->work());
    } catch (...) {
      run->error = std::current_exception();
    }
    std::vector<std::shared_ptr<Wakeup>> waiters;
    std::shared_ptr<Run> following;
    {
      std::lock_guard lock(mutex_);
      waiters = std::move(run->waiters);
      auto found = lines_.find(key);
      Line& line = found->second;
      // Callers that arrived during this run have the next one: it starts now.
      line.running = line.next != nullptr;
      if (line.next) {
        following = line.next;
      } else if (line.callers == 0) {
        lines_.erase(found);
      }
    }
    for (const std::shared_ptr<Wakeup>& waiter : waiters) waiter->signal();
    if (following) start(key, following);
  }

  const std::chrono::milliseconds gathering_;
  std::mutex mutex_;
  std::map<Key, Line> lines_;
};

}  // namespace quorvex
