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
//
// This is what the rest of the desktop uses; the launcher's own steps, for
// its files and tests only, are in desktop/launcher_steps.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// What a child wrote on its standard error, for a child whose standard
// error the desktop relays (the server program): every byte is passed on to
// the desktop's own standard error, and the last line is kept here, so that
// a server that ends during start-up can be reported with its own reason.
// Until the launcher has seen the child answer or end, what it writes is
// held back, so that the reason it ends with is written once, inside the
// launcher's report, not also on its own.
struct ErrorTail {
  std::mutex mutex;
  std::condition_variable closed_cv;
  std::string last_line;  // the last non-empty line, without its line end
  std::string partial;    // the line being written
  bool closed = false;    // every writer has closed the pipe
  bool holding = true;    // keep what arrives in `held` instead of passing it on
  std::string held;
};

// One mutex-guarded child slot. A child leaves its slot only to be killed
// and reaped; one that ends on its own stays until replaced or stopped.
struct ChildSlot {
  std::mutex mutex;
  std::optional<ChildProcess> child;
  // Set with a child whose standard error is relayed.
  std::shared_ptr<ErrorTail> error_tail;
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

// ---- Shutdown ----

// Raises `shutting_down` and wakes every pause of the launcher and the
// watchdog, which then end early. Safe from any thread; idempotent.
void mark_shutting_down(Launcher& launcher);

bool is_shutting_down(const Launcher& launcher);

// The exit path: marks shutdown (which ends the launcher's and the
// watchdog's waits early), stops both children and reclaims the ports where
// a child had been started. Returns when done.
void stop_server(Launcher& launcher);

// Starts the watchdog thread once (later calls do nothing); returns at once.
void start_worker_watchdog(const std::shared_ptr<Launcher>& launcher);

}  // namespace quorvex::desktop
