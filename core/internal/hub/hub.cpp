/*
 * Hands events published under a string key to the queues subscribed under it. A publish hashes
 * the key, picks a shard, looks the key up in the shard's table under a shared lock and offers one
 * shared encoded event to each queue found, while subscribing and unsubscribing take that lock
 * exclusively. Each queue guards its ring with its own mutex, taken after the shard's lock and not
 * before it. Readers block on a queue, poll it, or leave a callback that runs on the thread that
 * pushes or closes.
 */
#include "hub/hub.hpp"

#include <algorithm>
#include <utility>

namespace velora::hub {

namespace {

Event plain(const http::EncodedEvent& e) { return Event{std::string(e.name()), std::string(e.data())}; }

}  // namespace

void Queue::pushLocked(http::EncodedEventPtr e) {
  // The caller makes sure there is room, or this would overwrite the oldest event. With head_ 6
  // and count_ 3 the new event goes to slot 9 % 8 = 1.
  events_[(head_ + count_) % kCapacity] = std::move(e);
  ++count_;
  // Queues read without blocking skip the condition variable; blocked_ is changed under the same
  // lock, so no waiting reader is missed.
  if (blocked_ > 0) cv_.notify_one();
}

bool Queue::tryPush(Event e) {
  // Encoded before the lock is taken, to keep the time under it short.
  auto encoded = http::EncodedEvent::make(e.Name, e.Data);
  std::unique_lock lock(mu_);
  if (closed_ || count_ >= kCapacity) return false;
  pushLocked(std::move(encoded));
  // fire may return with the lock released, so nothing guarded by it may be touched afterwards.
  fire(lock);
  return true;
}

// Never blocks: when the queue is full its oldest event makes room.
bool Queue::offer(const http::EncodedEventPtr& e) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Checked before room is made, so that a dropped echo costs no queued event. The answer is still
  // true, because false means closed and makes Rejoin stop.
  if (echo_ && e->name() == echo_->Name && e->data() == echo_->Data) [[unlikely]] {
    echo_.reset();
    return true;
  }
  if (count_ >= kCapacity) popLocked();
  pushLocked(e);
  fire(lock);
  return true;
}

http::EncodedEventPtr Queue::popLocked() {
  // The move leaves the slot null, so the ring does not keep a taken event alive.
  http::EncodedEventPtr e = std::move(events_[head_]);
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return e;
}

std::optional<Event> Queue::tryPop() {
  http::EncodedEventPtr e;
  {
    std::lock_guard lock(mu_);
    if (emptyLocked()) return std::nullopt;
    e = popLocked();
  }
  // The strings are copied outside the lock; the pointer taken out keeps the event alive.
  return plain(*e);
}

std::optional<Event> Queue::next() {
  http::EncodedEventPtr e;
  {
    std::unique_lock lock(mu_);
    ++blocked_;
    cv_.wait(lock, [&] { return !emptyLocked() || closed_; });
    --blocked_;
    // Empty after the wait means closed. A closed queue that still has events goes on handing them
    // out first.
    if (emptyLocked()) return std::nullopt;
    e = popLocked();
  }
  return plain(*e);
}

std::optional<Event> Queue::nextFor(std::chrono::milliseconds timeout) {
  http::EncodedEventPtr e;
  {
    std::unique_lock lock(mu_);
    ++blocked_;
    bool ready = cv_.wait_for(lock, timeout, [&] { return !emptyLocked() || closed_; });
    --blocked_;
    // Not ready is a timeout, ready but empty is the end; the caller tells them apart with
    // closed().
    if (!ready || emptyLocked()) return std::nullopt;
    e = popLocked();
  }
  return plain(*e);
}

bool Queue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Queue::done() const {
  std::lock_guard lock(mu_);
  return closed_ && emptyLocked();
}

std::size_t Queue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Queue::notify(std::function<void()> wake) {
  std::unique_lock lock(mu_);
  wake_ = std::move(wake);
  // The check and the storing of the wake share one lock, so an event cannot arrive between them
  // unnoticed.
  if (!emptyLocked() || closed_) fire(lock);
}

void Queue::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Every blocked reader has to see the end, whereas a push wakes one reader for its one event.
  cv_.notify_all();
  fire(lock);
}

void Queue::watch(std::function<void()> wake) {
  // Declared before the lock so that it is destroyed after the unlock: whatever the old callback
  // captured is released outside the lock.
  std::function<void()> old;
  std::lock_guard lock(mu_);
  old = std::exchange(watch_, std::move(wake));
  watchArmed_ = false;
}

