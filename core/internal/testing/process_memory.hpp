#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace velora::testing {

// A process's resident memory now (VmRSS) and at its peak (VmHWM), in bytes,
// read from /proc; 0 where it cannot be read. Pid 0 is this process.
struct ResidentMemory {
  std::size_t now = 0, peak = 0;
};

inline ResidentMemory residentMemory(pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  ResidentMemory m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.now = std::stoull(line.substr(6)) << 10;
    if (line.rfind("VmHWM:", 0) == 0) m.peak = std::stoull(line.substr(6)) << 10;
  }
  return m;
}

inline std::size_t residentBytes(pid_t pid = 0) { return residentMemory(pid).now; }

// How much a process may grow under a load that should cost it at most
// bytes: those, and in the sanitized build the freed blocks its quarantine
// holds back besides (256 MB by default), with room for a loaded machine.
inline constexpr std::size_t residentGrowthBound(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return bytes + (std::size_t{384} << 20);
#else
  return bytes;
#endif
}

}  // namespace velora::testing
