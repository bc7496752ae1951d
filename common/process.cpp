#include "common/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvex {
namespace {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Owns the posix_spawn attribute and file-action objects for one spawn.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool attributes_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

int prepare(SpawnSetup& setup, const SpawnRequest& request) {
  if (int rc = posix_spawnattr_init(&setup.attributes)) return rc;
  setup.attributes_ready = true;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults)) return rc;
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask)) return rc;
  if (int rc = posix_spawnattr_setflags(&setup.attributes,
                                        POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) {
    return rc;
  }

  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return rc;
  setup.actions_ready = true;
  const int redirects[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (redirects[target] < 0) continue;
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, redirects[target], target)) {
      return rc;
    }
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return rc;
  if (request.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                      request.working_dir->c_str())) {
      return rc;
    }
  }
  return 0;
}

std::optional<int> reap(ChildProcess& child, int options) {
  if (child.pid <= 0 || child.reaped) return std::nullopt;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(child.pid, &status, options);
    if (got == child.pid) {
      child.reaped = true;
      return status;
    }
    if (got == 0) return std::nullopt;  // still running (WNOHANG)
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it, or it is not ours; never signal it again.
    child.reaped = true;
    return std::nullopt;
  }
}

// Reads a whole small file (the /proc files are not seekable, size unknown).
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Ids of the numbered entries of /proc that pass `is_acceptable_pid`.
std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!all_digits(name)) continue;
    long long value = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec == std::errc() && end == name.data() + name.size() && is_acceptable_pid(value)) {
      pids.push_back(static_cast<pid_t>(value));
    }
  }
  closedir(dir);
  return pids;
}

// Socket inodes listening on `port`, from one /proc/net/tcp-style table.
// A line reads: "sl local_address rem_address st ... uid timeout inode ...",
// local_address as "<hex address>:<hex port>", st 0A meaning LISTEN.
void add_listening_inodes(const std::string& table, std::uint16_t port,
                          std::set<unsigned long long>& inodes) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    auto port_text = std::string_view(local).substr(colon + 1);
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(),
                                     local_port, 16);
    if (ec != std::errc() || local_port != port) continue;
    unsigned long long number = 0;
    auto [inode_end, inode_ec] =
        std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (inode_ec == std::errc() && number != 0) inodes.insert(number);
  }
}

bool holds_socket(pid_t pid, const std::set<unsigned long long>& inodes) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  char target[128];
  while (!found) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    std::string link = folder + "/" + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    std::string_view text(target, static_cast<size_t>(length));
    // "socket:[12345]"
    constexpr std::string_view prefix = "socket:[";
    if (text.size() <= prefix.size() + 1 || text.substr(0, prefix.size()) != prefix ||
        text.back() != ']') {
      continue;
    }
    auto digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    unsigned long long number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc() && end == digits.data() + digits.size() && inodes.count(number)) {
      found = true;
    }
  }
  closedir(dir);
  return found;
}


}  // namespace

std::optional<std::string> run_for_output(const std::string& program,
                                          std::vector<std::string> arguments) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  SpawnRequest request;
  request.program = program;
  request.arguments = std::move(arguments);
  request.stdin_fd = null_fd;
  request.stdout_fd = pipe_ends[1];
  request.stderr_fd = null_fd;
  auto child = spawn_process(request);
  close(pipe_ends[1]);
  if (null_fd >= 0) close(null_fd);
  if (!child.ok()) {
    close(pipe_ends[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipe_ends[0]);
  wait_for_exit(*child);
  return output;
}

std::vector<std::string> child_environment(
    const char* const* parent, const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> entries;
  for (const char* const* entry = parent; entry && *entry; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : set) {
    std::string assignment = name + "=" + value;
    bool replaced = false;
    for (auto& entry : entries) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        if (!replaced) {
          entry = assignment;
          replaced = true;
        } else {
          entry.clear();  // a duplicate of the same name in the parent
        }
      }
    }
    if (!replaced) entries.push_back(std::move(assignment));
  }
  std::erase_if(entries, [](const std::string& entry) { return entry.empty(); });
  return entries;
}

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  if (request.program.empty()) return Error{os_error_text(ENOENT)};

  std::vector<std::string> environment = child_environment(environ, request.environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = request.program;
  std::vector<std::string> arguments;
  arguments.reserve(request.arguments.size() + 1);
  arguments.push_back(program);
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = prepare(setup, request)) return Error{os_error_text(rc)};

  pid_t pid = 0;
  bool search_path = program.find('/') == std::string::npos;
  int rc = search_path ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                      argv.data(), envp.data())
                       : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                     argv.data(), envp.data());
  if (rc != 0) return Error{os_error_text(rc)};
  return ChildProcess(pid);
}

