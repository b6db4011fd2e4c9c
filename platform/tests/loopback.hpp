// A listening socket on 127.0.0.1 at a port the system picks, for tests
// that play a peer of the platform.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::testing {

// The listening descriptor; `port` receives its port. With `listening`
// false the socket is closed at once: a port nothing listens on.
inline int loopback_listener(int& port, bool listening = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  if (listening) ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  if (!listening) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform::testing
