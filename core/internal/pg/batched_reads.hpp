#pragma once
// Reads by key that concurrent callers share: a caller's key joins the batch
// that has not started yet, and each batch is one statement for all of its
// keys. While fewer than `lanes` batches run, a caller starts its batch at
// once, so a lone caller waits for nothing but its own statement; under load
// the callers that arrive while the lanes are busy are answered together by
// the next statement. A batch starts only after every one of its keys was
// asked for, so each answer reflects every write committed before its caller
// asked.
#include <condition_variable>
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
    if (!open_) open_ = std::make_shared<Batch>();
    std::shared_ptr<Batch> b = open_;
    if (b->index.emplace(key, b->keys.size()).second) b->keys.push_back(key);
    while (!b->done) {
      if (open_ == b && running_ < lanes_) {
        lead(lock, b);
        break;
      }
      b->changed.wait(lock);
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
    std::unordered_map<std::string, Value> found;
    std::exception_ptr error;
    bool done = false;
    std::condition_variable changed;
  };

  // Runs the batch on this thread; called and returns with the lock held.
  void lead(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& b) {
    open_.reset();
    ++running_;
    ++statements_;
    lock.unlock();
    std::unordered_map<std::string, Value> found;
    std::exception_ptr error;
    try {
      found = fetch_(b->keys);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    b->found = std::move(found);
    b->error = error;
    b->done = true;
    --running_;
    b->changed.notify_all();
    // A lane is free: the batch that gathered meanwhile can start.
    if (open_) open_->changed.notify_one();
  }

  Fetch fetch_;
  const std::size_t lanes_;
  mutable std::mutex mu_;
  std::shared_ptr<Batch> open_;  // gathering keys, not started
  std::size_t running_ = 0;
  std::size_t statements_ = 0;
};

}  // namespace velora::pg
