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

namespace velora::tasks {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs task(stop token) on a thread of its own. Once stop() was called
  // nothing starts any more and the answer is false.
  bool start(std::function<void(std::stop_token)> task);

  // The tasks started and not yet joined.
  std::size_t held();

  // Whether stop() was called.
  bool stopping();

  // Requests the stop and waits until every task has returned.
  void stop();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended;  // set as the thread's last step
    std::thread thread;
  };

  // Joins the tasks whose thread has returned from its task (under mu_).
  void joinEnded();

  std::mutex mu_;
  std::stop_source stop_;
  bool stopping_ = false;
  std::list<Task> tasks_;
};

}  // namespace velora::tasks
