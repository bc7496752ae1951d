/*
 * Brings up the local server the desktop app talks to, or adopts one already listening on the
 * public port. ensure_server_running first probes the public and worker health URLs. A healthy
 * pair is kept. A missing worker is respawned, and if that fails, both ports are cleared and a
 * full start follows. A full start resolves the data folder and a server target: a native server
 * binary with a companion Node worker, or a single Node server as fallback. It spawns the chosen
 * processes into the launcher's child slots, then polls health URLs until ready, time-out or
 * shutdown. Every wait checks the launcher's shutdown flag, and a shutdown seen mid-start yields
 * the shutting-down error instead of a spawn or health failure.
 */
#include "desktop/server_launcher.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/environment.h"
#include "common/debug_text.h"
#include "common/unicode.h"
#include "desktop/http_client.h"
#include "desktop/launcher_steps.h"

namespace quorvex::desktop {
namespace {

namespace fs = std::filesystem;

// Looked for beside the executable and in build folders, and named in error messages.
constexpr const char* kServerFileName = "quorvex-server";
constexpr const char* kRuntimeFileName = "node";
constexpr const char* kNeitherFound = "Neither quorvex-server nor src/main.ts could be located.";

// A variable that is set and reads as text (well-formed UTF-8).
std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = environment_value(name);
  // A value that is not valid UTF-8 is treated as unset.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Any failure, such as a missing file or a broken link, gives none instead of throwing.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

// HOME when set and not empty, else the account's home folder.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // sysconf returns -1 when there is no fixed limit; a 16384-byte buffer is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r can succeed with found null when the account has no entry. An empty home directory
  // is also treated as none.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::string health_url(std::uint16_t port) { return base_url(port) + "/api/health"; }

// Children run in the app folder: a relative data root would name another
// folder there (and the seller's data would look lost), so they get it
// absolute. An empty root stays empty.
std::string child_data_root(const fs::path& data_root) {
  if (data_root.empty() || data_root.is_absolute()) return data_root.string();
  std::error_code error;
  fs::path absolute = fs::absolute(data_root, error);
  // If making the path absolute fails, the relative path is passed on unchanged.
  return error ? data_root.string() : absolute.string();
}

Status shutting_down_error() { return Error{kShuttingDownError}; }

// The three results of trying to reuse a server already on the public port.
enum class AdoptOutcome { kReady, kForceRestart, kNoServer };

AdoptOutcome adopt_running_server(Launcher& launcher) {
  const auto& settings = launcher.settings;
  // Nothing answering on the public port means there is nothing to adopt, and a full start
  // follows.
  if (!is_server_ready(health_url(settings.public_port), settings.timings.probe_timeout)) {
    return AdoptOutcome::kNoServer;
  }
  say(launcher, "Healthy server already active on port " + std::to_string(settings.public_port));
  // Both ports answering means the app is ready without spawning anything.
  if (is_server_ready(health_url(settings.worker_port), settings.timings.probe_timeout)) {
    return AdoptOutcome::kReady;
  }
  warn(launcher, "WARNING: server is up but the Node worker is down on port " +
       std::to_string(settings.worker_port) + "; respawning it…");
  // Whatever still holds the worker port is cleared before the respawn.
  kill_orphaned_plenk_processes(launcher, settings.worker_port);
  auto app_root = resolve_app_root();
  if (!app_root) {
    warn(launcher, "WARNING: cannot locate app root (src/main.ts not found); forcing full restart…");
    return AdoptOutcome::kForceRestart;
  }
  std::string runtime = resolve_node_binary();
  fs::path data_root = resolve_data_root();
  Status spawned = spawn_into_slot(
      launcher, launcher.node_worker_child,
      node_server_command(settings, runtime, *app_root, settings.worker_port, data_root));
  if (!spawned.ok()) {
    if (!is_shutting_down(launcher)) {
      warn(launcher, "WARNING: failed to spawn Node worker (" + spawned.error().message + ")");
    }
    // During shutdown no warning is written, but the result is still a forced restart;
    // ensure_server_running then returns the shutting-down error.
    return AdoptOutcome::kForceRestart;
  }
  // A worker that is spawned but never becomes healthy within its limit also forces a restart.
  return wait_for_worker(launcher) ? AdoptOutcome::kReady : AdoptOutcome::kForceRestart;
}

void force_restart(Launcher& launcher) {
  const auto& settings = launcher.settings;
  warn(launcher, "Node worker spawn failed — killing port " + std::to_string(settings.public_port) +
       " and restarting both servers…");
  // Stops this launcher's own server child and kills whatever holds either port, so the full start
  // that follows begins with both ports free.
  stop_child(launcher, launcher.native_server_child, "stale server process (forced restart)");
  kill_orphaned_plenk_processes(launcher, settings.public_port);
  kill_orphaned_plenk_processes(launcher, settings.worker_port);
}

Status full_start(Launcher& launcher) {
  const auto& settings = launcher.settings;
  if (is_shutting_down(launcher)) return shutting_down_error();
  kill_orphaned_plenk_processes(launcher, settings.public_port);
  kill_stray_workers(launcher, resolve_node_binary());
  fs::path data_root = resolve_data_root();
  auto target = resolve_server_target();
  if (!target.ok()) return std::move(target).take_error();

  bool await_worker_afterwards = false;
  // A native target gets the companion worker on the worker port first, then the native server on
  // the public port. A Node target gets a single Node server on the public port and no worker.
  if (const auto* native = std::get_if<NativeTarget>(&target.value())) {
    kill_orphaned_plenk_processes(launcher, settings.worker_port);
    auto app_root = resolve_app_root();
    bool worker_started = false;
    // A missing app root is not fatal here: the native server still starts, without a worker.
    if (!app_root) {
      warn(launcher, 
          "WARNING: src/main.ts not found; companion Node worker not started. Proxied routes "
          "will be unavailable.");
    } else {
      std::string runtime = resolve_node_binary();
      say(launcher, "Spawning companion Node worker on port " + std::to_string(settings.worker_port) +
          ": " + debug_quoted(runtime) + " in " + debug_quoted(app_root->string()));
      Status spawned = spawn_into_slot(
          launcher, launcher.node_worker_child,
          node_server_command(settings, runtime, *app_root, settings.worker_port, data_root));
      if (spawned.ok()) {
        worker_started = true;
      } else if (is_shutting_down(launcher)) {
        return shutting_down_error();
      } else {
        warn(launcher, "WARNING: failed to spawn companion Node worker (" + spawned.error().message +
             "). Proxied routes will be unavailable.");
      }
    }
    // With no database file yet, the worker is awaited before the native server starts. With one,
    // that wait moves after the native server's health check. A worker that failed to spawn skips
    // both waits.
    bool database_exists = database_already_initialised(data_root);
    if (worker_started && !database_exists) wait_for_worker(launcher);
    await_worker_afterwards = worker_started && database_exists;
    if (is_shutting_down(launcher)) return shutting_down_error();

    say(launcher, "Starting quorvex-server: " + native->program.string() +
        " (PLENK_DATA_DIR=" + debug_quoted(child_data_root(data_root)) + ")");
    Status spawned = spawn_into_slot(
        launcher, launcher.native_server_child,
        native_server_command(settings, native->program, app_root, data_root), /*relay_errors=*/true);
    if (!spawned.ok()) {
      if (is_shutting_down(launcher)) return shutting_down_error();
      // A failed native spawn stops the worker already started, so no half pair is left running.
      stop_child(launcher, launcher.node_worker_child, "companion Node worker");
      return Error{"Failed to spawn quorvex-server: " + spawned.error().message};
    }
  } else {
    const auto& node = std::get<NodeTarget>(target.value());
    say(launcher, "Spawning Node server fallback: " + debug_quoted(node.runtime) + " in " +
        debug_quoted(node.app_root.string()));
    Status spawned = spawn_into_slot(
        launcher, launcher.native_server_child,
        node_server_command(settings, node.runtime, node.app_root, settings.public_port,
                            data_root));
    if (!spawned.ok()) {
      if (is_shutting_down(launcher)) return shutting_down_error();
      return Error{"Failed to spawn Node server: " + spawned.error().message};
    }
  }

  std::string public_health = health_url(settings.public_port);
  std::optional<std::string> ended;
  // ended is filled only when the server child has ended during the wait; then the error carries
  // its report instead of the time-out text.
  if (!wait_for_started_server(launcher, settings.timings.server_ready_limit, ended)) {
    if (is_shutting_down(launcher)) return shutting_down_error();
    if (ended) {
      // The Node fallback is reported as "Node server".
      const char* program = std::holds_alternative<NativeTarget>(target.value()) ? kServerFileName : "Node server";
      return Error{std::string(program) + " did not answer its health check at " + public_health + ": it " + *ended};
    }
    return Error{"Server failed to respond to health check at " + public_health + " within " +
                 seconds_text(settings.timings.server_ready_limit)};
  }
  say(launcher, "Quorvex server initialized and healthy at " + base_url(settings.public_port));
  if (await_worker_afterwards) wait_for_worker(launcher);
  return ok_status();
}

}  // namespace

std::shared_ptr<Launcher> make_launcher(LauncherSettings settings, Console console) {
  auto launcher = std::make_shared<Launcher>();
  launcher->settings = settings;
  launcher->console = std::move(console);
  return launcher;
}

const std::shared_ptr<Launcher>& desktop_launcher() {
  // A function-local static built on the first call with make_launcher's defaults. C++ guarantees
  // a single initialisation even with concurrent first calls, and every caller shares the same
  // launcher.
  static const std::shared_ptr<Launcher> launcher = make_launcher();
  return launcher;
}

// A ready pair returns at once. A forced restart clears the ports and then does a full start,
// unless shutdown has begun. No server at all goes straight to a full start.
Status ensure_server_running(Launcher& launcher) {
  switch (adopt_running_server(launcher)) {
    case AdoptOutcome::kReady:
      return ok_status();
    case AdoptOutcome::kForceRestart:
      if (is_shutting_down(launcher)) return shutting_down_error();
      force_restart(launcher);
      break;
    case AdoptOutcome::kNoServer:
      break;
  }
  return full_start(launcher);
}

bool is_server_ready(const std::string& url, milliseconds timeout) {
  auto answer = http_get(url, timeout);
  // Any answer below 500, including a 404, counts as ready; a transport failure or a 5xx does not.
  return answer.ok() && answer->status < 500;
}

bool check_server_ready(const Launcher& launcher, const std::string& url, milliseconds limit,
                        const std::function<bool()>& give_up) {
  const auto& timings = launcher.settings.timings;
  auto start = std::chrono::steady_clock::now();
  // The do-while probes at least once even when the limit is zero. The limit is tested only after
  // a pause, so a wait can exceed it by up to one probe and one pause.
  do {
    if (is_shutting_down(launcher)) return false;
    if (is_server_ready(url, timings.probe_timeout)) return true;
    if (!pause_unless_shutting_down(launcher, timings.poll_interval)) return false;
    if (give_up && give_up()) return false;
  } while (std::chrono::steady_clock::now() - start < limit);
  return false;
}

bool wait_for_started_server(Launcher& launcher, milliseconds limit, std::optional<std::string>& ended) {
  // A server that has ended will never answer: its own reason (a data
  // folder that refuses writes, say) is reported at once rather than after
  // the whole wait.
  auto server_ended = [&] {
    ended = ended_child_report(launcher.native_server_child);
    return ended.has_value();
  };
  const bool ready =
      check_server_ready(launcher, health_url(launcher.settings.public_port), limit, server_ended);
  // Runs whether the server became ready or not.
  release_held_errors(launcher.native_server_child);
  return ready;
}

bool wait_for_worker(const Launcher& launcher) {
  const auto& settings = launcher.settings;
  std::string url = health_url(settings.worker_port);
  // No give-up hook is passed, so a worker that has exited is still polled until its limit.
  if (check_server_ready(launcher, url, settings.timings.worker_ready_limit)) {
    say(launcher, "Companion Node worker healthy at " + base_url(settings.worker_port));
    return true;
  }
  if (is_shutting_down(launcher)) return false;
  warn(launcher, "WARNING: companion Node worker did not respond at " + url + " within " +
       seconds_text(settings.timings.worker_ready_limit) + ". Proxied routes may fail.");
  return false;
}

std::optional<fs::path> current_exe_dir() {
  std::error_code error;
  // The Linux link to the running executable. The parent check stops a path that is its own
  // parent, such as the root.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path() || exe.parent_path() == exe) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resolve_app_root() {
  std::vector<fs::path> candidates;
  if (auto exe_dir = current_exe_dir()) {
    // For an executable in /x/Contents/MacOS this adds /x/Contents/Resources/app first.
    if (exe_dir->has_relative_path()) {
      candidates.push_back(exe_dir->parent_path() / "Resources/app");
    }
    candidates.push_back(*exe_dir / "../Resources/app");
    candidates.push_back(*exe_dir / "resources/app");
    candidates.push_back(*exe_dir / "app");
    candidates.push_back(*exe_dir / "../..");
  }
  // These relative candidates resolve against the current working directory and are tried after
  // those beside the executable.
  for (const char* relative : {".", "../../..", "../..", ".."}) candidates.emplace_back(relative);
  for (const auto& candidate : candidates) {
    // The first candidate holding src/main.ts wins. If canonicalising it fails, none is returned
    // and later candidates are not tried.
    if (path_exists(candidate / "src/main.ts")) return canonical_or_none(candidate);
  }
  return std::nullopt;
}

std::string resolve_node_binary() {
  // The override is used only when it names an existing path; otherwise the search continues.
  if (auto configured = env_text("QUORVEX_NODE_PATH"); configured && path_exists(*configured)) {
    return *configured;
  }
  if (auto exe_dir = current_exe_dir()) {
    for (const char* folder : {"../Resources/bin", "resources/bin", "bin", ""}) {
      fs::path candidate = *exe_dir / folder / kRuntimeFileName;
      // The empty entry stands for the executable's own folder.
      if (*folder == '\0') candidate = *exe_dir / kRuntimeFileName;
      // Returned canonical when possible, else as built.
      if (path_exists(candidate)) return canonical_or_none(candidate).value_or(candidate).string();
    }
  }
  for (const char* fixed : {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"}) {
    if (path_exists(fixed)) return fixed;
  }
  if (auto home = home_folder()) {
    std::vector<fs::path> versions;
    std::error_code error;
    for (fs::directory_iterator entry(*home / ".nvm/versions/node", error), end;
         !error && entry != end; entry.increment(error)) {
      fs::path runtime = entry->path() / "bin/node";
      if (path_exists(runtime)) versions.push_back(runtime);
    }
    // Picks the greatest runtime path in std::filesystem::path ordering.
    if (!versions.empty()) return std::max_element(versions.begin(), versions.end())->string();
  }
  // The bare name when nothing was found.
  return kRuntimeFileName;
}

Result<ServerTarget> resolve_server_target() {
  bool search_build_folders = true;
  if (auto exe_dir = current_exe_dir()) {
    // The executable's folder and its bundle folders are tried in this order.
    for (const char* folder : {"", "bin", "../Resources/bin", "resources/bin"}) {
      fs::path candidate = *folder ? *exe_dir / folder / kServerFileName
                                   : *exe_dir / kServerFileName;
      if (!path_exists(candidate)) continue;
      if (auto program = canonical_or_none(candidate)) return ServerTarget(NativeTarget{*program});
      // A binary that exists beside the executable but cannot be canonicalised ends the native
      // search, build folders included, so the Node fallback is tried next.
      search_build_folders = false;
      break;
    }
  }
  if (search_build_folders) {
    // These are relative to the working directory, with release builds tried before debug builds.
    for (const char* folder : {"target/release", "../../../target/release", "../../target/release",
                               "target/debug", "../../../target/debug", "../../target/debug"}) {
      fs::path candidate = fs::path(folder) / kServerFileName;
      if (!path_exists(candidate)) continue;
      if (auto program = canonical_or_none(candidate)) return ServerTarget(NativeTarget{*program});
    }
  }
  if (auto app_root = resolve_app_root()) {
    return ServerTarget(NodeTarget{resolve_node_binary(), *app_root});
  }
  // An error comes only when neither a native binary nor an app root is found.
  return Error{kNeitherFound};
}

fs::path resolve_data_root() {
  std::error_code ignored;
  // A configured folder is created and returned as given, even when relative; children still get
  // it absolute through child_data_root.
  if (auto configured = env_text("PLENK_DATA_DIR")) {
    fs::path root(*configured);
    fs::create_directories(root, ignored);
    return root;
  }
  // An account with no home folder uses "." as the base.
  fs::path per_user =
      home_folder().value_or(fs::path(".")) / "Library/Application Support/Quorvex/data";
  const fs::path legacy(".local");
  // A legacy ".local" database is adopted only when the per-user folder has none. The per-user
  // path then becomes a link to the legacy folder, unless that path already exists.
  if (!path_exists(per_user / "live/history.sqlite") && path_exists(legacy / "live/history.sqlite")) {
    fs::create_directories(per_user.parent_path(), ignored);
    if (!path_exists(per_user)) {
      fs::create_directory_symlink(canonical_or_none(legacy).value_or(legacy), per_user, ignored);
    }
    // If the link could not be made, the legacy folder is used directly.
    if (!path_exists(per_user)) return legacy;
  }
  fs::create_directories(per_user, ignored);
  return per_user;
}

bool database_already_initialised(const fs::path& data_root) {
  for (const char* file : {"live/history.sqlite", "demo/history.sqlite", "history.sqlite"}) {
    std::error_code error;
    auto size = fs::file_size(data_root / file, error);
    // Missing or empty files do not count; any one non-empty database file is enough.
    if (!error && size > 0) return true;
  }
  return false;
}

SpawnRequest node_server_command(const LauncherSettings& settings, const std::string& runtime,
                                 const fs::path& app_root, std::uint16_t port,
                                 const fs::path& data_root) {
  SpawnRequest command;
  command.program = runtime;
  // The child runs in the app root, so the relative .env and src/main.ts resolve there.
  command.arguments = {"--env-file-if-exists=.env", "--experimental-strip-types", "src/main.ts"};
  command.working_dir = app_root;
  // PORT is the port given, which is the worker port or, for the fallback, the public port. Both
  // configured ports and this launcher's process id are passed alongside it.
  command.environment = {
      {"PORT", std::to_string(port)},
      {"PLENK_PUBLIC_PORT", std::to_string(settings.public_port)},
      {"NODE_WORKER_PORT", std::to_string(settings.worker_port)},
      {"PLENK_PARENT_PID", std::to_string(getpid())},
      {"PLENK_DATA_DIR", child_data_root(data_root)},
  };
  return command;
}

SpawnRequest native_server_command(const LauncherSettings& settings, const fs::path& program,
                                   const std::optional<fs::path>& app_root,
                                   const fs::path& data_root) {
  SpawnRequest command;
  command.program = program.string();
  command.environment = {
      {"PORT", std::to_string(settings.public_port)},
      {"NODE_WORKER_PORT", std::to_string(settings.worker_port)},
      {"PLENK_WORKER_SUPERVISOR", "external"},
      {"PLENK_DATA_DIR", child_data_root(data_root)},
  };
  if (app_root) {
    command.working_dir = *app_root;
    fs::path static_dir = *app_root / "assets/public";
    // Added only when the launcher's own environment lacks the variable and the assets/public
    // folder exists.
    if (std::getenv("PLENK_STATIC_DIR") == nullptr && path_exists(static_dir)) {
      command.environment.emplace_back("PLENK_STATIC_DIR", static_dir.string());
    }
  }
  return command;
}

void mark_shutting_down(Launcher& launcher) {
  {
    // Raised under the mutex, so a pause that has just tested the flag is
    // already waiting when it is woken.
    std::lock_guard lock(launcher.shutdown_mutex);
    launcher.shutting_down.store(true);
  }
  launcher.shutdown_cv.notify_all();
}

bool is_shutting_down(const Launcher& launcher) { return launcher.shutting_down.load(); }

bool pause_unless_shutting_down(const Launcher& launcher, milliseconds duration) {
  std::unique_lock lock(launcher.shutdown_mutex);
  // wait_for with a predicate returns true when the flag was raised, so this returns false on
  // shutdown and true when the full duration passed.
  return !launcher.shutdown_cv.wait_for(lock, duration,
                                        [&] { return launcher.shutting_down.load(); });
}

// The servers are always addressed on the IPv4 loopback.
std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string seconds_text(milliseconds limit) {
  // Whole seconds print without a fraction, e.g. 8000 gives "8s"; otherwise one decimal is used,
  // e.g. 1500 gives "1.5s".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(limit.count()) / 1000.0);
  return text;
}


}  // namespace quorvex::desktop
