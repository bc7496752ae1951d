// The watchdog thread: replaces a public server or worker that has been
// down (port closed) or hung (port open) for too long.

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/http_client.h"
#include "desktop/launcher_steps.h"
#include "desktop/server_launcher.h"

namespace quorvex::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a process failing since `*since` is to be replaced now, and why:
// "down" with its port closed for the down limit, "hung" with it open for
// the hung limit. Starts the clock on the first failure.
std::optional<std::string> replacement_reason(const LauncherTimings& timings,
                                              std::optional<Clock::time_point>& since,
                                              std::uint16_t port) {
  if (!since) since = Clock::now();
  bool open = port_is_open(port, timings.port_test_timeout);
  auto failing = Clock::now() - *since;
  if (open && failing < timings.hung_after) return std::nullopt;
  if (!open && failing < timings.down_after) return std::nullopt;
  return std::string(open ? "hung" : "down");
}

void restart_public_server(Launcher& launcher) {
  const auto& settings = launcher.settings;
  if (!spawn_main_server(launcher)) return;
  // A restarted server that ends at once (its data folder now refuses
  // writes, say) is reported with its reason, not waited for.
  std::optional<std::string> ended;
  if (wait_for_started_server(launcher, settings.timings.restart_ready_limit, ended)) {
    say(launcher, "Watchdog: server restarted.");
  } else if (is_shutting_down(launcher)) {
    return;
  } else if (ended) {
    warn(launcher, "Watchdog: restarted server " + *ended);
  } else {
    warn(launcher, "Watchdog: server not healthy within " +
         seconds_text(settings.timings.restart_ready_limit) + ".");
  }
}

void watchdog_loop(Launcher& launcher) {
  const auto& settings = launcher.settings;
  const auto& timings = settings.timings;
  auto target = resolve_server_target();
  const bool native_mode = target.ok() && std::holds_alternative<NativeTarget>(target.value());
  std::optional<Clock::time_point> server_failing_since;
  std::optional<Clock::time_point> worker_failing_since;

  for (;;) {
    if (!pause_unless_shutting_down(launcher, timings.watchdog_pause)) return;

    bool server_healthy =
        probe_health(base_url(settings.public_port), timings.watchdog_probe_timeout);
    // The exit path may have stopped the server during the probe: a
    // restart now would only race it.
    if (is_shutting_down(launcher)) return;
    if (server_healthy) {
      server_failing_since.reset();
    } else if (auto reason =
                   replacement_reason(timings, server_failing_since, settings.public_port)) {
      warn(launcher, "Watchdog: server on port " + std::to_string(settings.public_port) + " is " + *reason +
           " — restarting…");
      stop_child(launcher, launcher.native_server_child, "server process (watchdog)");
      kill_orphaned_plenk_processes(launcher, settings.public_port);
      restart_public_server(launcher);
      server_failing_since.reset();
    }

    if (!native_mode || is_shutting_down(launcher)) continue;

    bool worker_healthy =
        probe_health(base_url(settings.worker_port), timings.watchdog_probe_timeout);
    if (is_shutting_down(launcher)) return;
    if (worker_healthy) {
      worker_failing_since.reset();
    } else if (auto reason =
                   replacement_reason(timings, worker_failing_since, settings.worker_port)) {
      warn(launcher, "Watchdog: Node worker is " + *reason + " — respawning…");
      stop_child(launcher, launcher.node_worker_child, "companion Node worker (watchdog)");
      kill_orphaned_plenk_processes(launcher, settings.worker_port);
      kill_stray_workers(launcher, resolve_node_binary());
      if (spawn_node_worker(launcher) && wait_for_worker(launcher)) {
        say(launcher, "Watchdog: Node worker respawned successfully.");
      }
      worker_failing_since.reset();
    }
  }
}

}  // namespace

void start_worker_watchdog(const std::shared_ptr<Launcher>& launcher) {
  if (launcher->watchdog_started.exchange(true)) return;
  try {
    std::thread([launcher] {
      watchdog_loop(*launcher);
      {
        std::lock_guard lock(launcher->watchdog_mutex);
        launcher->watchdog_ended = true;
      }
      launcher->watchdog_cv.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    warn(*launcher, std::string("failed to spawn thread: ") + error.what());
  }
}

bool wait_for_watchdog_end(Launcher& launcher, milliseconds limit) {
  std::unique_lock lock(launcher.watchdog_mutex);
  return launcher.watchdog_cv.wait_for(lock, limit, [&] { return launcher.watchdog_ended; });
}

bool probe_health(const std::string& base, milliseconds timeout) {
  auto answer = http_get(base + "/api/health", timeout);
  if (!answer.ok()) {
    // A client that cannot be set up must not make the watchdog kill a
    // healthy server: only a failed exchange counts against it.
    return answer.error().message == kClientSetupFailure;
  }
  return answer->status < 500;
}

bool spawn_main_server(Launcher& launcher) {
  const auto& settings = launcher.settings;
  std::filesystem::path data_root = resolve_data_root();
  auto target = resolve_server_target();
  if (!target.ok()) {
    warn(launcher, "Watchdog: cannot resolve server binary: " + target.error().message);
    return false;
  }
  SpawnRequest command;
  if (const auto* native = std::get_if<NativeTarget>(&target.value())) {
    command = native_server_command(settings, native->program, resolve_app_root(), data_root);
  } else {
    const auto& node = std::get<NodeTarget>(target.value());
    command = node_server_command(settings, node.runtime, node.app_root, settings.public_port,
                                  data_root);
  }
  const bool relay_errors = std::holds_alternative<NativeTarget>(target.value());
  Status spawned = spawn_into_slot(launcher, launcher.native_server_child, command, relay_errors);
  if (!spawned.ok()) {
    if (is_shutting_down(launcher)) return false;
    warn(launcher, "Watchdog: failed to respawn server: " + spawned.error().message);
    return false;
  }
  return true;
}

bool spawn_node_worker(Launcher& launcher) {
  auto app_root = resolve_app_root();
  if (!app_root) {
    warn(launcher, "Watchdog: cannot locate app root; Node worker not respawned.");
    return false;
  }
  std::string runtime = resolve_node_binary();
  std::filesystem::path data_root = resolve_data_root();
  Status spawned = spawn_into_slot(
      launcher, launcher.node_worker_child,
      node_server_command(launcher.settings, runtime, *app_root, launcher.settings.worker_port,
                          data_root));
  if (!spawned.ok()) {
    if (is_shutting_down(launcher)) return false;
    warn(launcher, "Watchdog: failed to respawn Node worker: " + spawned.error().message);
    return false;
  }
  return true;
}

}  // namespace quorvex::desktop
