#pragma once
// A loopback HTTP server of web pages for window tests: it answers requests
// by path (the query is ignored) from the pages it was given, 404 otherwise,
// and records every request line without its version ("GET /report?x=1").
// It listens on the port asked for, or on a free one.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/loopback_http_server.h"

namespace quorvex::desktop::testing {

class PageServer {
 public:
  explicit PageServer(std::uint16_t port = 0)
      : server_([this](const std::string& head) { return answer(head); }, port) {}

  bool listening() const { return server_.listening(); }
  std::string origin() const { return server_.base_url(); }

  void page(const std::string& path, std::string body, std::string type = "text/html") {
    std::lock_guard lock(mutex_);
    pages_[path] = LoopbackReply{200, std::move(type) + "; charset=utf-8", std::move(body)};
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const std::string& head : server_.heads()) lines.push_back(request_line(head));
    return lines;
  }

  // The first request line that begins with `prefix` (or is `prefix`, when
  // `exact`), waiting up to `limit`.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit,
                                      bool exact = false) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const std::string& line : requests()) {
        if (exact ? line == prefix : line.rfind(prefix, 0) == 0) return line;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::size_t count(const std::string& prefix) const {
    std::size_t found = 0;
    for (const std::string& line : requests()) found += line.rfind(prefix, 0) == 0;
    return found;
  }

 private:
  static std::string request_line(const std::string& head) {
    return head.substr(0, head.find(" HTTP/"));
  }

  LoopbackReply answer(const std::string& head) {
    const std::string line = request_line(head);
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find('?'));
    std::lock_guard lock(mutex_);
    if (auto found = pages_.find(path); found != pages_.end()) return found->second;
    return LoopbackReply{404, "text/plain", "not found"};
  }

  std::mutex mutex_;
  std::map<std::string, LoopbackReply> pages_;
  // Last: its thread stops before the pages go.
  LoopbackHttpServer server_;
};

}  // namespace quorvex::desktop::testing
