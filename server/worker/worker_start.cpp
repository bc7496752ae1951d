#include "server/worker/worker_start.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/debug_text.h"
#include "common/environment.h"
#include "common/logging.h"
#include "common/process.h"
#include "server/worker/supervisor.h"

namespace quorvex::server {

namespace fs = std::filesystem;

namespace {

// Log lines of this module carry its target.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("quorvex_server::supervisor");
  return logger;
}

// "Has a parent" in the strict sense: every folder but the root (and the empty path).
std::optional<fs::path> parent_of(const fs::path& folder) {
  if (!folder.has_relative_path()) return std::nullopt;
  return folder.parent_path();
}

std::optional<fs::path> greatest_nvm_node(const fs::path& home) {
  std::error_code error;
  fs::directory_iterator entries(home / ".nvm/versions/node", error);
  if (error) return std::nullopt;
  std::vector<fs::path> found;
  // Stepping with an error code: a listing that fails part-way keeps what
  // was read instead of throwing out of the start.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    fs::path node = entries->path() / "bin/node";
    if (path_exists(node)) found.push_back(std::move(node));
  }
  if (found.empty()) return std::nullopt;
  return *std::max_element(found.begin(), found.end());
}


void free_worker_port(std::uint16_t port) {
  std::vector<std::string> command = lsof_listeners_command(port);
  auto output = run_for_output(command.front(), {command.begin() + 1, command.end()});
  if (!output) return;
  for (pid_t pid : parse_pid_lines(*output)) {
    run_for_output("kill", {"-9", std::to_string(pid)});
  }
}

// The data folder as the worker gets it, made absolute: a relative folder
// would be read against the worker's own working folder and open a second
// database there.
fs::path worker_data_dir(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  return error ? folder : absolute;
}

}  // namespace

std::optional<fs::path> current_executable_dir() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::nullopt;
  return executable.parent_path();
}

NodeSearch current_node_search() {
  NodeSearch search;
  search.executable_dir = current_executable_dir();
  search.node_path_override = environment_value("QUORVEX_NODE_PATH");
  if (auto home = environment_value("HOME")) {
    search.home = fs::path(*home);
  } else if (auto profile = environment_value("USERPROFILE")) {
    search.home = fs::path(*profile);
  }
  return search;
}

fs::path find_node(const NodeSearch& search) {
  std::vector<fs::path> candidates;
  if (search.node_path_override) candidates.emplace_back(*search.node_path_override);
  if (search.executable_dir) {
    const fs::path& dir = *search.executable_dir;
    if (auto parent = parent_of(dir)) candidates.push_back(*parent / "Resources/bin" / "node");
    candidates.push_back(dir / "../Resources/bin" / "node");
    candidates.push_back(dir / "resources/bin" / "node");
    candidates.push_back(dir / "bin" / "node");
  }
  candidates.insert(candidates.end(), search.system_paths.begin(), search.system_paths.end());
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  if (search.home) {
    if (auto nvm = greatest_nvm_node(*search.home)) return *nvm;
  }
  return "node";
}

std::optional<fs::path> find_app_root(const std::optional<fs::path>& executable_dir,
                                      const fs::path& working_dir) {
  std::vector<fs::path> candidates;
  if (executable_dir) {
    const fs::path& dir = *executable_dir;
    if (auto parent = parent_of(dir)) candidates.push_back(*parent / "Resources/app");
    candidates.push_back(dir / "../Resources/app");
    candidates.push_back(dir / "resources/app");
    candidates.push_back(dir / "app");
    candidates.push_back(dir / "../..");
  }
  for (const char* relative : {".", "../../..", "../..", ".."}) {
    candidates.push_back(working_dir / relative);
  }
  for (const auto& candidate : candidates) {
    if (!path_exists(candidate / "src/main.ts")) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);
    if (error) return std::nullopt;
    return canonical;
  }
  return std::nullopt;
}

std::vector<std::string> lsof_listeners_command(std::uint16_t port) {
  return {"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"};
}

void NodeSupervisor::spawn_worker() {
  try {
    std::optional<ChildProcess> previous;
    {
      std::lock_guard lock(child_mutex);
      previous.swap(child);
    }
    if (previous) kill_and_reap(*previous);

    free_worker_port(node_port);

    const fs::path node = find_node(current_node_search());
    std::error_code cwd_error;
    const fs::path working_dir = fs::current_path(cwd_error);
    auto root = find_app_root(current_executable_dir(), cwd_error ? fs::path(".") : working_dir);
    if (!root) {
      log()->error("Supervisor: cannot locate app root (src/main.ts)");
      return;
    }
    log()->info("{}", "Supervisor: spawning Node worker on port " + std::to_string(node_port) +
                                       " via " + debug_quoted(node.string()) + " in " +
                                       debug_quoted(root->string()));

    SpawnRequest request;
    request.program = node.string();
    request.arguments = {"--env-file-if-exists=.env", "--experimental-strip-types", "src/main.ts"};
    request.working_dir = *root;
    request.environment = {
        {"PORT", std::to_string(node_port)},
        {"PLENK_PUBLIC_PORT", std::to_string(server_port)},
        {"NODE_WORKER_PORT", std::to_string(node_port)},
        {"PLENK_DATA_DIR", worker_data_dir(data_dir).string()},
    };
    auto started = spawn_process(request);
    if (!started) {
      log()->error("{}", "Supervisor: failed to spawn Node worker: " + started.error().message);
      return;
    }
    std::lock_guard lock(child_mutex);
    child = std::move(started).value();
  } catch (const std::exception& e) {
    log()->error("{}", std::string("Supervisor: failed to spawn Node worker: ") + e.what());
  }
}

}  // namespace quorvex::server
