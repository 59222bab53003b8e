#pragma once
// Time bounds of tests that show a request's cost is bounded: stated for an
// optimised build, and widened in a sanitizer build, where every allocation
// records its stack and the same work takes several times as long.
#include <chrono>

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

}  // namespace velora::testing
