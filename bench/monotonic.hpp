#pragma once
// The clock every bench tool stamps and compares with: CLOCK_MONOTONIC in
// nanoseconds, the same in every process on the machine.
#include <time.h>

#include <cstdint>

inline std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}
