#include "tests/server/support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/build_tree.h"
#include "tests/support/waiting.h"

namespace quorvex::server::testing {
namespace {

bool accepts_connections(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(ServerOptions options) : work_(dir_.path() / "work"), data_(dir_.path() / "data") {
  std::filesystem::create_directories(work_);
  for (const auto& [name, content] : options.files) write_file(work_ / name, content);
  // A port chosen by free_port() can be taken by another process before the
  // server binds it: then choose again rather than fail, or talk to a
  // stranger that listens there.
  for (int attempt = 1;; ++attempt) {
    port_ = options.port.value_or(free_port());
    if (start(options)) return;
    if (options.port || attempt == 5) {
      throw std::runtime_error("the server exited: " + standard_output() + standard_error());
    }
  }
}

bool ServerProcess::start(const ServerOptions& options) {
  SpawnRequest request;
  request.program = quorvex::testing::build_program("quorvex-server").string();
  if (!options.wrapper.empty()) {
    request.arguments.assign(options.wrapper.begin() + 1, options.wrapper.end());
    request.arguments.push_back(request.program);
    request.program = options.wrapper.front();
  }
  request.working_dir = work_;
  request.environment = {{"PORT", std::to_string(port_)},
                         {"NODE_WORKER_PORT", std::to_string(options.worker_port.value_or(free_port()))},
                         {"PLENK_DATA_DIR", data_.string()},
                         {"NO_COLOR", "1"},
                         {"PLENK_WORKER_SUPERVISOR", "external"},
                         {"HOME", dir_.path().string()}};
  for (auto& variable : options.environment) request.environment.push_back(variable);
  int out = open((dir_.path() / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (options.output_to_closed_pipe) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    close(ends[0]);
    close(out);
    out = ends[1];
  }
  int err = open((dir_.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  request.stdout_fd = out;
  request.stderr_fd = err;
  Result<ChildProcess> child = spawn_process(request);
  close(out);
  close(err);
  if (!child) throw std::runtime_error("cannot start the server: " + child.error().message);
  child_ = std::move(child).value();
  if (!options.wait_until_listening) return true;
  bool exited = false;
  const bool listening = quorvex::testing::wait_until([&] {
    if (try_reap(child_)) return exited = true;
    if (!accepts_connections(port_)) return false;
    std::vector<pid_t> listeners = find_port_listeners(port_);
    return std::find(listeners.begin(), listeners.end(), child_.pid) != listeners.end();
  });
  if (exited) {
    std::string output = standard_output() + standard_error();
    if (output.find("Address already in use") != std::string::npos) return false;
    throw std::runtime_error("the server exited: " + output);
  }
  if (!listening) throw std::runtime_error("the server did not listen");
  return true;
}

ServerProcess::~ServerProcess() { kill_and_reap(child_); }

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds limit) {
  std::optional<int> status = quorvex::wait_for_exit(child_, limit);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

std::string ServerProcess::standard_output() const { return read_file(dir_.path() / "stdout.txt"); }

std::string ServerProcess::standard_error() const { return read_file(dir_.path() / "stderr.txt"); }

}  // namespace quorvex::server::testing
