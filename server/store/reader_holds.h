#pragma once
// Heavy reads that step out for the log's upkeep.
//
// The write-ahead log can be started over only at a moment when no read
// transaction uses it (server/store/wal_keeper.h), and a heavy read that
// holds one read transaction for seconds (the momentum list) keeps that
// moment away for as long, while the writers grow the log. Such a read
// registers as pausable; at each point where it can end its read
// transaction and begin another (between two pieces of its answer) it
// looks whether the log's keeper asks the readers to step out, and if so
// ends its transaction, waits until the keeper has cut the log, and begins
// a new one. A read that registers while the keeper asks waits before it
// begins its transaction. Every such wait ends after kStepOutCeiling at
// most: the read then goes on whether the log was cut or not.
//
// The keeper's side (asking the reads to step out, holding the pool's
// connections and its heavy lane) is in server/store/reader_holds_internal.h.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace quorvex::server::db {

struct Pool;

inline constexpr std::chrono::milliseconds kStepOutCeiling{2000};

// One heavy read's registration, from before it begins its read transaction
// until it leaves. Used by one thread at a time (not necessarily the same).
class PausableRead {
 public:
  PausableRead() = default;  // not registered
  PausableRead(PausableRead&& other) noexcept
      : pool_(std::move(other.pool_)), inside_(std::exchange(other.inside_, false)) {}
  PausableRead& operator=(PausableRead&& other) noexcept;
  PausableRead(const PausableRead&) = delete;
  PausableRead& operator=(const PausableRead&) = delete;
  ~PausableRead() { leave(); }

  // Registers a read of `pool` about to begin its read transaction, first
  // waiting while the keeper asks the readers to step out (kStepOutCeiling
  // at most): registered from the start of that wait, as a read outside its
  // read transaction. Blocks.
  static PausableRead enter(std::shared_ptr<Pool> pool);

  // Whether the keeper asks the readers to step out now: a cheap look, for
  // every point where the read could; false once left.
  bool asked() const;

  // Waits until `done()` says true or the keeper asks the readers to step
  // out: true when it asks and `done()` is still false (the caller steps
  // out and may wait again). `done` is asked again whenever the function
  // waker() gave is called. A read not registered waits for nothing and
  // answers false. Blocks.
  bool wait_unless_asked(const std::function<bool()>& done) const;

  // What wakes wait_unless_asked, to be called (from any thread) once
  // `done()` has turned true; it does nothing for a read not registered.
  std::function<void()> waker() const;

  // Tells that the read has ended its read transaction for good, while
  // what it read is still being worked on under its turn (so the log's
  // keeper neither waits for it nor takes it for heavy work that cannot
  // step out); it no longer steps out. Nothing when not registered.
  void reading_ended();

  // Ends the registration (the read cannot step out after all, or it
  // ended); nothing when not registered.
  void leave();

 private:
  std::shared_ptr<Pool> pool_;
  bool inside_ = false;  // counted as inside a read transaction
};

}  // namespace quorvex::server::db
