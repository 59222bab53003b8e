#pragma once
// Writes that concurrent callers share: an item waits in one queue while a
// write is in flight, and the next write takes every waiting item (up to a
// bound) in one statement. While fewer than `lanes` writes run, a caller
// starts one at once, so a lone caller waits for nothing but its own write.
// Two items of one key never share a write, nor run in two writes at once:
// the later one waits for a write after the earlier one's, so the writes of
// several lanes never wait for each other's rows. Each item gets its own
// outcome; when a shared write fails, each of its items is written again
// alone and gets what that write came to, so one bad item fails no other and
// no item is answered as written when it was not.
//
// A waiting caller sleeps at once (no spinning) until its last item is
// answered or it is to run the next write; an answered caller returns
// without taking the queue's lock again.
//
// An item may also be posted: the caller goes on at once, and the item's
// answer is handed to its callback by the thread that ran its write. Writes
// that no caller waits to run are run by the object's own lane threads
// (started on demand: one per lane, and a few more while answers are handed
// out). A lane thread that finds items waiting when its write ends hands the
// next write to another lane thread and meanwhile hands out the answers of
// its own, so the database does not wait for the callbacks; with no other
// thread to take it (or nothing to answer) it runs the next write itself.
// Under a steady flow of posted items threads wake per write, never per item.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velora::pg {

