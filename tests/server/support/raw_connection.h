#pragma once
// One TCP connection to a loopback port for tests that must see the wire
// exactly: what is sent is written as given, and the answer is read as raw
// bytes, every wait bounded (by default, by the event ceiling of
// tests/support/waiting.h).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/waiting.h"

namespace quorvex::server::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; throws when no connection can be made.
  // A `receive_buffer` (bytes) other than 0 caps what the system takes in
  // for this side before the test reads it: a client that reads nothing
  // then stalls the sender after little more than that.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Writes all of `text`; false when the peer refused it (reset, closed).
  bool send(std::string_view text);
  // Reads until `marker` is in `received`; false when the peer closed, the
  // connection failed, or `limit` passed first.
  bool read_until(std::string_view marker, std::chrono::milliseconds limit = quorvex::testing::kEventCeiling);
  // Reads until the peer closes (or resets); false when `limit` passed first.
  bool read_to_end(std::chrono::milliseconds limit = quorvex::testing::kEventCeiling);
  // Half-closes the sending side.
  void shutdown_send();

  // Everything read so far.
  std::string received;

 private:
  // Waits up to `limit` for bytes; 1 read something, 0 the peer closed or
  // failed, -1 the limit passed.
  int read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
};

}  // namespace quorvex::server::testing
