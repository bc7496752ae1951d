#pragma once
// A loopback HTTP server for desktop tests: it answers each request with the
// next scripted JSON reply (the last one repeats), closes the connection, and
// records the request head it read. It listens on a free port of its own.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.h"

namespace quorvex::desktop::testing {

struct StubReply {
  int status = 200;
  std::string body;
};

class StubHttpServer {
 public:
  std::string base_url() const { return server_.origin(); }

  void script(std::vector<StubReply> replies) {
    std::lock_guard lock(mutex_);
    replies_.assign(replies.begin(), replies.end());
  }
  void reply_next(StubReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // The request heads read so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> heads;
    for (const auto& request : server_.requests()) heads.push_back(request.head);
    return heads;
  }

 private:
  quorvex::testing::LoopbackReply next_reply() {
    std::lock_guard lock(mutex_);
    StubReply reply{500, "no reply scripted"};
    if (!replies_.empty()) {
      reply = replies_.front();
      if (replies_.size() > 1) replies_.pop_front();
    }
    return {reply.status,
            {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
            reply.body};
  }

  std::mutex mutex_;
  std::deque<StubReply> replies_;
  // Last: its thread stops before the replies go.
  quorvex::testing::LoopbackHttpServer server_{
      [this](const quorvex::testing::LoopbackRequest&) { return next_reply(); }};
};

}  // namespace quorvex::desktop::testing
