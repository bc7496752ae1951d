#pragma once
// The application handle that the desktop's tasks, windows, menu and commands
// receive: the shell, the async runtime, the managed shared state and the
// console, held together behind one shared pointer.

#include <memory>

#include "desktop/console.h"
#include "desktop/managed_state.h"
#include "desktop/runtime.h"
#include "desktop/shell.h"

namespace quorvex::desktop {

struct App {
  Shell shell;
  // Where spawned tasks run.
  asio::any_io_executor runtime;
  ManagedState managed;
  Console console;
};
using AppHandle = std::shared_ptr<App>;

// Starts `task` on the app's runtime and lets go of it. A failure escaping
// the task is written to the app's standard error as one prefixed line.
void spawn_task(const AppHandle& app, asio::awaitable<void> task);

}  // namespace quorvex::desktop