namespace detail {
// Sleeps while the word holds `seen` (a wake-up may also come early).
void sleepWhile(const std::atomic<std::uint32_t>& word, std::uint32_t seen);
// Wakes whoever sleeps on the word. The word may be gone by then: only its
// address is used.
void wakeSleepers(const std::atomic<std::uint32_t>* word);
}  // namespace detail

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

  // Answers every item posted before, then stops the lane threads.
  ~BatchedWrites() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(laneThreads_);
    }
    laneCv_.notify_all();
    for (auto& t : threads) t.join();
  }
  BatchedWrites(const BatchedWrites&) = delete;
  BatchedWrites& operator=(const BatchedWrites&) = delete;

  // Writes the item without waiting for it: done gets what write would have
  // answered or thrown, once, on the thread that ran the item's write (never
  // inside post). done must not throw.
  void post(std::string key, Item item, std::function<void(Answer)> done) {
    auto p = std::make_unique<Posted>();
    p->item = std::move(item);
    p->done = std::move(done);
    p->remaining = 1;
    p->posted = true;
    p->entry = Entry{std::move(key), &p->item, p.get(), &p->answer};
    bool call = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&p.release()->entry);
      if (running_ < lanes_) {
        ++running_;
        call = callLaneLocked();
      }
    }
    if (call) laneCv_.notify_one();
  }

  // Writes the item; throws what its write threw.
  Outcome write(std::string key, const Item& item) {
    Answer answer;
    Entry entry{std::move(key), &item, nullptr, &answer};
    submit(&entry, 1);
    if (answer.error) std::rethrow_exception(answer.error);
    return std::move(*answer.value);
  }

  // Writes the items, each under its key, and answers each in their order.
  std::vector<Answer> writeAll(const std::vector<std::pair<std::string, const Item*>>& items) {
    std::vector<Answer> answers(items.size());
    if (items.empty()) return answers;
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      entries.push_back(Entry{items[i].first, items[i].second, nullptr, &answers[i]});
    submit(entries.data(), entries.size());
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
  // A caller's items in flight. remaining and lead are guarded by mu_; the
  // caller sleeps on wake, which every change of lead bumps (under mu_) and
  // which gets kAnswered once the last item is answered (after mu_ is let
  // go). The caller returns only after it has seen kAnswered, and nothing
  // touches the ticket after that but the wake-up by its address; whatever
  // set lead before then did so before the last item was answered, so the
  // caller reads lead without the lock once it has seen kAnswered.
  struct Ticket {
    std::size_t remaining = 0;
    bool lead = false;    // the caller is to run the next write
    bool posted = false;  // a Posted: no caller sleeps on it
    std::atomic<std::uint32_t> wake{0};
  };
  static constexpr std::uint32_t kAnswered = 1u << 31;

  struct Entry {
    std::string key;
    const Item* item = nullptr;
    Ticket* ticket = nullptr;
    Answer* answer = nullptr;
  };

  // A posted item with all it needs until its answer is handed over.
  struct Posted : Ticket {
    Item item;
    Answer answer;
    std::function<void(Answer)> done;
    Entry entry;
  };

  // Whether a lane thread other than the caller could take a lane at once:
  // an idle one not yet called, or room for one more; with the lock held.
  bool laneHandOffLocked() const {
    return !stopping_ && (idleLanes_ > laneCalls_ || laneThreads_.size() < 2 * lanes_);
  }

  // Grants a lane counted in running_ to a lane thread, starting one when
  // none is idle; with the lock held. True when an idle one is to be woken.
  bool callLaneLocked() {
    ++laneCalls_;
    if (idleLanes_ >= laneCalls_) return true;
    laneThreads_.emplace_back([this] { laneLoop(); });
    return false;
  }

  // A lane thread: runs writes for the lanes granted to it, and keeps its
  // lane while items wait.
  void laneLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idleLanes_;
      laneCv_.wait(lock, [&] { return laneCalls_ > 0 || stopping_; });
      --idleLanes_;
      if (laneCalls_ == 0) return;
      --laneCalls_;
      while (lead(lock, nullptr, true)) lock.lock();
      lock.lock();
    }
  }

  // Hands a posted item its answer and frees it.
  static void answerPosted(Ticket* t) {
    std::unique_ptr<Posted> p(static_cast<Posted*>(t));
    try {
      p->done(std::move(p->answer));
    } catch (...) {
    }
  }

  // Queues the entries and returns once each has its answer.
  void submit(Entry* entries, std::size_t n) {
    Ticket ticket;
    ticket.remaining = n;
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < n; ++i) {
      entries[i].ticket = &ticket;
      queue_.push_back(&entries[i]);
    }
    bool leading = false;
    if (running_ < lanes_) {
      ++running_;
      leading = true;
    }
    while (true) {
      if (leading || ticket.lead) {
        leading = ticket.lead = false;
        lead(lock, &ticket);
        if (answered(ticket)) return;
        lock.lock();
        continue;
      }
      const std::uint32_t seen = ticket.wake.load(std::memory_order_acquire);
      if ((seen & kAnswered) != 0) return;  // lead is false, read under the lock
      lock.unlock();
      detail::sleepWhile(ticket.wake, seen);
      if (answered(ticket)) return;
      lock.lock();
    }
  }

  // Whether every item of the ticket is answered and it is not to lead;
  // without the lock.
  static bool answered(const Ticket& t) {
    return (t.wake.load(std::memory_order_acquire) & kAnswered) != 0 && !t.lead;
  }

  // Runs one write of the items waiting first, on this thread, on a lane
  // counted for it; called with the lock held, returns with it let go. A
  // lane thread (onLane) with posted items to answer hands the lane to
  // another lane thread when items wait after its write; else it keeps the
  // lane: true, and it is to run the next write.
  bool lead(std::unique_lock<std::mutex>& lock, const Ticket* own, bool onLane = false) {
    // The first waiting item of each key not in flight, in the order they
    // came; the rest keep their places.
    std::vector<Entry*> batch;
    std::size_t kept = 0;
    for (Entry* e : queue_) {
      if (batch.size() < maxBatch_ && inFlight_.insert(e->key).second)
        batch.push_back(e);
      else
        queue_[kept++] = e;
    }
    queue_.resize(kept);
    if (batch.empty()) {
      // Every waiting item's key is in a write of another lane, which hands
      // the lane on when it ends.
      --running_;
      lock.unlock();
      return false;
    }
    ++statements_;
    lock.unlock();
    run(batch);
    std::vector<Ticket*> done;
    bool answering = false;  // posted items to answer here
    lock.lock();
    for (Entry* e : batch) {
      inFlight_.erase(e->key);
      if (--e->ticket->remaining == 0) {
        done.push_back(e->ticket);
        answering = answering || e->ticket->posted;
      }
    }
    --running_;
    // The lane is free: a lane thread with answers to hand out calls
    // another one for what waits, or else keeps it; a caller hands it to
    // the caller of the item now first, or to a lane thread when that item
    // was posted.
    Ticket* next = nullptr;
    bool keep = false, call = false;
    if (!queue_.empty() && running_ < lanes_) {
      Ticket* front = queue_.front()->ticket;
      if (onLane) {
        ++running_;
        if (answering && laneHandOffLocked())
          call = callLaneLocked();
        else
          keep = true;
      } else if (front->posted) {
        ++running_;
        call = callLaneLocked();
      } else if (!front->lead) {
        next = front;
        next->lead = true;
        ++running_;
        next->wake.fetch_add(1, std::memory_order_release);
      }
    }
    lock.unlock();
    if (call) laneCv_.notify_one();
    if (next != nullptr && next != own) detail::wakeSleepers(&next->wake);
    for (Ticket* t : done) {
      if (t->posted) {
        answerPosted(t);
        continue;
      }
      t->wake.fetch_or(kAnswered, std::memory_order_release);
      if (t != own) detail::wakeSleepers(&t->wake);
    }
    return keep;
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
  std::vector<Entry*> queue_;                     // waiting for a write, in the order they came
  std::unordered_set<std::string_view> inFlight_;  // keys of the writes running (the entries' own)
  std::size_t running_ = 0;
  std::size_t statements_ = 0;
  // The lane threads: lanes granted to them and not yet taken up, how many
  // wait for one, and whether the object is going.
  std::condition_variable laneCv_;
  std::vector<std::thread> laneThreads_;
  std::size_t laneCalls_ = 0;
  std::size_t idleLanes_ = 0;
  bool stopping_ = false;
};

}  // namespace velora::pg
