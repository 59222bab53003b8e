/*
 * Opens an IPv4 TCP socket and applies the receive buffer, the source address and the connect in
 * that order, closing the socket if a step fails.
 */
#include "testing/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velora::testing {

int connectFrom(std::uint16_t port, const Dial& how) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  auto fail = [fd](std::string step) {
    step += ": ";
    // Read before close(), which may change errno.
    step += std::strerror(errno);
    ::close(fd);
    throw std::runtime_error(step);
  };
  // Set before connecting because the window scale is agreed in the handshake.
  if (how.receiveBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &how.receiveBuffer, sizeof how.receiveBuffer) != 0) {
    fail("SO_RCVBUF");
  }
  if (!how.from.empty()) {
    sockaddr_in src{};
    // The port stays 0, so the kernel picks a free one.
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, how.from.c_str(), &src.sin_addr) != 1) {
      // inet_pton does not set errno for a malformed address.
      errno = EINVAL;
      fail("source address " + how.from);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) fail("bind to " + how.from);
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    fail(how.from.empty() ? std::string("connect") : "connect from " + how.from);
  }
  return fd;
}

}  // namespace velora::testing
