#include "api/build_gate.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <utility>

namespace velora::api {

namespace {
std::atomic<bool> trimPending{false};
}  // namespace

void largeAnswerWritten() { trimPending.store(true, std::memory_order_relaxed); }

void returnFreedMemoryPromptly() {
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  // A worker's arena that shrinks after a large answer keeps no spare room
  // at its end (128 KiB by default): with a worker per waiting read, that
  // room times a hundred workers would stay resident. malloc_trim cannot
  // take it back, as it trims the end of the main arena only.
  ::mallopt(M_TOP_PAD, 0);
}

BuildGate::BuildGate(int slots, std::chrono::milliseconds wait) : slots_(std::max(slots, 1)), wait_(wait) {}

std::shared_ptr<BuildGate> BuildGate::standard() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::make_shared<BuildGate>(std::clamp(cores / 4, 2, 4), std::chrono::seconds(10));
}

BuildGate::Slot::Slot(BuildGate& g, std::string address) : g_(g), address_(std::move(address)) {
  std::unique_lock lk(g.mu_);
  if (g.queue_.empty() && g.used_ < g.slots_) {
    ++g.used_;
    ++g.held_[address_];
    held_ = true;
    return;
  }
  Waiter me{&address_};
  auto pos = g.queue_.insert(g.queue_.end(), &me);
  // A slot given back is handed to a waiter as it stands (used_ does not
  // change), so a newcomer never takes it past those waiting.
  held_ = g.handedOn_.wait_for(lk, g.wait_, [&] { return me.granted; });
  if (!held_) g.queue_.erase(pos);
}

BuildGate::Slot::~Slot() {
  if (held_) g_.leave(address_);
}

void BuildGate::leave(const std::string& address) {
  {
    std::lock_guard lk(mu_);
    // The address giving the slot back still counts it while the next
    // waiter is chosen: with one slot, its next read goes after another
    // address's waiting one.
    const auto release = [&] {
      if (auto it = held_.find(address); it != held_.end() && --it->second == 0) held_.erase(it);
    };
    if (!queue_.empty()) {
      auto next = queue_.begin();
      int fewest = std::numeric_limits<int>::max();
      for (auto it = queue_.begin(); it != queue_.end() && fewest > 0; ++it) {
        auto h = held_.find(*(*it)->address);
        const int n = h == held_.end() ? 0 : h->second;
        if (n < fewest) {
          fewest = n;
          next = it;
        }
      }
      (*next)->granted = true;
      ++held_[*(*next)->address];
      queue_.erase(next);
      release();
      handedOn_.notify_all();
    } else {
      release();
      --used_;
    }
  }
  // What the large answers built since the last time freed goes back to the
  // system. The reads run on any of the workers, whose allocator arenas
  // would each keep the most one of them ever held.
  if (trimPending.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
}

int BuildGate::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

int BuildGate::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace velora::api
