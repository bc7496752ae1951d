#pragma once
// The launcher as a task of the desktop's async runtime. The launcher blocks
// (probes, pauses, spawns) for up to a minute or more; run that way it never
// holds one of the runtime's few threads.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "desktop/server_launcher.h"

namespace quorvex::desktop {

// Runs `work` on a thread of its own and resumes the awaiting coroutine on
// its executor with the result. The thread is detached: when the runtime
// stops first, the result is dropped.
boost::asio::awaitable<Status> run_on_own_thread(std::function<Status()> work);

// ensure_server_running of `launcher`, awaited without blocking the runtime.
boost::asio::awaitable<Status> ensure_server_running_async(std::shared_ptr<Launcher> launcher);

}  // namespace quorvex::desktop
