// The child slots of the launcher, the exit path, and clearing ports and the
// process table of what earlier runs left behind.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "desktop/bundle.h"
#include "desktop/launcher_steps.h"
#include "desktop/server_launcher.h"

namespace quorvex::desktop {
namespace {

std::optional<pid_t> held_pid(ChildSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.child) return std::nullopt;
  return slot.child->pid;
}

bool holds_child(ChildSlot& slot) { return held_pid(slot).has_value(); }

// How long a report waits for the relay of a child that has ended to reach
// the end of its pipe (a grandchild may hold the pipe open longer).
constexpr std::chrono::milliseconds kRelayCloseWait{2000};

// A line kept in an ErrorTail is cut to this many bytes.
constexpr std::size_t kTailLineLimit = 4096;

void write_standard_error(std::string_view text) {
  while (!text.empty()) {
    ssize_t step = write(STDERR_FILENO, text.data(), text.size());
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) return;  // a stream that refuses is dropped, as the child's own write would be
    text.remove_prefix(static_cast<std::size_t>(step));
  }
}

// Passes everything read from `fd` on to the desktop's standard error (as it
// comes, or once released when `tail` holds it back), keeping the last line
// in `tail`; closes `fd` at its end. Runs on a thread of its own, which ends
// when every writer has closed the pipe.
void relay_standard_error(int fd, std::shared_ptr<ErrorTail> tail) {
  char buffer[4096];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // Written under the lock, so that text released by the launcher and
    // text arriving meanwhile keep their order.
    std::lock_guard lock(tail->mutex);
    const std::string_view text(buffer, static_cast<std::size_t>(count));
    if (tail->holding) {
      tail->held.append(text);
    } else {
      write_standard_error(text);
    }
    tail->partial.append(text);
    for (std::size_t end; (end = tail->partial.find('\n')) != std::string::npos;) {
      if (end > 0) tail->last_line = tail->partial.substr(0, std::min(end, kTailLineLimit));
      tail->partial.erase(0, end + 1);
    }
    // A "line" this long is no message: drop it rather than grow.
    if (tail->partial.size() > 16 * kTailLineLimit) tail->partial.clear();
  }
  close(fd);
  {
    std::lock_guard lock(tail->mutex);
    if (!tail->partial.empty()) tail->last_line = tail->partial.substr(0, kTailLineLimit);
    tail->partial.clear();
    tail->closed = true;
  }
  tail->closed_cv.notify_all();
}

}  // namespace

void say(const Launcher& launcher, std::string_view message) {
  launcher.console.out(std::string(kLinePrefix) + std::string(message));
}

void warn(const Launcher& launcher, std::string_view message) {
  launcher.console.err(std::string(kLinePrefix) + std::string(message));
}

void store_child(Launcher& launcher, ChildSlot& slot, ChildProcess child,
                 std::shared_ptr<ErrorTail> error_tail) {
  std::lock_guard lock(slot.mutex);
  if (is_shutting_down(launcher)) {
    // The exit path has emptied the slots already: nothing started now may
    // outlive the desktop.
    kill_and_reap(child);
    return;
  }
  std::optional<ChildProcess> previous = std::exchange(slot.child, std::move(child));
  slot.error_tail = std::move(error_tail);
  if (previous) kill_and_reap(*previous);
}

std::optional<std::string> ended_child_report(ChildSlot& slot) {
  std::optional<int> status;
  std::shared_ptr<ErrorTail> tail;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.child) return std::nullopt;
    status = try_reap(*slot.child);
    if (!status) return std::nullopt;
    tail = slot.error_tail;
  }
  std::string report = WIFEXITED(*status) ? "exited with status " + std::to_string(WEXITSTATUS(*status))
                       : WIFSIGNALED(*status) ? "was ended by signal " + std::to_string(WTERMSIG(*status))
                                              : "ended";
  if (tail) {
    // The pipe closes with the child's end; its last line may still be on
    // the way through the relay.
    std::unique_lock lock(tail->mutex);
    tail->closed_cv.wait_for(lock, kRelayCloseWait, [&] { return tail->closed; });
    if (!tail->last_line.empty()) {
      report += ": " + tail->last_line;
      if (const auto at = tail->held.rfind(tail->last_line); at != std::string::npos) {
        const bool line_end = at + tail->last_line.size() < tail->held.size() &&
                              tail->held[at + tail->last_line.size()] == '\n';
        tail->held.erase(at, tail->last_line.size() + (line_end ? 1 : 0));
      }
    }
  }
  return report;
}

