#include "tests/server/support/failing_write.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvex::server::testing {
namespace {

struct ArmedWrite {
  std::size_t bytes = 0;
  std::function<void()> before_failing;
  int error = ENOSPC;
};

std::mutex armed_mutex;
std::optional<ArmedWrite> armed;
// Looked at first without the lock: most writes are not armed.
std::atomic<bool> any_armed = false;

// The armed write when `bytes` are its size, disarmed; nothing otherwise.
std::optional<ArmedWrite> take_armed(std::size_t bytes) {
  if (!any_armed.load()) return std::nullopt;
  std::lock_guard lock(armed_mutex);
  if (!armed || armed->bytes != bytes) return std::nullopt;
  std::optional<ArmedWrite> taken = std::move(armed);
  armed.reset();
  any_armed = false;
  return taken;
}

}  // namespace

void fail_next_write_of(std::size_t bytes, std::function<void()> before_failing, int error) {
  std::lock_guard lock(armed_mutex);
  armed = ArmedWrite{bytes, std::move(before_failing), error};
  any_armed = true;
}

bool failing_write_armed() { return any_armed.load(); }

}  // namespace quorvex::server::testing

extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const auto next = reinterpret_cast<Pwrite>(::dlsym(RTLD_NEXT, "pwrite"));
  if (std::optional<quorvex::server::testing::ArmedWrite> failing = quorvex::server::testing::take_armed(bytes)) {
    if (failing->before_failing) failing->before_failing();
    errno = failing->error;
    return -1;
  }
  return next(fd, data, bytes, offset);
}
