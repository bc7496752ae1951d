#pragma once
// A loopback stand-in for the marketplace storefront, for tests of the page
// scanner. It records every request exactly as it arrived (method, target,
// headers in order with their names as sent, body) and answers each one with
// what the test's responder returns: any status, repeated headers such as
// Set-Cookie, redirects, pages of any kind, or a body cut short. One
// connection at a time, one request per connection. Header-only.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "tests/support/loopback_listener.h"

namespace quorvex::testing {

struct StorefrontRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The request line and the header lines as they arrived, with the blank
  // line that ends them.
  std::string head;

  // The first header of that name (ASCII letter case ignored), or "".
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return {};
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
  }
};

struct StorefrontReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce this many more body bytes than are sent, then close: the
  // client's read of the body fails.
  std::size_t missing_bytes = 0;

  static StorefrontReply page(std::string html) { return {200, {}, std::move(html), 0}; }
  static StorefrontReply redirect(std::string location, int status = 302) {
    return {status, {{"Location", std::move(location)}}, "", 0};
  }
};

// The "name=value" pairs of a Cookie header, in their order.
inline std::vector<std::string> split_cookie_header(const std::string& header) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = header.find("; ", start);
    parts.push_back(header.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 2;
  }
}

using StorefrontResponder = std::function<StorefrontReply(const StorefrontRequest&)>;

class StorefrontStandIn {
 public:
  explicit StorefrontStandIn(StorefrontResponder responder = {})
      : responder_(std::move(responder)) {
    const LoopbackListener listener = listen_on_loopback();
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~StorefrontStandIn() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  StorefrontStandIn(const StorefrontStandIn&) = delete;
  StorefrontStandIn& operator=(const StorefrontStandIn&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& target) const { return origin() + target; }

  void respond_with(StorefrontResponder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  std::vector<StorefrontRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // "GET /" style summaries of the requests in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& request : requests()) lines.push_back(request.method + " " + request.target);
    return lines;
  }
  void forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  static bool read_request(int client, StorefrontRequest& request) {
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    request.head = data.substr(0, head_end + 4);
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const auto first = request_line.find(' ');
    const auto second = request_line.rfind(' ');
    request.method = std::string(request_line.substr(0, first));
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    std::size_t content_length = 0;
    while (line_end != std::string_view::npos) {
      const auto start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(start, line_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    const std::string length = request.header("content-length");
    if (!length.empty()) content_length = std::stoul(length);
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  static void send_all(int client, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void serve() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      StorefrontRequest request;
      if (read_request(client, request)) {
        StorefrontResponder responder;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          responder = responder_;
        }
        StorefrontReply reply = responder ? responder(request) : StorefrontReply{404, {}, "", 0};
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Stand-in\r\n";
        bool typed = false;
        for (const auto& [name, value] : reply.headers) {
          response += name + ": " + value + "\r\n";
          typed = typed || equals_ignoring_ascii_case(name, "content-type");
        }
        if (!typed) response += "Content-Type: text/html; charset=utf-8\r\n";
        response += "Content-Length: " +
                    std::to_string(reply.body.size() + reply.missing_bytes) +
                    "\r\nConnection: close\r\n\r\n" + reply.body;
        send_all(client, response);
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  StorefrontResponder responder_;
  std::vector<StorefrontRequest> requests_;
  std::thread thread_;
};

}  // namespace quorvex::testing
