#pragma once
// C++ helpers for tests that run the stand-in script worker
// (tests/support/stand_in_worker, see its README.md): free loopback ports,
// an app folder, starting the worker, reading what it recorded, and ending
// exactly the workers a test caused to start. Header-only, so any test
// program (server or desktop) can use it with common/process.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "tests/support/build_tree.h"
#include "tests/support/waiting.h"

namespace quorvex::testing {

// The wrapper that stands in for the Node.js runtime.
inline std::filesystem::path stand_in_runtime() {
  return source_dir() / "tests/support/stand_in_worker/node";
}

// A folder that passes for the worker's app folder (it holds src/main.ts).
inline std::filesystem::path make_app_folder(const std::filesystem::path& parent) {
  std::filesystem::create_directories(parent / "src");
  std::ofstream(parent / "src/main.ts") << "// stand-in: never run\n";
  return std::filesystem::canonical(parent);
}

// A loopback port that nothing listened on a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls until something accepts connections on `port` or `limit` passes.
inline bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = kEventCeiling) {
  return wait_until([port] { return port_accepts(port); }, limit);
}

// Starts the stand-in on `port` directly (not through a supervisor).
inline ChildProcess start_stand_in(std::uint16_t port,
                                   std::vector<std::pair<std::string, std::string>> environment = {}) {
  SpawnRequest request;
  request.program = stand_in_runtime().string();
  request.arguments = {"--env-file-if-exists=.env", "--experimental-strip-types", "src/main.ts"};
  environment.emplace_back("PORT", std::to_string(port));
  request.environment = std::move(environment);
  auto child = spawn_process(request);
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(child).value();
}

// Every line the stand-ins appended to `record` (one per start).
inline std::vector<nlohmann::json> read_records(const std::filesystem::path& record) {
  std::vector<nlohmann::json> records;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

// Waits until `record` holds at least `count` starts (or `limit` passes);
// the starts recorded by then.
inline std::vector<nlohmann::json> wait_for_records(const std::filesystem::path& record, std::size_t count,
                                                    std::chrono::milliseconds limit = kEventCeiling) {
  std::vector<nlohmann::json> records;
  wait_until([&] { return (records = read_records(record)).size() >= count; }, limit);
  return records;
}

// Whether `pid` is still a stand-in worker (its title names the wrapper).
inline bool is_stand_in_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return command.find("stand_in_worker") != std::string::npos;
}

// Ends every worker listed in `record` that still runs, and only those.
inline void end_recorded_workers(const std::filesystem::path& record) {
  for (const auto& entry : read_records(record)) {
    const pid_t pid = entry.at("pid").get<pid_t>();
    if (pid > 1 && is_stand_in_process(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace quorvex::testing
