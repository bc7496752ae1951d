#pragma once
// A listening TCP socket on 127.0.0.1, at the port asked for or at one the
// system chose, for the small HTTP stand-ins of the tests. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace quorvex::testing {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
  bool listening = false;  // false when the port was taken
};

// Opens, binds and listens; the caller closes `fd`. A fixed `port` is bound
// with SO_REUSEADDR, so a test may take it again right after another.
inline LoopbackListener listen_on_loopback(int backlog = 64, std::uint16_t port = 0) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  listener.listening = ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(listener.fd, backlog) == 0;
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = ntohs(address.sin_port);
  return listener;
}

}  // namespace quorvex::testing
