#pragma once
// Child processes and the process table, for the programs (never the core).
//
// Children are started with posix_spawn: they keep the parent's process group
// and, unless a request redirects them, its standard streams; every other
// descriptor is closed in the child (sockets and pipes of a threaded program
// carry no close-on-exec flag), SIGPIPE is back to its default and the
// signal mask is empty. The child's environment is a fresh array copied from
// the parent's with the requested variables set; the parent's own
// environment is never changed.
//
// Process ids read from the system (port listeners, the process list) are
// acted on only when `is_acceptable_pid` holds and the process belongs to the
// current user.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvex {

// A started child that this process must reap. Move-only: exactly one owner
// may kill and reap it, so a reaped id (which the system may hand to another
// process) is never signalled.
struct ChildProcess {
  pid_t pid = 0;
  bool reaped = false;

  ChildProcess() = default;
  explicit ChildProcess(pid_t id) : pid(id) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid(std::exchange(other.pid, 0)), reaped(std::exchange(other.reaped, false)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid = std::exchange(other.pid, 0);
    reaped = std::exchange(other.reaped, false);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
};

struct SpawnRequest {
  // A path, or a bare name (no "/") looked up on the parent's PATH.
  std::string program;
  // argv[1..]; argv[0] is `program`.
  std::vector<std::string> arguments;
  // The child's working folder; the parent's when absent.
  std::optional<std::filesystem::path> working_dir;
  // Variables set in the child on top of a copy of the parent's environment,
  // in this order (a later entry of the same name wins).
  std::vector<std::pair<std::string, std::string>> environment;
  // Descriptors that become the child's standard input, output and error;
  // -1 keeps the parent's stream. The caller keeps ownership.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The environment a child of `request` gets: every "NAME=value" entry of
// `parent` (a null-terminated array, like `environ`) with the variables of
// `set` replaced in place, then those not present appended in order.
std::vector<std::string> child_environment(
    const char* const* parent, const std::vector<std::pair<std::string, std::string>>& set);

// Starts `request`. On failure (program missing or not executable, working
// folder missing, out of resources) gives the system's reason as
// "<text> (os error <n>)". Safe to call from any thread.
Result<ChildProcess> spawn_process(const SpawnRequest& request);

// Sends SIGKILL to `child` and waits for its end. Errors (the child ended
// and was reaped already, an unset handle) are ignored. Afterwards the child
// is reaped and never signalled again.
void kill_and_reap(ChildProcess& child);

// When `child` has ended, reaps it and gives its wait status (as waitpid
// reports it); nullopt while it still runs. A reaped child gives its status
// no more: nullopt.
std::optional<int> try_reap(ChildProcess& child);

// Waits for `child` to end and reaps it. Gives the wait status, or nullopt
// when the handle is unset or was reaped already.
std::optional<int> wait_for_exit(ChildProcess& child);

// Waits up to `limit` for `child` to end (polling); gives the wait status,
// or nullopt when it is still running at the limit.
std::optional<int> wait_for_exit(ChildProcess& child, std::chrono::milliseconds limit);

// The rule for a process id read from outside: 2 up to the largest pid_t,
// and neither this process nor its parent.
bool is_acceptable_pid(long long pid);

// True when process `pid` exists and belongs to this process's real user.
bool is_owned_by_current_user(pid_t pid);

// SIGKILLs `pid` when `is_acceptable_pid` holds and the current user owns
// it. True when the signal was sent.
bool kill_foreign_process(pid_t pid);

// The process ids in the output of `lsof -t` (or any one-id-per-line text):
// each line, carriage return dropped and white space trimmed, read as an
// unsigned 32-bit decimal number with at most one leading "+". Other lines,
// and ids that fail `is_acceptable_pid`, are skipped. Order kept, no repeats.
std::vector<pid_t> parse_pid_lines(std::string_view text);

// The processes (acceptable ids only) holding a TCP socket that listens on
// `port` of any address, IPv4 or IPv6, in this network namespace; read from
// /proc/net/tcp{,6} and /proc/<pid>/fd. Processes of other users are found
// only as far as /proc lets this user see their descriptors.
std::vector<pid_t> find_port_listeners(std::uint16_t port);

// Runs `program` (looked up on PATH) with `arguments`, standard input from
// /dev/null, standard output captured and standard error discarded; waits for
// it to end and gives its output. Absent when it cannot be started.
std::optional<std::string> run_for_output(const std::string& program,
                                          std::vector<std::string> arguments);

// One entry of the process table.
struct ProcessInfo {
  pid_t pid = 0;
  uid_t uid = 0;
  // The command line, its arguments joined by single spaces (as `ps -o
  // command=` shows it). Processes without a command line (kernel threads,
  // zombies) are not listed.
  std::string command;
};

// Every process visible in /proc with an acceptable id.
std::vector<ProcessInfo> list_processes();

}  // namespace quorvex
