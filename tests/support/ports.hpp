#pragma once
// Ports of 127.0.0.1 for servers a test starts where they cannot take port 0 themselves.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {

// A port of 127.0.0.1 that nothing listens on just now.
inline int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace orvane::test
