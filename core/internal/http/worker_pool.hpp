#pragma once
// A pool of threads for blocking handlers: threads start on demand up to a
// bound and end after a spell of idleness.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velora::http::detail {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~WorkerPool();  // runs what is queued, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void loop();
  void reapLocked(std::vector<std::thread>& out);

  const std::size_t max_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t waiting_ = 0;
  bool stop_ = false;
};

}  // namespace velora::http::detail
