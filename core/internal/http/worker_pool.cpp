/*
 * Runs queued tasks on threads that start as demand needs them. submit either starts a worker or
 * wakes one, and workers take tasks in order of arrival, running them without the mutex. A worker
 * that idles out cannot join itself, so it leaves its id for the next submit to join.
 */
#include "http/worker_pool.hpp"

#include <spdlog/spdlog.h>

namespace velora::http::detail {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idle)
    : max_(maxThreads == 0 ? 1 : maxThreads), idle_(idle) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard lk(mu_);
    // Moved out so that the joins run without mu_, which a worker needs in order to finish.
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    finished_.clear();
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

void WorkerPool::reapLocked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::submit(std::function<void()> task) {
  std::vector<std::thread> done;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    reapLocked(done);
    tasks_.push_back(std::move(task));
    // A notified worker stays in waiting_ until it has the lock again, so the queue length counts
    // too: with one waiting and two tasks queued, 1 < 2 starts a thread.
    if (waiting_ < tasks_.size() && threads_.size() < max_) {
      std::thread t([this] { loop(); });
      auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    } else {
      wake = true;
    }
  }
  // Woken after the lock is released, so that the worker does not wake
  // only to wait for it.
  if (wake) cv_.notify_one();
  for (auto& t : done) t.join();
}

void WorkerPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stop_) return;
      ++waiting_;
      bool woke = cv_.wait_for(lk, idle_, [&] { return stop_ || !tasks_.empty(); });
      --waiting_;
      if (!woke) {
        // Idle too long: leave, to be joined by a later submit.
        if (!stop_) finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("http: worker task: {}", e.what());
    } catch (...) {
      spdlog::error("http: worker task: unknown exception");
    }
    // Destroys what the task captured before the lock is taken; a destructor there that calls
    // submit would otherwise deadlock.
    task = nullptr;
    lk.lock();
  }
}

}  // namespace velora::http::detail
