#pragma once
// The background work of a process as one group: every task is a thread
// handed the group's stop token; stop() requests the stop and joins them all,
// and the destructor does the same, so no task outlives its group. Tasks may
// be started at any time before the stop; those that have ended are joined
// when the next one starts.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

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
    joinEnded();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([task = std::move(task), token = stop_.get_token(), ended] {
      task(token);
      ended->store(true);
    });
    tasks_.push_back(Task{std::move(ended), std::move(thread)});
    return true;
  }

  // The tasks started and not yet joined.
  std::size_t held() {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }

  // Requests the stop and waits until every task has returned.
  void stop() {
    std::list<Task> running;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      stop_.request_stop();
      running.swap(tasks_);
    }
    for (auto& t : running)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last step
    std::thread thread;
  };

  // Joins the tasks whose thread has returned from its task (under mu_).
  void joinEnded() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->ended->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = tasks_.erase(it);
    }
  }

  std::mutex mu_;
  std::stop_source stop_;
  bool stopping_ = false;
  std::list<Task> tasks_;
};

}  // namespace velora::api
