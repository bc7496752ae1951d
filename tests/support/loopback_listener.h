#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system chose, for the
// small HTTP stand-ins of the tests. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace quorvex::testing {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Opens, binds and listens; the caller closes `fd`.
inline LoopbackListener listen_on_loopback(int backlog = 64) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.fd, backlog);
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace quorvex::testing
