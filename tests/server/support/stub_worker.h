#pragma once
// A stand-in for the script worker inside the test process: an HTTP server
// on a free loopback port that answers every request with 200 and the text
// "worker: <method> <target>", so a test sees at once which requests the
// server forwarded.

#include <cstdint>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace quorvex::server::testing {

class StubWorker {
 public:
  StubWorker();
  ~StubWorker();
  StubWorker(const StubWorker&) = delete;
  StubWorker& operator=(const StubWorker&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quorvex::server::testing
