#pragma once
// A loopback HTTP server of web pages for window tests: it answers requests
// by path (the query is ignored) from the pages and redirects it was given,
// 404 otherwise, and records every request line without its version
// ("GET /report?x=1"). It listens on the port asked for, or on a free one.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http_server.h"

namespace quorvex::desktop::testing {

class PageServer {
 public:
  explicit PageServer(std::uint16_t port = 0, std::string address = "127.0.0.1")
      : server_([this](const quorvex::testing::LoopbackRequest& request) { return answer(request); },
                port, std::move(address)) {}

  bool listening() const { return server_.listening(); }
  std::string origin() const { return server_.origin(); }

  void page(const std::string& path, std::string body, std::string type = "text/html") {
    std::lock_guard lock(mutex_);
    pages_[path] = reply(200, std::move(type) + "; charset=utf-8", std::move(body));
  }

  // Answers `path` with a redirect (302) to `location`.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    pages_[path] = quorvex::testing::LoopbackReply::redirect(std::move(location));
  }

  std::vector<std::string> requests() const { return server_.request_lines(); }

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
  // Pages are never cached, so a reload always reaches the server.
  static quorvex::testing::LoopbackReply reply(int status, std::string type, std::string body) {
    return {status, {{"Content-Type", std::move(type)}, {"Cache-Control", "no-store"}}, std::move(body)};
  }

  quorvex::testing::LoopbackReply answer(const quorvex::testing::LoopbackRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::lock_guard lock(mutex_);
    if (auto found = pages_.find(path); found != pages_.end()) return found->second;
    return reply(404, "text/plain", "not found");
  }

  std::mutex mutex_;
  std::map<std::string, quorvex::testing::LoopbackReply> pages_;
  // Last: its thread stops before the pages go.
  quorvex::testing::LoopbackHttpServer server_;
};

}  // namespace quorvex::desktop::testing
