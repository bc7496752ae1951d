#pragma once
// The launcher's own steps: readiness probes, finding the programs and the
// folders, the children's commands, the child slots, port reclaiming, the
// watchdog's pieces and the launcher's lines. Only the launcher's files
// (server_launcher.cpp, child_processes.cpp, watchdog.cpp) and their tests
// use them; the rest of the desktop goes through desktop/server_launcher.h.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/process.h"
#include "common/result.h"
#include "desktop/server_launcher.h"

namespace quorvex::desktop {

// ---- Readiness ----

// True when one GET of `url` with `timeout` gets an answer below 500.
bool is_server_ready(const std::string& url, milliseconds timeout);

// Probes `url` every poll interval until it is ready or `limit` has passed
// (one probe is always made). Gives false at once when shutdown is marked
// before or during the wait, or when `give_up` (called before each probe
// after the first) says true: the process that was to answer has ended.
bool check_server_ready(const Launcher& launcher, const std::string& url, milliseconds limit,
                        const std::function<bool()>& give_up = {});

// Waits for the worker's health, with the lines of success or warning. Once
// shutdown is marked it gives false without a line.
bool wait_for_worker(const Launcher& launcher);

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
std::filesystem::path resolve_data_root();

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

// Puts `child` (with the tail of its relayed standard error, if any) into
// `slot`, killing and reaping the child it held before. Once shutting down,
// kills and reaps `child` instead of storing it.
void store_child(Launcher& launcher, ChildSlot& slot, ChildProcess child,
                 std::shared_ptr<ErrorTail> error_tail = nullptr);

// Spawns `command` and stores the child in `slot`, as one step that the exit
// path waits for. Refuses once shutting down. With `relay_errors`, the
// child's standard error goes to a pipe that a thread of the desktop passes
// on to the desktop's standard error, keeping its last line in the slot's
// ErrorTail (without a pipe the child inherits the stream as usual).
Status spawn_into_slot(Launcher& launcher, ChildSlot& slot, const SpawnRequest& command,
                       bool relay_errors = false);

// When the child in `slot` has ended (it is reaped then): how, as "exited
// with status 1" or "was ended by signal 9", followed by ": " and the last
// line it wrote on its relayed standard error, if any. That line is taken
// out of what the relay holds back: the caller writes it, in the report.
// Nothing while it runs or when the slot is empty.
std::optional<std::string> ended_child_report(ChildSlot& slot);

// Passes on what the relay of the child in `slot` has held back, and lets
// everything the child writes from now on through as it comes.
void release_held_errors(ChildSlot& slot);

// Waits up to `limit` for the public server that the launcher has just
// started to answer its health check: true when it does. When the server
// ends first, the wait stops at once and `ended` tells how
// (ended_child_report). Afterwards, whatever the outcome, the server's held
// back standard error is passed on.
bool wait_for_started_server(Launcher& launcher, milliseconds limit,
                             std::optional<std::string>& ended);

// Takes the child out of `slot`, writes "Shutting down {label}..." and kills
// and reaps it. An empty slot writes nothing.
void stop_child(Launcher& launcher, ChildSlot& slot, const std::string& label);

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
