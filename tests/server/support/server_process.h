#pragma once
// Starts the real quorvex-server binary for a test: on a free loopback port,
// with a temporary data folder and working folder, its output captured in
// files. The server is killed and reaped when the handle goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"
#include "tests/server/support/temp_dir.h"

namespace quorvex::server::testing {

// A loopback port nothing listened on a moment ago.
std::uint16_t free_port();

struct ServerOptions {
  // Extra variables on top of PORT, NODE_WORKER_PORT, PLENK_DATA_DIR,
  // NO_COLOR, HOME and PLENK_WORKER_SUPERVISOR=external.
  std::vector<std::pair<std::string, std::string>> environment = {};
  // Files created before the start, relative to the working folder.
  std::vector<std::pair<std::string, std::string>> files = {};
  // The port to listen on; a free one when absent.
  std::optional<std::uint16_t> port = std::nullopt;
  // The script worker's port (a StubWorker's); a free port nothing listens
  // on when absent, so that nothing outside the test is ever reached.
  std::optional<std::uint16_t> worker_port = std::nullopt;
  // Wait until the port accepts connections (false for servers that should fail).
  bool wait_until_listening = true;
  // A command the server is started through, the server's path appended as
  // its last argument (for example to run it as another user, or in a mount
  // namespace of its own). It must end by exec'ing the server, so that the
  // server keeps the process id the handle waits for.
  std::vector<std::string> wrapper = {};
  // Standard output goes to a pipe whose reader is gone (as when the
  // program reading the server's log exits); standard_output() is then empty.
  bool output_to_closed_pipe = false;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // The server's process id.
  pid_t pid() const { return child_.pid; }
  // The working folder (holds assets/public when a test creates it).
  const std::filesystem::path& work_dir() const { return work_; }
  // The data root given as PLENK_DATA_DIR.
  const std::filesystem::path& data_root() const { return data_; }

  // Waits up to `limit` for the server to exit; its exit status when it did.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  std::string standard_output() const;
  std::string standard_error() const;

 private:
  // Starts the server on port_; false when another process holds that port.
  bool start(const ServerOptions& options);

  TempDir dir_;
  std::filesystem::path work_;
  std::filesystem::path data_;
  std::uint16_t port_ = 0;
  ChildProcess child_;
};

}  // namespace quorvex::server::testing
