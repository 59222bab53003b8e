#pragma once
// The loop of the background passes that main runs on threads of their own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace velora::timeutil {

// Calls run() every `every` (the first call one interval after start; a
// period that runs over drops the ticks it missed) until stop is requested.
inline void RunEvery(std::stop_token stop, std::chrono::milliseconds every, const std::function<void()>& run) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + every;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    run();
    auto t = std::chrono::steady_clock::now();
    do next += every;
    while (next <= t);
  }
}

}  // namespace velora::timeutil
