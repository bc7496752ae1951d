#pragma once
// The one HTTP stand-in loop of the tests: a server on 127.0.0.1, at the
// port asked for or at a free one, that reads one request per connection,
// records it exactly as it arrived (method, target, headers in order with
// their names as sent, body), answers with what the test's responder returns
// for it and closes the connection. A reply may carry any status, repeated
// headers such as Set-Cookie, redirects, pages of any kind, or a body cut
// short. The desktop's stub servers (tests/desktop/support/) and the page
// scanner's storefront are this loop with their own responders. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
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

namespace quorvex::testing {

struct LoopbackRequest {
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

struct LoopbackReply {
  int status = 200;
  // Sent in this order; without a Content-Type, the reply is an HTML page.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce this many more body bytes than are sent, then close: the
  // client's read of the body fails.
  std::size_t missing_bytes = 0;

  static LoopbackReply page(std::string html) { return {200, {}, std::move(html), 0}; }
  static LoopbackReply redirect(std::string location, int status = 302) {
    return {status, {{"Location", std::move(location)}}, "", 0};
  }
};

using LoopbackResponder = std::function<LoopbackReply(const LoopbackRequest&)>;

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

class LoopbackHttpServer {
 public:
  // Without a responder every request gets a 404. A fixed `port` is bound
  // with SO_REUSEADDR, so a test may take it again right after another;
  // listening() tells whether it was free. `host` is another loopback
  // address where a page must be of another site than 127.0.0.1.
  explicit LoopbackHttpServer(LoopbackResponder responder = {}, std::uint16_t port = 0,
                              std::string host = "127.0.0.1")
      : address_(std::move(host)), responder_(std::move(responder)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &address.sin_addr);
    address.sin_port = htons(port);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 64) == 0;
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::string url(const std::string& target) const { return origin() + target; }

  void respond_with(LoopbackResponder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // The requests read so far, in order.
  std::vector<LoopbackRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // "GET /path?query" for each request, in order.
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
  static bool read_request(int client, LoopbackRequest& request) {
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
    const std::size_t content_length = length.empty() ? 0 : std::stoul(length);
    request.body = data.substr(head_end + 4);
    if (request.body.size() < content_length &&
        equals_ignoring_ascii_case(request.header("expect"), "100-continue")) {
      send_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
    }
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
      LoopbackRequest request;
      if (read_request(client, request)) {
        LoopbackResponder responder;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          responder = responder_;
        }
        const LoopbackReply reply = responder ? responder(request) : LoopbackReply{404, {}, "", 0};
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
  bool listening_ = false;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  LoopbackResponder responder_;
  std::vector<LoopbackRequest> requests_;
  std::thread thread_;
};

}  // namespace quorvex::testing
