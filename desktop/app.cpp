/*
 * Runs a task detached on the app's runtime, writing any escaping failure as a prefixed console
 * error line.
 */
#include "desktop/app.h"

#include <string>

#include "desktop/bundle.h"

namespace quorvex::desktop {

void spawn_task(const AppHandle& app, asio::awaitable<void> task) {
  spawn_detached(app->runtime, std::move(task), [console = app->console](std::string_view line) {
    console.err(std::string(kLinePrefix) + std::string(line));
  });
}

}  // namespace quorvex::desktop
