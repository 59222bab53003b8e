/*
 * Runs each task on its own thread beside a flag that thread sets last, so a later start can join
 * finished threads without waiting on busy ones.
 */
#include "tasks/task_group.hpp"

#include <utility>

namespace velora::tasks {

bool TaskGroup::start(std::function<void(std::stop_token)> task) {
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

std::size_t TaskGroup::held() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

bool TaskGroup::stopping() {
  std::lock_guard lk(mu_);
  return stopping_;
}

void TaskGroup::stop() {
  std::list<Task> running;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    stop_.request_stop();
    // The threads are taken out and joined without mu_ held: a running task that calls held() or
    // stopping() needs mu_, and the join would wait for it forever.
    running.swap(tasks_);
  }
  for (auto& t : running)
    if (t.thread.joinable()) t.thread.join();
}

void TaskGroup::joinEnded() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->ended->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = tasks_.erase(it);
  }
}

}  // namespace velora::tasks
