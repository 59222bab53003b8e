#pragma once
// Runs the built executable as a child process for the process tests: its
// standard output and error are collected line by line.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velora::process {

// <VELORA_BINARY_DIR>/core/velora (found beside this test when the variable
// is not set).
std::string veloraBinary();
// A loopback port that was free a moment ago.
std::uint16_t freePort();

// Whether f() holds within the time, asked again every poll.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout, std::chrono::milliseconds poll = std::chrono::milliseconds(100)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
}

class Child {
 public:
  // Starts exe with args and an environment of this process's PATH (unless
  // env sets one) plus env ("KEY=value").
  Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until an output line satisfies pred; that line, or nothing after
  // timeout or once the output has ended.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout);
  // Every complete output line so far.
  std::vector<std::string> lines();
  void signal(int sig);
  // The exit status, or nothing when the child is still running after
  // timeout (or ended by a signal: -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  void readLoop();

  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
  std::thread reader_;
};

// Waits for the start banner's store line, then until the loopback port
// accepts a connection (the banner is printed before the listener opens).
// False when the child ends or timeout passes first.
bool waitServing(Child& child, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velora::process
