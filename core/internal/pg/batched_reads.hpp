#pragma once
// Reads by key that concurrent callers share: a caller's key joins the batch
// that has not started yet, and each batch is one statement for all of its
// keys. While fewer than `lanes` batches run, a caller starts its batch at
// once, so a lone caller waits for nothing but its own statement; under load
// the callers that arrive while the lanes are busy are answered together by
// the next statement. A batch starts only after every one of its keys was
// asked for, so each answer reflects every write committed before its caller
// asked.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velora::pg {

template <class Value>
class BatchedReads {
 public:
  // Reads the values of the keys (each key at most once; missing keys are
  // left out of the answer). What it throws reaches every caller of the batch.
  using Fetch = std::function<std::unordered_map<std::string, Value>(const std::vector<std::string>& keys)>;

  // One lane by default: on a busy server, statements one after the other,
  // each for every caller that came meanwhile, answered more requests than
  // several smaller ones at once.
  explicit BatchedReads(Fetch fetch, std::size_t lanes = 1) : fetch_(std::move(fetch)), lanes_(lanes ? lanes : 1) {}

  // The value of the key, none when the read found none.
  std::optional<Value> get(const std::string& key) {
    std::unique_lock lock(mu_);
    const bool first = !open_;
    if (first) open_ = std::make_shared<Batch>();
    std::shared_ptr<Batch> b = open_;
    if (b->index.emplace(key, b->keys.size()).second) b->keys.push_back(key);
    if (first) {
      // The caller that opened a batch runs it, at once when a lane is free,
      // else when the statement before it ends and hands it the lane.
      if (running_ >= lanes_) {
        lock.unlock();
        b->turn.wait(0, std::memory_order_acquire);
        lock.lock();
      }
      lead(lock, b);
    } else {
      // The others wait for the answer alone: no lock to take in turn.
      lock.unlock();
      b->finished.wait(0, std::memory_order_acquire);
    }
    if (b->error) std::rethrow_exception(b->error);
    auto it = b->found.find(key);
    if (it == b->found.end()) return std::nullopt;
    return it->second;
  }

  // Statements run so far (for measurements and tests).
  std::size_t statements() const {
    std::lock_guard lock(mu_);
    return statements_;
  }

 private:
  struct Batch {
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::size_t> index;
    // Written before finished is set, read after it is seen.
    std::unordered_map<std::string, Value> found;
    std::exception_ptr error;
    // Flags of a futex's width (0 or 1), so that waiting on them sleeps on
    // their own address.
    std::atomic<int> turn{0};      // a lane is this batch's
    std::atomic<int> finished{0};  // the answer is in
  };

  // Runs the batch on this thread; called with the lock held, returns
  // without it.
  void lead(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& b) {
    open_.reset();
    ++running_;
    ++statements_;
    lock.unlock();
    try {
      b->found = fetch_(b->keys);
    } catch (...) {
      b->error = std::current_exception();
    }
    b->finished.store(1, std::memory_order_release);
    b->finished.notify_all();
    lock.lock();
    --running_;
    // The lane is free: the batch that gathered meanwhile starts.
    std::shared_ptr<Batch> next = open_;
    lock.unlock();
    if (next) {
      next->turn.store(1, std::memory_order_release);
      next->turn.notify_one();
    }
  }

  Fetch fetch_;
  const std::size_t lanes_;
  mutable std::mutex mu_;
  std::shared_ptr<Batch> open_;  // gathering keys, not started
  std::size_t running_ = 0;
  std::size_t statements_ = 0;
};

}  // namespace velora::pg
