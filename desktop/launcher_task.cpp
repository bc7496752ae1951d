#include "desktop/launcher_task.h"

#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex::desktop {

namespace asio = boost::asio;

asio::awaitable<Status> run_on_own_thread(std::function<Status()> work) {
  auto initiate = [work = std::move(work)](auto handler) mutable {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    std::thread([work = std::move(work), handler = std::move(handler),
                 guard = std::move(guard)]() mutable {
      Status result = work();
      auto executor = guard.get_executor();
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
      guard.reset();
    }).detach();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
      std::move(initiate), asio::use_awaitable);
}

asio::awaitable<Status> ensure_server_running_async(std::shared_ptr<Launcher> launcher) {
  co_return co_await run_on_own_thread([launcher] { return ensure_server_running(*launcher); });
}

}  // namespace quorvex::desktop
