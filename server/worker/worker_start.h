#pragma once
// Finding what the script worker needs to start: the Node.js runtime and the
// app folder holding its entry script, and the listeners to clear off the
// worker port. NodeSupervisor::spawn_worker (server/worker/supervisor.h) puts these
// together; the searches are plain functions over explicit inputs so they
// can be checked against a temporary tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::server {

// The inputs of the runtime search, read from the process at the moment a
// worker starts (current_node_search).
struct NodeSearch {
  // Folder of the server's own executable; absent when unknown.
  std::optional<std::filesystem::path> executable_dir;
  // QUORVEX_NODE_PATH when set.
  std::optional<std::string> node_path_override;
  // HOME, else USERPROFILE; absent when neither is set.
  std::optional<std::filesystem::path> home;
  // The system-wide places, in order.
  std::vector<std::filesystem::path> system_paths{"/opt/homebrew/bin/node", "/usr/local/bin/node",
                                                  "/usr/bin/node"};
};

// The search inputs of this process now.
NodeSearch current_node_search();

// The runtime to start: the first existing entry of the override, the
// application's own "Resources/bin", "../Resources/bin", "resources/bin"
// and "bin" folders, the system paths, and the greatest
// ".nvm/versions/node/*/bin/node" under the home folder in path order
// (component by component, byte by byte: "v9.0.0" ranks above "v20.11.1").
// Otherwise the bare name "node", looked up on PATH when started.
std::filesystem::path find_node(const NodeSearch& search);

// The app folder: the canonical form of the first candidate holding
// "src/main.ts" among "<exe parent>/Resources/app", "<exe>/../Resources/app",
// "<exe>/resources/app", "<exe>/app", "<exe>/../.." and then ".",
// "../../..", "../.." and ".." of `working_dir`. Absent when none holds it
// or it cannot be made canonical.
std::optional<std::filesystem::path> find_app_root(
    const std::optional<std::filesystem::path>& executable_dir,
    const std::filesystem::path& working_dir);

// The folder of this process's executable, when it can be read.
std::optional<std::filesystem::path> current_executable_dir();

// The command that lists the processes listening on TCP `port` of this
// machine as bare process ids: "lsof -nP -iTCP:<port> -sTCP:LISTEN -t".
std::vector<std::string> lsof_listeners_command(std::uint16_t port);

}  // namespace quorvex::server