std::size_t Queue::take(std::vector<http::EncodedEventPtr>& out, std::size_t max) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (; n < max && !emptyLocked(); ++n) out.push_back(popLocked());
  // Arming happens under the lock that found nothing to take, so the next push is bound to see the
  // flag.
  if (n == 0 && !closed_ && watch_) watchArmed_ = true;
  return n;
}

void Queue::onRejoin(std::function<std::vector<Event>()> rejoin) {
  std::lock_guard lock(mu_);
  rejoin_ = std::move(rejoin);
}

void Queue::dropEcho(const Event& e) {
  std::lock_guard lock(mu_);
  for (std::uint32_t i = 0; i < count_; ++i) {
    // Example: events A, J, K in slots 7, 0, 1. J matches at i = 1, K moves from slot 1 to slot 0,
    // slot 1 is cleared and count_ becomes 2.
    const auto& queued = events_[(head_ + i) % kCapacity];
    if (queued->name() != e.Name || queued->data() != e.Data) continue;
    // The ones after it move up by one, in their order.
    for (std::uint32_t j = i; j + 1 < count_; ++j)
      events_[(head_ + j) % kCapacity] = std::move(events_[(head_ + j + 1) % kCapacity]);
    events_[(head_ + count_ - 1) % kCapacity].reset();
    --count_;
    return;
  }
  // Nothing queued matched, so offer looks out for it. Only one echo is remembered; a later call
  // replaces it.
  echo_ = std::make_unique<Event>(e);
}

std::function<std::vector<Event>()> Queue::rejoinHandler() const {
  std::lock_guard lock(mu_);
  return rejoin_;
}

// Runs an armed watch under the lock (it is the publisher's whole cost of
// waking a held stream: no copy of it is made) and a pending wake outside
// it, so that the wake may call back into the queue. A closed queue lets go
// of its watch: it fires no more.
void Queue::fire(std::unique_lock<std::mutex>& lock) {
  if (watchArmed_) {
    // Cleared before the call, so one arming gives one call however many events follow.
    watchArmed_ = false;
    watch_();
  }
  std::function<void()> old;
  if (closed_) old = std::exchange(watch_, nullptr);
  if (!wake_) return;
  // Taken out and cleared before the unlock, so that the wake can register its successor through
  // notify without it being overwritten here.
  std::function<void()> wake = std::move(wake_);
  wake_ = nullptr;
  lock.unlock();
  wake();
}

// The queues under one key: nearly always one, held in place, so that a
// publish finds it without a further look-up.
class Queues {
 public:
  // first_ is filled before more_ and refilled from it on removal, so an empty first_ means no
  // queues at all; empty, size and each rely on this.
  void add(QueuePtr q) {
    if (!first_) first_ = std::move(q);
    else more_.push_back(std::move(q));
  }
  bool remove(const QueuePtr& q) {
    if (first_ == q) {
      if (more_.empty()) {
        first_.reset();
      } else {
        first_ = std::move(more_.back());
        more_.pop_back();
      }
      return true;
    }
    auto it = std::find(more_.begin(), more_.end(), q);
    if (it == more_.end()) return false;
    *it = std::move(more_.back());
    more_.pop_back();
    return true;
  }
  bool empty() const { return !first_; }
  std::size_t size() const { return first_ ? 1 + more_.size() : 0; }
  template <class F>
  void each(F&& f) const {
    if (!first_) return;
    f(first_);
    for (const auto& q : more_) f(q);
  }

 private:
  QueuePtr first_;
  std::vector<QueuePtr> more_;
};

