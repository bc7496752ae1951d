#pragma once
// The launcher as a task of the desktop's async runtime. The launcher blocks
// (probes, pauses, spawns) for up to a minute or more; run that way it never
// holds one of the runtime's few threads.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "desktop/server_launcher.h"
#include "desktop/setup.h"

namespace quorvex::desktop {

// Runs `work` on a thread of its own and resumes the awaiting coroutine on
// its executor with the result (an exception escaping `work` becomes its
// error). The thread is detached: when the runtime stops first, the result
// is dropped. `on_thread_end`, when given, runs last on that thread, once it
// has let go of the executor (or at once when no thread could be started),
// so that whoever owns the runtime can wait for it before destroying it.
boost::asio::awaitable<Status> run_on_own_thread(std::function<Status()> work,
                                                 std::function<void()> on_thread_end = {});

// ensure_server_running of `launcher`, awaited without blocking the runtime.
// Counted in `launcher.startup_threads` while its thread runs.
boost::asio::awaitable<Status> ensure_server_running_async(std::shared_ptr<Launcher> launcher);

// Waits up to `limit` for every thread of ensure_server_running_async on
// `launcher` to end; true when none is left. Once shutdown is marked they
// end within one readiness probe. Call it before the runtime is destroyed.
bool wait_for_startup_threads(const Launcher& launcher, milliseconds limit);

// The start-up and exit hooks of the program over `launcher`: the start-up
// runs on a thread of its own (ensure_server_running_async), the watchdog,
// the exit path and the shutdown flag are the launcher's own.
LauncherHooks launcher_hooks(std::shared_ptr<Launcher> launcher);

}  // namespace quorvex::desktop
