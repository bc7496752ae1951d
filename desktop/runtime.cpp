/*
 * Wraps one io_context and its runner threads behind helpers to start it, get its executor, stop
 * it and spawn detached tasks. The work guard made at start keeps run() from returning while the
 * queue is empty. stop_runtime therefore must drop the guard and stop the context before it joins
 * the threads.
 */
#include "desktop/runtime.h"

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvex::desktop {

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive;
  std::vector<std::thread> threads;
};

std::shared_ptr<Runtime> start_runtime(unsigned threads) {
  auto runtime = std::make_shared<Runtime>();
  // The guard is taken before any thread starts, so no thread can find an empty queue and exit
  // early.
  runtime->keep_alive.emplace(runtime->io.get_executor());
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // Each thread holds a raw pointer to io, so the Runtime must outlive them; stop_runtime joins
    // them.
    runtime->threads.emplace_back([io = &runtime->io] { io->run(); });
  }
  return runtime;
}

asio::any_io_executor runtime_executor(const Runtime& runtime) {
  return const_cast<asio::io_context&>(runtime.io).get_executor();
}

void stop_runtime(Runtime& runtime) {
  runtime.keep_alive.reset();
  runtime.io.stop();
  for (auto& thread : runtime.threads) {
    if (thread.joinable()) thread.join();
  }
  // Clearing the list is what makes a second call a no-op.
  runtime.threads.clear();
}

void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<void> task,
                    std::function<void(std::string_view)> report_failure) {
  asio::co_spawn(executor, std::move(task),
                 [report = std::move(report_failure)](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     report(std::string("background task failed: ") + e.what());
                   } catch (...) {
                     report("background task failed");
                   }
                 });
}

}  // namespace quorvex::desktop
