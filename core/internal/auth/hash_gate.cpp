#include <algorithm>
#include <thread>

#include "auth/auth.hpp"

namespace velora::auth {

HashGate::HashGate(int slots, std::chrono::milliseconds wait) : slots_(std::max(slots, 1)), wait_(wait) {}

std::shared_ptr<HashGate> HashGate::standard() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::make_shared<HashGate>(std::clamp(cores, 2, 8), std::chrono::seconds(2));
}

HashGate::Slot::Slot(HashGate& g) : g_(g) {
  std::unique_lock lk(g.mu_);
  if (g.queue_.empty() && g.used_ < g.slots_) {
    ++g.used_;
    return;
  }
  Waiter me;
  auto pos = g.queue_.insert(g.queue_.end(), &me);
  // A releasing slot is handed to the front waiter as it stands (used_ does
  // not change), so a newcomer never takes it past those already waiting.
  if (!g.handedOn_.wait_for(lk, g.wait_, [&] { return me.granted; })) {
    g.queue_.erase(pos);
    throw HashBusy();
  }
}

HashGate::Slot::~Slot() {
  std::lock_guard lk(g_.mu_);
  if (g_.queue_.empty()) {
    --g_.used_;
    return;
  }
  g_.queue_.front()->granted = true;
  g_.queue_.pop_front();
  g_.handedOn_.notify_all();
}

int HashGate::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

int HashGate::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace velora::auth
