#pragma once
// A loopback HTTP server for desktop tests: it answers each request with the
// next scripted reply (the last one repeats), closes the connection, and
// records the request head it read. It listens on a free port of its own.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/desktop/loopback_http_server.h"

namespace quorvex::desktop::testing {

struct StubReply {
  int status = 200;
  std::string body;
};

class StubHttpServer {
 public:
  std::string base_url() const { return server_.base_url(); }

  void script(std::vector<StubReply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  void reply_next(StubReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::vector<std::string> requests() const { return server_.heads(); }

 private:
  LoopbackReply next_reply() {
    std::lock_guard lock(mutex_);
    StubReply reply{500, "no reply scripted"};
    if (!replies_.empty()) {
      reply = replies_.front();
      if (replies_.size() > 1) replies_.pop_front();
    }
    return LoopbackReply{reply.status, "application/json", reply.body};
  }

  std::mutex mutex_;
  std::deque<StubReply> replies_;
  // Last: its thread stops before the replies go.
  LoopbackHttpServer server_{[this](const std::string&) { return next_reply(); }};
};

}  // namespace quorvex::desktop::testing