void release_held_errors(ChildSlot& slot) {
  std::shared_ptr<ErrorTail> tail;
  {
    std::lock_guard lock(slot.mutex);
    tail = slot.error_tail;
  }
  if (!tail) return;
  std::lock_guard lock(tail->mutex);
  write_standard_error(tail->held);
  tail->held.clear();
  tail->holding = false;
}

Status spawn_into_slot(Launcher& launcher, ChildSlot& slot, const SpawnRequest& command,
                       bool relay_errors) {
  std::lock_guard spawning(launcher.spawn_mutex);
  if (is_shutting_down(launcher)) return Error{kShuttingDownError};
  int ends[2] = {-1, -1};
  if (!relay_errors || pipe2(ends, O_CLOEXEC) != 0) {
    auto child = spawn_process(command);
    if (!child.ok()) return std::move(child).take_error();
    store_child(launcher, slot, std::move(child).value());
    return ok_status();
  }
  SpawnRequest relayed = command;
  relayed.stderr_fd = ends[1];
  auto child = spawn_process(relayed);
  close(ends[1]);
  if (!child.ok()) {
    close(ends[0]);
    return std::move(child).take_error();
  }
  auto tail = std::make_shared<ErrorTail>();
  try {
    std::thread(relay_standard_error, ends[0], tail).detach();
  } catch (const std::system_error&) {
    // Without its reader the child's error lines are lost (it ignores
    // SIGPIPE); it still runs and is still reported when it ends.
    close(ends[0]);
    tail.reset();
  }
  store_child(launcher, slot, std::move(child).value(), std::move(tail));
  return ok_status();
}

void stop_child(Launcher& launcher, ChildSlot& slot, const std::string& label) {
  std::lock_guard lock(slot.mutex);
  std::optional<ChildProcess> child = std::exchange(slot.child, std::nullopt);
  if (!child) return;
  say(launcher, "Shutting down " + label + "...");
  kill_and_reap(*child);
}

void stop_server(Launcher& launcher) {
  mark_shutting_down(launcher);
  // A spawn under way finishes storing its child before the slots are read.
  { std::lock_guard wait_for_spawn(launcher.spawn_mutex); }
  bool had_server = holds_child(launcher.native_server_child);
  bool had_worker = holds_child(launcher.node_worker_child);
  stop_child(launcher, launcher.native_server_child, "server process");
  stop_child(launcher, launcher.node_worker_child, "companion Node worker");
  if (had_server) kill_orphaned_plenk_processes(launcher, launcher.settings.public_port);
  if (had_worker) kill_orphaned_plenk_processes(launcher, launcher.settings.worker_port);
}

void kill_orphaned_plenk_processes(Launcher& launcher, std::uint16_t port) {
  for (pid_t pid : find_port_listeners(port)) {
    if (!is_owned_by_current_user(pid)) continue;
    say(launcher, "Reclaiming port " + std::to_string(port) + " from orphaned PID " + std::to_string(pid));
    kill_foreign_process(pid);
  }
}

std::vector<pid_t> find_stray_workers(const std::vector<ProcessInfo>& processes,
                                      const std::string& runtime,
                                      const std::vector<pid_t>& held, uid_t uid) {
  std::vector<pid_t> strays;
  const std::string prefix = runtime + " ";
  for (const auto& process : processes) {
    std::string_view command = process.command;
    auto start = command.find_first_not_of(" \t\n\v\f\r");
    if (start == std::string_view::npos) continue;
    command.remove_prefix(start);
    if (!command.starts_with(prefix)) continue;
    if (command.find("src/main.ts") == std::string_view::npos) continue;
    if (std::find(held.begin(), held.end(), process.pid) != held.end()) continue;
    if (!is_acceptable_pid(process.pid) || process.uid != uid) continue;
    strays.push_back(process.pid);
  }
  return strays;
}

void kill_stray_workers(Launcher& launcher, const std::string& runtime) {
  if (!std::filesystem::path(runtime).is_absolute()) return;
  std::vector<pid_t> held;
  if (auto pid = held_pid(launcher.native_server_child)) held.push_back(*pid);
  if (auto pid = held_pid(launcher.node_worker_child)) held.push_back(*pid);
  for (pid_t pid : find_stray_workers(list_processes(), runtime, held, getuid())) {
    say(launcher, "Reaping stray Node worker PID " + std::to_string(pid));
    kill_foreign_process(pid);
  }
}

}  // namespace quorvex::desktop
