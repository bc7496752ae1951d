#pragma once
// How a test waits for what it expects to happen: for the event itself (a
// line printed, a process exited, a port answering, a record written),
// polled, up to a ceiling that only a fault reaches. CI may run the tests on
// two busy cores, where a start that takes a second alone takes many; a test
// that passes waits only as long as its event takes, so a high ceiling costs
// nothing. Tests whose subject is time itself (a time-out firing, nothing
// happening within a window) keep their own figures.

#include <chrono>
#include <thread>

namespace quorvex::testing {

// The longest a test waits for an event before it calls it missing.
inline constexpr std::chrono::milliseconds kEventCeiling = std::chrono::seconds(120);

// Asks `happened` at once and then every `poll` until it says true (true),
// or until `ceiling` has passed (false). A costly question (a look at the
// screen) is asked less often.
template <class Happened>
bool wait_until(Happened&& happened, std::chrono::milliseconds ceiling = kEventCeiling,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  for (;;) {
    if (happened()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace quorvex::testing
