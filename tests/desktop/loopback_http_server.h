#pragma once
// The loop under the desktop tests' HTTP servers: it accepts connections on
// 127.0.0.1, reads one request head from each, records it, answers with what
// the server's responder gives for it, and closes the connection. It listens
// on the port asked for, or on a free one.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace quorvex::desktop::testing {

struct LoopbackReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class LoopbackHttpServer {
 public:
  // `respond` gets each request head (request line and headers) on the
  // server's thread.
  explicit LoopbackHttpServer(std::function<LoopbackReply(const std::string& head)> respond,
                              std::uint16_t port = 0)
      : respond_(std::move(respond)) {
    const quorvex::testing::LoopbackListener listener = quorvex::testing::listen_on_loopback(32, port);
    listener_ = listener.fd;
    listening_ = listener.listening;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request heads read so far, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[8192];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const LoopbackReply reply = respond_(head);
      const std::string response =
          "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nContent-Type: " +
          reply.content_type + "\r\nCache-Control: no-store\r\nContent-Length: " +
          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
      std::size_t sent = 0;
      while (sent < response.size()) {
        const ssize_t n =
            ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::function<LoopbackReply(const std::string& head)> respond_;
  int listener_ = -1;
  bool listening_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace quorvex::desktop::testing