// A shard's keys: an open-addressed table (linear probing, at most half
// full) of key, hash and queues in one array, so that a look-up reads one
// place instead of following a bucket to its nodes.
class KeyTable {
 public:
  // The probe ends because at least half the slots are unused. The pointer returned holds only
  // until the next at or erase, which may move slots.
  Queues* find(const std::string& key, std::size_t hash) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == hash && s.key == key) return &s.queues;
    }
  }
  const Queues* find(const std::string& key, std::size_t hash) const { return const_cast<KeyTable*>(this)->find(key, hash); }
  // The key's queues, made empty when the key is new.
  Queues& at(const std::string& key, std::size_t hash) {
    if (Queues* q = find(key, hash)) return *q;
    // With 16 slots the eighth key still fits (2 * 8 = 16) and the ninth doubles the table. The
    // start slot is computed afterwards because growing changes the mask.
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = hash & mask();
    while (slots_[i].used) i = (i + 1) & mask();
    Slot& s = slots_[i];
    s.used = true;
    s.hash = hash;
    s.key = key;
    ++size_;
    return s.queues;
  }
  // Removes the key; the keys after it in its run move back, so that no
  // look-up stops short of them.
  void erase(const std::string& key, std::size_t hash) {
    if (slots_.empty()) return;
    std::size_t i = hash & mask();
    for (;; i = (i + 1) & mask()) {
      if (!slots_[i].used) return;
      if (slots_[i].hash == hash && slots_[i].key == key) break;
    }
    for (std::size_t j = i;;) {
      j = (j + 1) & mask();
      if (!slots_[j].used) break;
      const std::size_t home = slots_[j].hash & mask();
      // An entry stays if its home lies after the gap i and no later than j, counted around the
      // end. With 16 slots, i = 14 and j = 1, home 15 stays, while home 14 moves into the gap,
      // since a look-up from 14 would stop there.
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    // Moving a slot copies its used flag, so the last gap still looks taken until it is reset.
    slots_[i] = Slot{};
    --size_;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  template <class F>
  void each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.used) f(s.key, s.queues);
  }

 private:
  struct Slot {
    bool used = false;
    std::size_t hash = 0;
    std::string key;
    Queues queues;
  };
  // Valid only for a non-empty table whose size is a power of two; callers check for empty or grow
  // first.
  std::size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (Slot& s : old) {
      if (!s.used) continue;
      // The stored hash saves hashing the key again, and as the keys are distinct, the first free
      // slot will do.
      std::size_t i = s.hash & mask();
      while (slots_[i].used) i = (i + 1) & mask();
      slots_[i] = std::move(s);
    }
  }
  std::vector<Slot> slots_;  // a power of two of them
  std::size_t size_ = 0;
};

// The alignment keeps the locks of neighbouring shards out of the same 64-byte block.
struct alignas(64) Hub::Shard {
  mutable std::shared_mutex mu;
  KeyTable keys;
};

namespace {

constexpr std::size_t kShards = 16;

}  // namespace

Hub::Hub() : shards_(new Shard[kShards]) {}

// Defined here because destroying the shard array needs the complete Shard type.
Hub::~Hub() = default;

// The shard from the hash's high bits: its table places keys by the low ones.
Hub::Shard& Hub::shardOf(const std::string& key, std::size_t& hash) const {
  hash = std::hash<std::string>{}(key);
  return shards_[(hash >> 32 ^ hash >> 48) % kShards];
}

QueuePtr Hub::Subscribe(const std::string& key) {
  auto q = std::make_shared<Queue>();
  std::size_t hash;
  Shard& s = shardOf(key, hash);
  std::unique_lock lock(s.mu);
  auto& queues = s.keys.at(key, hash);
  queues.add(q);
  // A size of one just after adding means the key is new here. The exclusive lock keeps the link's
  // notices for a key in the order of its changes.
  if (queues.size() == 1 && link_) link_->keyChanged(key);
  return q;
}

void Hub::Unsubscribe(const std::string& key, const QueuePtr& q) {
  std::size_t hash;
  Shard& s = shardOf(key, hash);
  std::unique_lock lock(s.mu);
  Queues* queues = s.keys.find(key, hash);
  // A second call for the same queue ends here, so closing and the link's notice happen once.
  if (!queues || !queues->remove(q)) return;
  q->close();
  if (queues->empty()) {
    // This invalidates queues, which must not be used below.
    s.keys.erase(key, hash);
    if (link_) link_->keyChanged(key);
  }
}

void Hub::offerLocked(const Shard& s, const std::string& key, std::size_t hash, const std::string& name,
                      const std::string& data) const {
  const Queues* queues = s.keys.find(key, hash);
  if (!queues || queues->empty()) return;
  const auto e = http::EncodedEvent::make(name, data);
  // Publishers share the shard's lock, so two concurrent publishes to one key may reach two queues
  // in different orders.
  queues->each([&](const QueuePtr& q) { q->offer(e); });
}

void Hub::Publish(const std::string& key, const std::string& name, const std::string& data) {
  std::size_t hash;
  const Shard& s = shardOf(key, hash);
  std::shared_lock lock(s.mu);
  offerLocked(s, key, hash, name, data);
  if (link_) link_->published(key, name, data);
}

void Hub::Deliver(const std::string& key, const std::string& name, const std::string& data) {
  std::size_t hash;
  const Shard& s = shardOf(key, hash);
  std::shared_lock lock(s.mu);
  offerLocked(s, key, hash, name, data);
}

void Hub::Broadcast(const std::string& name, const std::string& data) {
  std::shared_ptr<const http::EncodedEvent> e;
  for (std::size_t i = 0; i < kShards; ++i) {
    const Shard& s = shards_[i];
    std::shared_lock lock(s.mu);
    if (s.keys.empty()) continue;
    // Encoded at the first shard that has keys, then shared by the rest. Shards are locked one at
    // a time, so a queue added to one already passed misses the event.
    if (!e) e = http::EncodedEvent::make(name, data);
    s.keys.each([&](const std::string&, const Queues& queues) { queues.each([&](const QueuePtr& q) { q->offer(e); }); });
  }
}

