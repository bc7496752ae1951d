#include "desktop/launcher_task.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex::desktop {

namespace asio = boost::asio;

namespace {

Status run_guarded(const std::function<Status()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"unknown failure"};
  }
}

}  // namespace

asio::awaitable<Status> run_on_own_thread(std::function<Status()> work,
                                          std::function<void()> on_thread_end) {
  auto initiate = [work = std::move(work),
                   on_thread_end = std::move(on_thread_end)](auto handler) mutable {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    try {
      std::thread([work = std::move(work), handler = std::move(handler), guard = std::move(guard),
                   on_thread_end]() mutable {
        Status result = run_guarded(work);
        {
          auto executor = guard.get_executor();
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
          guard.reset();
        }
        if (on_thread_end) on_thread_end();
      }).detach();
    } catch (const std::system_error&) {
      if (on_thread_end) on_thread_end();
      throw;
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      std::move(initiate), asio::use_awaitable);
}

asio::awaitable<Status> ensure_server_running_async(std::shared_ptr<Launcher> launcher) {
  {
    std::lock_guard lock(launcher->shutdown_mutex);
    ++launcher->startup_threads;
  }
  // Named, not temporaries of the co_await expression: g++ 12 destroys
  // such temporaries twice.
  std::function<Status()> work = [launcher] { return ensure_server_running(*launcher); };
  std::function<void()> thread_ended = [launcher] {
    {
      std::lock_guard lock(launcher->shutdown_mutex);
      --launcher->startup_threads;
    }
    launcher->shutdown_cv.notify_all();
  };
  asio::awaitable<Status> started = run_on_own_thread(std::move(work), std::move(thread_ended));
  co_return co_await std::move(started);
}

bool wait_for_startup_threads(const Launcher& launcher, milliseconds limit) {
  std::unique_lock lock(launcher.shutdown_mutex);
  return launcher.shutdown_cv.wait_for(lock, limit, [&] { return launcher.startup_threads == 0; });
}

LauncherHooks launcher_hooks(std::shared_ptr<Launcher> launcher) {
  return LauncherHooks{
      .ensure_server_running = [launcher] { return ensure_server_running_async(launcher); },
      .start_worker_watchdog = [launcher] { start_worker_watchdog(launcher); },
      .stop_server = [launcher] { stop_server(*launcher); },
      .shutting_down = [launcher] { return is_shutting_down(*launcher); },
  };
}

}  // namespace quorvex::desktop
