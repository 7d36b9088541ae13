#pragma once
// A loopback port that was free a moment ago, for a server the test or benchmark starts next.
//
// The port is drawn at random below the kernel's ephemeral range (32768 and up on Linux): a port
// handed out by bind(0) can be taken a moment later as the local port of one of the many client
// connections that parallel tests open, before our server binds it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace korv::test {

inline bool loopback_port_is_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

inline int free_loopback_port() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(engine);
    if (loopback_port_is_free(port)) return port;
  }
  // Every draw was taken: fall back to a port of the kernel's choosing.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace korv::test
