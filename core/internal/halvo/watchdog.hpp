#pragma once
// A watchdog over one call to CORE or an origin: it cancels the call's
// token when its deadline passes, and each arm sets a new deadline from now.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "halvo/common.hpp"
#include "httpclient/httpclient.hpp"

namespace velora::halvo {

class Watchdog {
 public:
  Watchdog(httpclient::CancelToken token, Duration first) : token_(std::move(token)) {
    deadline_ = std::chrono::steady_clock::now() + first;
    thread_ = std::thread([this] { loop(); });
  }
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The deadline is d from now. The thread is woken only for a deadline
  // earlier than the one it waits for (a later one it finds when it wakes),
  // so arming on every chunk of a transfer costs no wake.
  void arm(Duration d) {
    std::lock_guard lk(mu_);
    const auto next = std::chrono::steady_clock::now() + d;
    const bool sooner = next < deadline_;
    deadline_ = next;
    if (sooner) cv_.notify_all();
  }
  // Whether the deadline passed and the call was cancelled.
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }
  // Ends the watch and joins its thread; whether it cancelled the call.
  bool finish() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      const auto d = deadline_;
      if (cv_.wait_until(lk, d, [&] { return stop_ || deadline_ != d; })) continue;
      fired_ = true;
      lk.unlock();
      token_.cancel();
      return;
    }
  }

  httpclient::CancelToken token_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool stop_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace velora::halvo
