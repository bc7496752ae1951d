#pragma once
// Brings up and keeps up the local server and the script worker.
//
// The launcher makes sure a server answers on the public port before the
// main window opens, adopting a healthy one or starting the server program
// (or, without one, the script worker itself as the public server) with the
// worker beside it. The desktop holds the children it starts in two
// mutex-guarded slots; the watchdog thread replaces a child that is down or
// hung, and the exit path kills and reaps both and reclaims their ports.
//
// Every function here blocks: call `ensure_server_running` from a thread of
// its own (desktop/launcher_task.h), never from the UI thread or a thread of
// the async runtime. Once the exit path has marked shutdown, every wait ends
// early and nothing new is started. Lines go through the launcher's console,
// prefixed "[Quorvex Desktop] ".

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/process.h"
#include "common/result.h"
#include "desktop/console.h"

namespace quorvex::desktop {

using std::chrono::milliseconds;

// Every wait and limit of the launcher and the watchdog. The defaults are
// the program's; tests pass shorter ones.
struct LauncherTimings {
  milliseconds probe_timeout{400};            // start-up readiness probes
  milliseconds poll_interval{80};             // pause between readiness probes
  milliseconds worker_ready_limit{35000};     // wait for the worker's health
  milliseconds server_ready_limit{35000};     // wait for the public server's health
  milliseconds watchdog_pause{5000};          // before each watchdog cycle
  milliseconds watchdog_probe_timeout{3000};  // watchdog health probes
  milliseconds port_test_timeout{500};        // watchdog TCP connect test
  milliseconds down_after{5000};              // failing with the port closed
  milliseconds hung_after{90000};             // failing with the port open
  milliseconds restart_ready_limit{35000};    // wait for a restarted server
};

struct LauncherSettings {
  std::uint16_t public_port = 4310;
  std::uint16_t worker_port = 4311;
  LauncherTimings timings;
};

// One mutex-guarded child slot. A child leaves its slot only to be killed
// and reaped; one that ends on its own stays until replaced or stopped.
struct ChildSlot {
  std::mutex mutex;
  std::optional<ChildProcess> child;
};

// The launcher's process-wide state, shared by the start-up task, the
// watchdog thread and the exit path through a std::shared_ptr.
struct Launcher {
  LauncherSettings settings;
  Console console;
  // The public server the desktop started: the server program, or the
  // script worker on the public port in the fallback mode.
  ChildSlot native_server_child;
  // The script worker the desktop started on the worker port.
  ChildSlot node_worker_child;
  std::atomic<bool> watchdog_started{false};
  // Raised once, by the exit path, through mark_shutting_down.
  std::atomic<bool> shutting_down{false};
  // Wakes the launcher's and the watchdog's pauses when shutdown is marked,
  // and the exit path when the last start-up thread ends.
  mutable std::mutex shutdown_mutex;
  mutable std::condition_variable shutdown_cv;
  // Start-up threads of ensure_server_running_async still running; guarded
  // by shutdown_mutex.
  int startup_threads = 0;
  // Held across spawning a child and storing it, so that the exit path,
  // which takes it once after raising `shutting_down`, never misses a child
  // started meanwhile.
  std::mutex spawn_mutex;
  // Raised when the watchdog thread ends.
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_cv;
  bool watchdog_ended = false;
};

std::shared_ptr<Launcher> make_launcher(LauncherSettings settings = {},
                                        Console console = standard_console());

// The program's launcher: ports 4310 and 4311, default timings.
const std::shared_ptr<Launcher>& desktop_launcher();

// ---- Start-up ----

// Makes sure a server answers on the public port (and, beside the server
// program, the worker on the worker port): adopts a healthy server, or
// reclaims the ports and starts the children. The error is the sentence the
// start-up task prints. Once shutdown is marked it stops at its next step,
// starts nothing more and writes nothing more, and fails with
// kShuttingDownError.
Status ensure_server_running(Launcher& launcher);

// The error of launcher steps refused because the desktop is shutting down.
inline constexpr const char* kShuttingDownError = "the desktop is shutting down";

// True when one GET of `url` with `timeout` gets an answer below 500.
bool is_server_ready(const std::string& url, milliseconds timeout);

// Probes `url` every poll interval until it is ready or `limit` has passed
// (one probe is always made). Gives false at once when shutdown is marked
// before or during the wait.
bool check_server_ready(const Launcher& launcher, const std::string& url, milliseconds limit);

// Waits for the worker's health, with the lines of success or warning. Once
// shutdown is marked it gives false without a line.
bool wait_for_worker(const Launcher& launcher);

// ---- Shutdown ----

// Raises `shutting_down` and wakes every pause of the launcher and the
// watchdog, which then end early. Safe from any thread; idempotent.
void mark_shutting_down(Launcher& launcher);

bool is_shutting_down(const Launcher& launcher);

// Sleeps for `duration` unless shutdown is marked before or meanwhile. True
// when the whole pause passed; false, at once, once shutting down.
bool pause_unless_shutting_down(const Launcher& launcher, milliseconds duration);

// ---- Finding things ----

// The folder of the running executable.
std::optional<std::filesystem::path> current_exe_dir();

// The canonical app folder (the first candidate holding src/main.ts).
std::optional<std::filesystem::path> resolve_app_root();

// The Node.js runtime to start; the bare name "node" when nothing is found.
std::string resolve_node_binary();

struct NativeTarget {
  std::filesystem::path program;  // canonical
};
struct NodeTarget {
  std::string runtime;
  std::filesystem::path app_root;
};
using ServerTarget = std::variant<NativeTarget, NodeTarget>;

// The server program, else the fallback with the runtime and the app
// folder, else the error "Neither quorvex-server nor src/main.ts could be
// located."
Result<ServerTarget> resolve_server_target();

// The data root: PLENK_DATA_DIR unchanged, else the per-user folder (or the
// legacy ".local" folder). Creates the folder, errors ignored.
std::filesystem::path resolve_data_directory();

// True when the data root holds a non-empty live, demo or plain
// history.sqlite.
bool database_already_initialised(const std::filesystem::path& data_root);

// The script worker's command on `port`.
SpawnRequest node_server_command(const LauncherSettings& settings, const std::string& runtime,
                                 const std::filesystem::path& app_root, std::uint16_t port,
                                 const std::filesystem::path& data_root);

// The server program's command.
SpawnRequest native_server_command(const LauncherSettings& settings,
                                   const std::filesystem::path& program,
                                   const std::optional<std::filesystem::path>& app_root,
                                   const std::filesystem::path& data_root);

// ---- Child processes and port reclaiming ----

// Puts `child` into `slot`, killing and reaping the child it held before.
// Once shutting down, kills and reaps `child` instead of storing it.
void store_child(Launcher& launcher, ChildSlot& slot, ChildProcess child);

// Spawns `command` and stores the child in `slot`, as one step that the exit
// path waits for. Refuses once shutting down.
Status spawn_into_slot(Launcher& launcher, ChildSlot& slot, const SpawnRequest& command);

// Takes the child out of `slot`, writes "Shutting down {label}..." and kills
// and reaps it. An empty slot writes nothing.
void stop_child(Launcher& launcher, ChildSlot& slot, const std::string& label);

// The exit path: marks shutdown (which ends the launcher's and the
// watchdog's waits early), stops both children and reclaims the ports where
// a child had been started. Returns when done.
void stop_server(Launcher& launcher);

// Kills every process of this user listening on `port`, with a line each.
void kill_orphaned_plenk_processes(Launcher& launcher, std::uint16_t port);

// The processes among `processes` that are stray workers of `runtime`: the
// command starts with the runtime's path and a space and contains
// "src/main.ts"; not in `held`, not this process, owned by `uid`.
std::vector<pid_t> find_stray_workers(const std::vector<ProcessInfo>& processes,
                                      const std::string& runtime,
                                      const std::vector<pid_t>& held, uid_t uid);

// Kills the stray workers of `runtime` (an absolute path; a bare name reaps
// nothing), with a line each.
void kill_stray_workers(Launcher& launcher, const std::string& runtime);

// ---- Watchdog ----

// Starts the watchdog thread once (later calls do nothing); returns at once.
void start_worker_watchdog(const std::shared_ptr<Launcher>& launcher);

// Waits up to `limit` for the watchdog thread to end (after stop_server).
bool wait_for_watchdog_end(Launcher& launcher, milliseconds limit);

// True when one GET of `base` + "/api/health" gets an answer below 500
// within `timeout`; a client that cannot be set up counts as healthy.
bool probe_health(const std::string& base, milliseconds timeout);

// Starts a new public server into its slot; true when one was stored.
bool spawn_main_server(Launcher& launcher);

// Starts a new worker into its slot; true when one was stored.
bool spawn_node_worker(Launcher& launcher);

// ---- Text ----

// Writes "[Quorvex Desktop] " + `message` as one line to the launcher's
// standard output or standard error.
void say(const Launcher& launcher, std::string_view message);
void warn(const Launcher& launcher, std::string_view message);

// "http://127.0.0.1:{port}".
std::string base_url(std::uint16_t port);

// A limit as the launcher's lines show it: "35s".
std::string seconds_text(milliseconds limit);

}  // namespace quorvex::desktop
