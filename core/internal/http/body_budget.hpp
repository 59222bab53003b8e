#pragma once
// What request bodies may hold of the server while they arrive, and how
// much of it one client may take: the bytes of the bodies read ahead of
// their handlers (BodyBudget, charged by what each body really holds, in
// chunks as its bytes come), and the places of the bodies streamed to
// their handlers (UploadSlots). One client address holds at most a share
// of each, and one account at most a share of the places, so that a client
// that trickles many bodies leaves the rest to the others.
//
// Internal to the server; no Beast or Asio here.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velora::http::detail {

// The first bytes of each body read ahead are not charged to the body
// budget: the small JSON bodies of displays and consoles get through while
// large bodies fill it.
inline constexpr std::size_t kUnchargedBody = 16 * 1024;

// The bytes request bodies read ahead of their handlers may hold together,
// and the share of them the bodies of one client address may hold (0: no
// share of its own, the whole budget).
class BodyBudget {
 public:
  BodyBudget(std::size_t limit, std::size_t perAddress);
  enum class Take { ok, full, addressFull };
  // n more bytes for a body of addr; nothing changes unless ok.
  Take take(const std::string& addr, std::size_t n);
  void give(const std::string& addr, std::size_t n);
  std::size_t used() const;
  std::size_t usedBy(const std::string& addr) const;
  std::size_t perAddress() const { return perAddress_; }

 private:
  struct Share {
    std::size_t used = 0;
    bool told = false;  // its refusal has been logged since it last held nothing
  };
  const std::size_t limit_, perAddress_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  bool fullTold_ = false;  // the budget's refusal has been logged since it was last half empty
  std::unordered_map<std::string, Share> byAddress_;
};

// What one body read ahead holds of the budget: the capacity of its
// chunks beyond kUnchargedBody. Given back when destroyed.
class BodyHold {
 public:
  BodyHold() = default;
  BodyHold(BodyBudget& b, std::string addr) : budget_(&b), addr_(std::move(addr)) {}
  BodyHold(BodyHold&& o) noexcept;
  BodyHold& operator=(BodyHold&& o) noexcept;
  ~BodyHold() { reset(); }
  // Charges chunks of this capacity in all, more or less than before; a
  // growth the budget cannot hold changes nothing and is refused.
  BodyBudget::Take cover(std::size_t capacity);
  void reset();

 private:
  BodyBudget* budget_ = nullptr;
  std::string addr_;
  std::size_t charged_ = 0;
};

// The bytes of a body read ahead, in chunks of at most kBodyChunk, so that
// what it holds is what has arrived (give or take one chunk), never what
// its header declared.
class HeldBody {
 public:
  static constexpr std::size_t kBodyChunk = 64 * 1024;
  // Room at the end for up to want bytes (at least one, at most a chunk):
  // a new chunk of chunkSize bytes when the last is full, charged to hold
  // first. Empty when the hold refused it (refusal tells why).
  char* room(std::size_t want, std::size_t chunkSize, BodyHold& hold, BodyBudget::Take& refusal, std::size_t& got);
  // The first n bytes of the room last given have arrived.
  void filled(std::size_t n);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // Takes up to n bytes from the front; chunks read through are freed and
  // the hold lowered to what is left.
  std::size_t read(char* out, std::size_t n, BodyHold& hold);
  bool drained() const { return front_ == chunks_.size(); }

 private:
  std::vector<std::vector<char>> chunks_;
  std::size_t front_ = 0, pos_ = 0;  // the next byte to read: chunk and offset
  std::size_t size_ = 0, capacity_ = 0, pending_ = 0;
};

// The bodies streamed to their handlers, each holding a worker while it
// arrives: how many run at once, and how many of them one client address
// and one account may hold (0: no share of their own). A place that is
// given back goes to the first waiter.
class UploadSlots {
 public:
  UploadSlots(int most, int perAddress, int perAccount);
  struct Wait {
    std::function<void()> wake;  // called once the place is granted
    bool granted = false, gone = false;
  };
  // A place at once (granted set), or a wait that wake ends; nothing when
  // the address already holds (or waits for) its share.
  std::shared_ptr<Wait> wait(const std::string& addr, std::function<void()> wake);
  // Ends a wait that has not been granted: true when it had not been.
  bool abandon(Wait& w, const std::string& addr);
  // For a place held: counts it against account's share; false (nothing
  // changed) when the account holds its share already.
  bool claimAccount(const std::string& account);
  void release(const std::string& addr, const std::string& account);
  int most() const { return most_; }

 private:
  void dropAddress(const std::string& addr);  // under mu_
  const int most_, perAddress_, perAccount_;
  std::mutex mu_;
  int running_ = 0;
  std::unordered_map<std::string, int> byAddress_;  // places held or waited for
  std::unordered_map<std::string, int> byAccount_;
  std::deque<std::shared_ptr<Wait>> waits_;  // first come, first served
};

// One streamed body's place; given back when released or destroyed.
class UploadSlot {
 public:
  UploadSlot() = default;
  UploadSlot(UploadSlots& s, std::string addr) : slots_(&s), addr_(std::move(addr)) {}
  UploadSlot(UploadSlot&& o) noexcept;
  UploadSlot& operator=(UploadSlot&& o) noexcept;
  ~UploadSlot() { release(); }
  bool held() const { return slots_ != nullptr; }
  // See UploadSlots::claimAccount; true when no place is held, or when
  // this place already counts for an account.
  bool claimAccount(std::string account);
  void release();

 private:
  UploadSlots* slots_ = nullptr;
  std::string addr_, account_;
};

}  // namespace velora::http::detail
