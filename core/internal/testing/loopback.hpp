#pragma once
// Raw loopback connections for tests that need a client address of their
// own (any of 127.0.0.0/8) or a small receive window.
#include <cstdint>
#include <string>

namespace velora::testing {

struct Dial {
  std::string from;        // the source address; empty for the kernel's choice
  int receiveBuffer = 0;   // SO_RCVBUF before connecting (sets the window); 0 leaves it
};

// A connected socket to 127.0.0.1:port; throws std::runtime_error naming
// the step that failed. The caller closes it.
int connectFrom(std::uint16_t port, const Dial& how = {});
inline int connectFrom(std::uint16_t port, const std::string& from) { return connectFrom(port, Dial{from}); }

}  // namespace velora::testing
