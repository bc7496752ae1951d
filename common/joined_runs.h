#pragma once
// One run of an expensive piece of work shared by the callers that ask for
// it at the same time.
//
// A caller that finds no run of its key going starts one on its own thread.
// A caller that arrives while a run is going waits for that run to end and
// then shares the next run with every caller that arrived meanwhile. So a
// run starts only after each of its callers asked, and sees all that any of
// them could see when asking (a write it made or saw committed before); a
// caller never gets the value of a run that began before it arrived. At
// most one run of a key goes at a time, so N callers at once cost at most
// two runs and the memory of one.
//
// A run may wait a short gathering time before it starts, so that callers
// asking at nearly the same moment (a page's requests, several windows)
// share one run instead of the first going alone and the rest after it.
//
// Thread-safe. Callers block while they wait.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvex {

template <class Key, class Value>
class JoinedRuns {
 public:
  explicit JoinedRuns(std::chrono::milliseconds gathering = std::chrono::milliseconds(0)) : gathering_(gathering) {}

  // The value of a run of `work()` (called on this thread or another
  // caller's), each caller getting its own copy; rethrows what that run of
  // `work` threw.
  template <class Work>
  Value run(const Key& key, Work&& work) {
    std::unique_lock lock(mutex_);
    Line& line = lines_[key];  // a map's elements stay where they are
    ++line.callers;
    if (!line.next) line.next = std::make_shared<Run>();
    const std::shared_ptr<Run> mine = line.next;
    changed_.wait(lock, [&] { return mine->done || !line.running; });
    if (!mine->done) {
      // Nothing runs and this caller's run has not started: it starts after
      // the gathering time, and whoever arrives from then on waits for the
      // run after it. Callers arriving meanwhile join it.
      line.running = true;
      if (gathering_.count() > 0) changed_.wait_for(lock, gathering_, [] { return false; });
      line.next.reset();
      lock.unlock();
      try {
        mine->value.emplace(work());
      } catch (...) {
        mine->error = std::current_exception();
      }
      lock.lock();
      mine->done = true;
      line.running = false;
      changed_.notify_all();
    }
    if (--line.callers == 0) lines_.erase(key);
    lock.unlock();
    if (mine->error) std::rethrow_exception(mine->error);
    return *mine->value;
  }

  // The callers of `key` inside run() now, running or waiting.
  std::size_t callers(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto found = lines_.find(key);
    return found == lines_.end() ? 0 : found->second.callers;
  }

 private:
  struct Run {
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
  };
  struct Line {
    bool running = false;
    std::shared_ptr<Run> next;  // the run the next callers join, not yet started
    std::size_t callers = 0;    // callers of the key not yet returned
  };

  const std::chrono::milliseconds gathering_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Key, Line> lines_;
};

}  // namespace quorvex