bool Hub::Online(const std::string& key) const { return Online(std::vector<std::string>{key}).front(); }

std::vector<bool> Hub::Online(const std::vector<std::string>& keys) const {
  std::vector<bool> out(keys.size(), false);
  std::vector<std::string> ask;
  std::vector<std::size_t> at;
  std::shared_ptr<Link> link;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t hash;
    const Shard& s = shardOf(keys[i], hash);
    std::shared_lock lock(s.mu);
    // Copied under a shard's lock, so that the link stays alive for the question below even if
    // setLink replaces it.
    if (i == 0) link = link_;
    if (const Queues* queues = s.keys.find(keys[i], hash); queues && !queues->empty()) {
      out[i] = true;
    } else if (link) {
      ask.push_back(keys[i]);
      at.push_back(i);
    }
  }
  if (ask.empty()) return out;
  const std::vector<bool> elsewhere = link->heldElsewhere(ask);
  // at maps answers back to positions: for keys a, b, c with only b held here, ask is {a, c}, at
  // is {0, 2}, and the second answer goes to out[2]. Keys left without an answer stay false.
  for (std::size_t j = 0; j < at.size() && j < elsewhere.size(); ++j) out[at[j]] = elsewhere[j];
  return out;
}

void Hub::Rejoin() {
  // Gathered first, because handlers may block and must not run under a shard's lock.
  std::vector<QueuePtr> queues;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    shards_[i].keys.each([&](const std::string&, const Queues& qs) { qs.each([&](const QueuePtr& q) { queues.push_back(q); }); });
  }
  for (const auto& q : queues) {
    if (q->closed()) continue;
    auto handler = q->rejoinHandler();
    std::vector<Event> events;
    try {
      if (handler) events = handler();
    } catch (...) {
      events.clear();
    }
    // A handler that throws or returns nothing is treated like a missing one.
    if (events.empty()) events.push_back(Event{"reload", "{}"});
    for (const auto& e : events) {
      // Unsubscribed meanwhile: its last events stay.
      if (!q->offer(http::EncodedEvent::make(e.Name, e.Data))) break;
    }
  }
}

void Hub::setLink(std::shared_ptr<Link> link) {
  std::array<std::unique_lock<std::shared_mutex>, kShards> locks;
  // Always locked in index order, so two calls cannot deadlock; the other methods hold one shard's
  // lock at a time.
  for (std::size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock(shards_[i].mu);
  link_.swap(link);
  // The link replaced goes after the locks.
  for (auto& l : locks) l.unlock();
}

bool Hub::holds(const std::string& key) const {
  std::size_t hash;
  const Shard& s = shardOf(key, hash);
  std::shared_lock lock(s.mu);
  const Queues* queues = s.keys.find(key, hash);
  return queues && !queues->empty();
}

std::vector<std::string> Hub::keys() const {
  std::vector<std::string> out;
  // Shards are read in turn, so the result is not a snapshot of one moment when keys change
  // meanwhile.
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    shards_[i].keys.each([&](const std::string& key, const Queues&) { out.push_back(key); });
  }
  return out;
}

std::size_t Hub::keyCount() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].mu);
    n += shards_[i].keys.size();
  }
  return n;
}

std::unique_ptr<Subscription> Hub::stream(const std::string& key) {
  return std::make_unique<Subscription>(*this, key, Subscribe(key));
}

Subscription::Subscription(Hub& hub, std::string key, QueuePtr q) : hub_(&hub), key_(std::move(key)), q_(std::move(q)) {}

Subscription::~Subscription() { close(); }

std::optional<http::StreamEvent> Subscription::tryNext() {
  auto e = q_->tryPop();
  if (!e) return std::nullopt;
  return http::StreamEvent{std::move(e->Name), std::move(e->Data)};
}

bool Subscription::done() { return q_->done(); }

void Subscription::notify(std::function<void()> wake) { q_->notify(std::move(wake)); }

void Subscription::watch(std::function<void()> wake) { q_->watch(std::move(wake)); }

std::size_t Subscription::take(std::vector<http::EncodedEventPtr>& out, std::size_t max) { return q_->take(out, max); }

void Subscription::close() {
  // Concurrent callers wait until the first has finished. The close runs the queue's callbacks
  // inside this call, so they must not call close themselves. key_ and q_ stay, so queued events
  // can still be read.
  std::call_once(closed_, [&] { hub_->Unsubscribe(key_, q_); });
}

}  // namespace velora::hub