void kill_and_reap(ChildProcess& child) {
  if (child.pid <= 0 || child.reaped) return;
  kill(child.pid, SIGKILL);
  reap(child, 0);
}

std::optional<int> try_reap(ChildProcess& child) { return reap(child, WNOHANG); }

std::optional<int> wait_for_exit(ChildProcess& child) { return reap(child, 0); }

std::optional<int> wait_for_exit(ChildProcess& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto status = try_reap(child)) return status;
    if (child.reaped || child.pid <= 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool is_acceptable_pid(long long pid) {
  if (pid < 2 || pid > std::numeric_limits<pid_t>::max()) return false;
  return pid != getpid() && pid != getppid();
}

bool is_owned_by_current_user(pid_t pid) {
  struct stat info;
  std::string path = "/proc/" + std::to_string(pid);
  if (stat(path.c_str(), &info) != 0) return false;
  return info.st_uid == getuid();
}

bool kill_foreign_process(pid_t pid) {
  if (!is_acceptable_pid(pid) || !is_owned_by_current_user(pid)) return false;
  return kill(pid, SIGKILL) == 0;
}

std::vector<pid_t> parse_pid_lines(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto first = line.find_first_not_of(" \t\v\f\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\v\f\r") - first + 1);
    if (line.front() == '+') line.remove_prefix(1);
    if (!all_digits(line)) continue;
    std::uint32_t value = 0;
    auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || stop != line.data() + line.size()) continue;
    if (!is_acceptable_pid(value)) continue;
    auto pid = static_cast<pid_t>(value);
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

std::vector<pid_t> find_port_listeners(std::uint16_t port) {
  auto table4 = read_file("/proc/net/tcp");
  auto table6 = read_file("/proc/net/tcp6");
  if (!table4 && !table6) {
    // No /proc/net here: ask lsof instead, in the form it answers.
    auto output = run_for_output("lsof", {"-nP", "-iTCP:" + std::to_string(port),
                                          "-sTCP:LISTEN", "-t"});
    return output ? parse_pid_lines(*output) : std::vector<pid_t>{};
  }
  std::set<unsigned long long> inodes;
  if (table4) add_listening_inodes(*table4, port, inodes);
  if (table6) add_listening_inodes(*table6, port, inodes);
  std::vector<pid_t> pids;
  if (inodes.empty()) return pids;
  for (pid_t pid : proc_pids()) {
    if (holds_socket(pid, inodes)) pids.push_back(pid);
  }
  return pids;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  for (pid_t pid : proc_pids()) {
    std::string base = "/proc/" + std::to_string(pid);
    auto cmdline = read_file(base + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;
    struct stat info;
    if (stat(base.c_str(), &info) != 0) continue;
    std::string command = std::move(*cmdline);
    while (!command.empty() && command.back() == '\0') command.pop_back();
    std::replace(command.begin(), command.end(), '\0', ' ');
    processes.push_back(ProcessInfo{pid, info.st_uid, std::move(command)});
  }
  return processes;
}

}  // namespace quorvex
