/*
 * Keeps two limits on request bodies: the bytes buffered before a handler runs, and the number of
 * bodies streamed at once. HeldBody asks its BodyHold to cover a new chunk before allocating it,
 * and BodyHold passes only the difference to the shared BodyBudget. UploadSlots grants a place or
 * queues a waiter, and UploadSlot gives the place back on release or destruction. The budget and
 * the slots each guard their counts with their own mutex, while HeldBody and the two holders have
 * no lock.
 */
#include "http/body_budget.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

namespace velora::http::detail {

// The share is capped at the limit, so a limit of 100 with a share of 300 gives 100.
BodyBudget::BodyBudget(std::size_t limit, std::size_t perAddress)
    : limit_(limit), perAddress_(perAddress == 0 ? limit : std::min(perAddress, limit)) {}

BodyBudget::Take BodyBudget::take(const std::string& addr, std::size_t n) {
  std::lock_guard lk(mu_);
  // Subtracting from the limit avoids the overflow that used_ + n could have; used_ never exceeds
  // limit_, so the difference cannot wrap.
  if (n > limit_ - used_) {
    if (!fullTold_) {
      fullTold_ = true;
      spdlog::warn("http: request bodies in progress hold the whole body budget ({} bytes); refusing more", limit_);
    }
    return Take::full;
  }
  Share& s = byAddress_[addr];
  if (n > perAddress_ - s.used) {
    if (!s.told) {
      s.told = true;
      spdlog::warn("http: request bodies from {} hold that address's share of the body budget ({} bytes); refusing more",
                   addr, perAddress_);
    }
    // The lookup above may have just created this entry; dropping it keeps refused addresses from
    // piling up in the map.
    if (s.used == 0) byAddress_.erase(addr);
    return Take::addressFull;
  }
  s.used += n;
  used_ += n;
  return Take::ok;
}

void BodyBudget::give(const std::string& addr, std::size_t n) {
  std::lock_guard lk(mu_);
  used_ -= std::min(n, used_);
  // The warning is re-armed only at half: with a limit of 100, falling to 60 stays quiet and
  // falling to 50 lets the next refusal log again.
  if (used_ <= limit_ / 2) fullTold_ = false;
  auto it = byAddress_.find(addr);
  if (it == byAddress_.end()) return;
  it->second.used -= std::min(n, it->second.used);
  if (it->second.used == 0) byAddress_.erase(it);
}

std::size_t BodyBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::size_t BodyBudget::usedBy(const std::string& addr) const {
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(addr);
  return it == byAddress_.end() ? 0 : it->second.used;
}

BodyHold::BodyHold(BodyHold&& o) noexcept
    : budget_(o.budget_), addr_(std::move(o.addr_)), charged_(std::exchange(o.charged_, 0)) {}

BodyHold& BodyHold::operator=(BodyHold&& o) noexcept {
  if (this != &o) {
    // Gives back the old charge while budget_ and addr_ still name where it was taken.
    reset();
    budget_ = o.budget_;
    addr_ = std::move(o.addr_);
    charged_ = std::exchange(o.charged_, 0);
  }
  return *this;
}

// Turns a total capacity into a charge and settles the difference. A total of 64 KiB needs 48 KiB;
// falling to 20 KiB later needs 4 KiB, so 44 KiB go back.
BodyBudget::Take BodyHold::cover(std::size_t capacity) {
  const std::size_t need = capacity > kUnchargedBody ? capacity - kUnchargedBody : 0;
  if (need < charged_) {
    budget_->give(addr_, charged_ - need);
    charged_ = need;
  } else if (need > charged_) {
    if (!budget_) return BodyBudget::Take::full;
    auto t = budget_->take(addr_, need - charged_);
    if (t != BodyBudget::Take::ok) return t;
    charged_ = need;
  }
  return BodyBudget::Take::ok;
}

void BodyHold::reset() {
  if (budget_ && charged_ > 0) budget_->give(addr_, charged_);
  charged_ = 0;
}

char* HeldBody::room(std::size_t want, std::size_t chunkSize, BodyHold& hold, BodyBudget::Take& refusal,
                     std::size_t& got) {
  refusal = BodyBudget::Take::ok;
  got = 0;
  want = std::max<std::size_t>(1, want);
  // Also true after read() has freed the last chunk, since its size and capacity are then both
  // zero.
  if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
    chunkSize = std::clamp<std::size_t>(chunkSize, 1, kBodyChunk);
    refusal = hold.cover(capacity_ + chunkSize);
    if (refusal != BodyBudget::Take::ok) return nullptr;
    chunks_.emplace_back().reserve(chunkSize);
    capacity_ += chunks_.back().capacity();
  }
  auto& last = chunks_.back();
  const std::size_t at = last.size();
  got = std::min(want, last.capacity() - at);
  // Stays within the reserved capacity, so the chunk's bytes do not move.
  last.resize(at + got);
  pending_ = got;
  return last.data() + at;
}

