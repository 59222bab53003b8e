#include "http/write_budget.hpp"

#include <algorithm>

namespace velora::http::detail {

bool WriteBudget::take(std::size_t n, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& gone) {
  if (n == 0) return true;
  std::unique_lock lk(mu_);
  if (waiters_.empty() && fits(n)) {
    used_ += n;
    return true;
  }
  auto me = waiters_.insert(waiters_.end(), n);
  bool got = false;
  for (;;) {
    if (me == waiters_.begin() && fits(n)) {
      used_ += n;
      got = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (gone && gone())) break;
    // Woken by every give; the short slice lets a writer whose connection
    // ended notice it.
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  waiters_.erase(me);
  // The next in line may fit now, or may have been waiting behind this one.
  cv_.notify_all();
  return got;
}

void WriteBudget::give(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(mu_);
    used_ -= std::min(n, used_);
  }
  cv_.notify_all();
}

std::size_t WriteBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool AddressCap::enter(const std::string& address, bool& first) {
  first = false;
  if (limit_ == 0) return true;
  std::lock_guard lk(mu_);
  Entry& e = byAddress_[address];
  if (e.open >= limit_) {
    first = !e.refusing;
    e.refusing = true;
    return false;
  }
  ++e.open;
  return true;
}

void AddressCap::leave(const std::string& address) {
  if (limit_ == 0) return;
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  if (it->second.open > 0) --it->second.open;
  if (it->second.open == 0) byAddress_.erase(it);  // a later flood from it is logged again
}

std::size_t AddressCap::open(const std::string& address) const {
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second.open;
}

}  // namespace velora::http::detail
