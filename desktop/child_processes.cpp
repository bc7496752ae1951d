// The child slots of the launcher, the exit path, and clearing ports and the
// process table of what earlier runs left behind.

#include <unistd.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace

void say(const Launcher& launcher, std::string_view message) {
  launcher.console.out(std::string(kLinePrefix) + std::string(message));
}

void warn(const Launcher& launcher, std::string_view message) {
  launcher.console.err(std::string(kLinePrefix) + std::string(message));
}

void store_child(Launcher& launcher, ChildSlot& slot, ChildProcess child) {
  std::lock_guard lock(slot.mutex);
  if (is_shutting_down(launcher)) {
    // The exit path has emptied the slots already: nothing started now may
    // outlive the desktop.
    kill_and_reap(child);
    return;
  }
  std::optional<ChildProcess> previous = std::exchange(slot.child, std::move(child));
  if (previous) kill_and_reap(*previous);
}

Status spawn_into_slot(Launcher& launcher, ChildSlot& slot, const SpawnRequest& command) {
  std::lock_guard spawning(launcher.spawn_mutex);
  if (is_shutting_down(launcher)) return Error{kShuttingDownError};
  auto child = spawn_process(command);
  if (!child.ok()) return std::move(child).take_error();
  store_child(launcher, slot, std::move(child).value());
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
