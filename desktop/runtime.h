#pragma once
// The desktop's async runtime: one Asio io_context run by a few background
// threads. Long-lived tasks (start-up, sales monitor, scanner pump) and the
// tasks of menu items and commands run here as C++20 coroutines; the main
// thread stays free for the shell's event loop.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorvex::desktop {

namespace asio = boost::asio;

struct Runtime;

// Starts a runtime whose io_context is run by `threads` threads (at least
// one). It keeps running when it has no work, until stop_runtime.
std::shared_ptr<Runtime> start_runtime(unsigned threads);

// The executor that spawned tasks and timers use.
asio::any_io_executor runtime_executor(const Runtime& runtime);

// Stops the io_context and joins its threads. Tasks that were waiting are
// dropped; a thread that is blocked in a call finishes that call first.
// Must not be called from one of the runtime's own threads. Idempotent.
// Threads of its own (a BlockingPool awaited from the runtime's tasks) may
// still hold the runtime's executor after handing back a result: join them
// before the runtime itself is destroyed.
void stop_runtime(Runtime& runtime);

// Starts `task` on `executor` and lets go of it: nothing waits for its end.
// An exception that escapes the task is written as one line through
// `report_failure`; it never reaches the runtime's threads.
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::function<void(std::string_view)> report_failure);

}  // namespace quorvex::desktop
