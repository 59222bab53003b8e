#pragma once
// Writes that concurrent callers share: an item waits in one queue while a
// write is in flight, and the next write takes every waiting item (up to a
// bound) in one statement. While fewer than `lanes` writes run, a caller
// starts one at once, so a lone caller waits for nothing but its own write.
// Two items of one key never share a write, nor run in two writes at once:
// the later one waits for a write after the earlier one's, so the writes of
// several lanes never wait for each other's rows. Each item gets its own outcome; when a shared write fails, each of
// its items is written again alone and gets what that write came to, so one
// bad item fails no other and no item is answered as written when it was
// not.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velora::pg {

template <class Item, class Outcome>
class BatchedWrites {
 public:
  // Writes the items (no two of one key) and answers one outcome for each,
  // in their order. What it throws fails the whole write.
  using Write = std::function<std::vector<Outcome>(const std::vector<const Item*>& items)>;

  // What one item came to: its outcome, or the error of its write.
  struct Answer {
    std::optional<Outcome> value;
    std::exception_ptr error;
  };

  // One lane by default: one statement after the other, each for every item
  // that came meanwhile, keeps the database's commits few; more lanes let
  // the database work on several at once.
  explicit BatchedWrites(Write write, std::size_t maxBatch = 256, std::size_t lanes = 1)
      : write_(std::move(write)), maxBatch_(maxBatch ? maxBatch : 1), lanes_(lanes ? lanes : 1) {}

  // Writes the item; throws what its write threw.
  Outcome write(std::string key, const Item& item) {
    std::vector<Answer> a = writeAll({{std::move(key), &item}});
    if (a[0].error) std::rethrow_exception(a[0].error);
    return std::move(*a[0].value);
  }

  // Writes the items, each under its key, and answers each in their order.
  std::vector<Answer> writeAll(const std::vector<std::pair<std::string, const Item*>>& items) {
    std::vector<Answer> answers(items.size());
    if (items.empty()) return answers;
    std::vector<Entry> entries(items.size());
    Ticket ticket;
    ticket.remaining = items.size();
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < items.size(); ++i) {
      entries[i] = Entry{items[i].first, items[i].second, &ticket, &answers[i]};
      queue_.push_back(&entries[i]);
    }
    bool leading = false;
    if (running_ < lanes_) {
      ++running_;
      leading = true;
    }
    while (true) {
      if (ticket.lead) {
        ticket.lead = false;
        leading = true;
      }
      if (leading) {
        leading = false;
        lead(lock);
        continue;
      }
      if (ticket.remaining == 0) break;
      const std::uint32_t seen = ticket.wake.load(std::memory_order_relaxed);
      lock.unlock();
      ticket.wake.wait(seen, std::memory_order_acquire);
      lock.lock();
    }
    return answers;
  }

  // Items waiting for a write (for tests).
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Writes run so far, shared and alone (for measurements and tests).
  std::size_t statements() const {
    std::lock_guard lock(mu_);
    return statements_;
  }

 private:
  // A caller's items in flight. Guarded by mu_ but for wake, which a caller
  // sleeps on; the leader changes the fields and bumps wake under mu_, so a
  // caller that has seen its last item answered never sees the ticket
  // touched again.
  struct Ticket {
    std::size_t remaining = 0;
    bool lead = false;  // the caller is to run the next write
    std::atomic<std::uint32_t> wake{0};
  };
  struct Entry {
    std::string key;
    const Item* item = nullptr;
    Ticket* ticket = nullptr;
    Answer* answer = nullptr;
  };

  static void signal(Ticket& t) {
    t.wake.fetch_add(1, std::memory_order_release);
    t.wake.notify_all();
  }

  // Runs one write of the items waiting first, on this thread, on a lane
  // counted for it; called with the lock held and returns with it held.
  void lead(std::unique_lock<std::mutex>& lock) {
    std::vector<Entry*> batch;
    {
      std::unordered_set<std::string_view> keys;
      std::deque<Entry*> rest;
      for (Entry* e : queue_) {
        if (batch.size() < maxBatch_ && !inFlight_.contains(e->key) && keys.insert(e->key).second)
          batch.push_back(e);
        else
          rest.push_back(e);
      }
      queue_.swap(rest);
    }
    --running_;
    // Every waiting item's key is in a write of another lane, which hands
    // the lane on when it ends.
    if (batch.empty()) return;
    for (Entry* e : batch) inFlight_.insert(e->key);
    ++running_;
    ++statements_;
    lock.unlock();
    run(batch);
    lock.lock();
    for (Entry* e : batch) {
      inFlight_.erase(inFlight_.find(e->key));
      --e->ticket->remaining;
      signal(*e->ticket);
    }
    --running_;
    // The lane is free: the caller of the item now first runs the next write.
    if (!queue_.empty() && running_ < lanes_) {
      Ticket* next = queue_.front()->ticket;
      if (!next->lead) {
        next->lead = true;
        ++running_;
        signal(*next);
      }
    }
  }

  // Fills in the answers of the batch; without the lock.
  void run(const std::vector<Entry*>& batch) {
    std::vector<const Item*> items;
    items.reserve(batch.size());
    for (const Entry* e : batch) items.push_back(e->item);
    try {
      std::vector<Outcome> out = write_(items);
      if (out.size() != batch.size()) throw std::logic_error("pg: a batched write answered the wrong count");
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->answer->value = std::move(out[i]);
      return;
    } catch (...) {
      if (batch.size() == 1) {
        batch[0]->answer->error = std::current_exception();
        return;
      }
    }
    // Nothing of the shared write counts: each item alone.
    {
      std::lock_guard lock(mu_);
      statements_ += batch.size();
    }
    for (Entry* e : batch) {
      try {
        std::vector<Outcome> out = write_({e->item});
        if (out.size() != 1) throw std::logic_error("pg: a batched write answered the wrong count");
        e->answer->value = std::move(out[0]);
      } catch (...) {
        e->answer->error = std::current_exception();
      }
    }
  }

  Write write_;
  const std::size_t maxBatch_;
  const std::size_t lanes_;
  mutable std::mutex mu_;
  std::deque<Entry*> queue_;  // waiting for a write, in the order they came
  std::unordered_multiset<std::string> inFlight_;  // keys of the writes running
  std::size_t running_ = 0;
  std::size_t statements_ = 0;
};

}  // namespace velora::pg
