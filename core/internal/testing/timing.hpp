#pragma once
// Time bounds of tests that show a request's cost is bounded: stated for an
// optimised build, and widened in a sanitizer build, where every allocation
// records its stack and the same work takes several times as long.
#include <chrono>
#include <ctime>

namespace velora::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowBuildFactor = 10;
#else
inline constexpr int kSlowBuildFactor = 1;
#endif

template <class Rep, class Period>
constexpr auto timeBound(std::chrono::duration<Rep, Period> optimised) {
  return optimised * kSlowBuildFactor;
}

// CPU time of the whole process so far, every thread counted: the cost of a
// step measured by its difference, which other processes on a busy machine
// do not inflate as they do the time on the clock.
inline std::chrono::nanoseconds processCPUTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace velora::testing