// Trims the unfilled tail of the room: if 4096 bytes were given and 1000 arrived, the chunk
// shrinks by 3096. Call it after a successful room(), before reading or asking for more.
void HeldBody::filled(std::size_t n) {
  auto& last = chunks_.back();
  last.resize(last.size() - pending_ + std::min(n, pending_));
  size_ += std::min(n, pending_);
  pending_ = 0;
}

std::size_t HeldBody::read(char* out, std::size_t n, BodyHold& hold) {
  std::size_t k = 0;
  while (k < n && front_ < chunks_.size()) {
    auto& c = chunks_[front_];
    const std::size_t step = std::min(n - k, c.size() - pos_);
    std::memcpy(out + k, c.data() + pos_, step);
    k += step;
    pos_ += step;
    if (pos_ == c.size()) {
      capacity_ -= c.capacity();
      // Swapping with an empty vector frees the memory, which clear() would not do.
      std::vector<char>().swap(c);
      ++front_;
      pos_ = 0;
      hold.cover(capacity_);
    }
  }
  size_ -= k;
  return k;
}

// At least one place must exist, or every wait would queue with no release to wake it.
UploadSlots::UploadSlots(int most, int perAddress, int perAccount)
    : most_(std::max(1, most)), perAddress_(perAddress), perAccount_(perAccount) {}

std::shared_ptr<UploadSlots::Wait> UploadSlots::wait(const std::string& addr, std::function<void()> wake) {
  auto w = std::make_shared<Wait>();
  std::lock_guard lk(mu_);
  int& mine = byAddress_[addr];
  if (perAddress_ > 0 && mine >= perAddress_) {
    if (mine == 0) byAddress_.erase(addr);
    return nullptr;
  }
  // Waiters count against the address too, so one client cannot fill the queue.
  ++mine;
  if (running_ < most_) {
    ++running_;
    w->granted = true;
  } else {
    w->wake = std::move(wake);
    waits_.push_back(w);
  }
  return w;
}

void UploadSlots::dropAddress(const std::string& addr) {
  auto it = byAddress_.find(addr);
  if (it != byAddress_.end() && --it->second <= 0) byAddress_.erase(it);
}

bool UploadSlots::abandon(Wait& w, const std::string& addr) {
  std::lock_guard lk(mu_);
  // The grant won the race: the caller now owns the place and must release it.
  if (w.granted) return false;
  // The entry stays queued until release() reaches it and skips it.
  w.gone = true;
  dropAddress(addr);
  return true;
}

bool UploadSlots::claimAccount(const std::string& account) {
  std::lock_guard lk(mu_);
  int& n = byAccount_[account];
  if (perAccount_ > 0 && n >= perAccount_) return false;
  ++n;
  return true;
}

void UploadSlots::release(const std::string& addr, const std::string& account) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    dropAddress(addr);
    if (!account.empty()) {
      auto it = byAccount_.find(account);
      if (it != byAccount_.end() && --it->second <= 0) byAccount_.erase(it);
    }
    while (!waits_.empty() && !wake) {
      auto w = std::move(waits_.front());
      waits_.pop_front();
      if (w->gone) continue;
      // The place passes straight to the waiter, so running_ stays unchanged and no newcomer can
      // slip in ahead.
      w->granted = true;
      wake = std::move(w->wake);
    }
    if (!wake) --running_;
  }
  // Called after the lock is dropped, so the callback may use these slots without deadlocking.
  if (wake) wake();
}

UploadSlot::UploadSlot(UploadSlot&& o) noexcept
    : slots_(std::exchange(o.slots_, nullptr)), addr_(std::move(o.addr_)), account_(std::move(o.account_)) {}

UploadSlot& UploadSlot::operator=(UploadSlot&& o) noexcept {
  if (this != &o) {
    release();
    slots_ = std::exchange(o.slots_, nullptr);
    addr_ = std::move(o.addr_);
    account_ = std::move(o.account_);
  }
  return *this;
}

bool UploadSlot::claimAccount(std::string account) {
  if (!slots_ || !account_.empty() || account.empty()) return true;
  if (!slots_->claimAccount(account)) return false;
  // Stored only once counted, so release() gives back exactly what was claimed.
  account_ = std::move(account);
  return true;
}

void UploadSlot::release() {
  if (slots_) slots_->release(addr_, account_);
  slots_ = nullptr;
  account_.clear();
}

}  // namespace velora::http::detail
