#pragma once
// The background work of a process as one group: every task is a thread
// handed the group's stop token; stop() requests the stop and joins them all,
// and the destructor does the same, so no task outlives its group.
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace velora::api {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs task(stop token) on a thread of its own. Once stop() was called
  // nothing starts any more and the answer is false.
  bool start(std::function<void(std::stop_token)> task) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    threads_.emplace_back([task = std::move(task), token = stop_.get_token()] { task(token); });
    return true;
  }

  // Requests the stop and waits until every task has returned.
  void stop() {
    std::vector<std::thread> running;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      stop_.request_stop();
      running.swap(threads_);
    }
    for (auto& t : running)
      if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::stop_source stop_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velora::api
