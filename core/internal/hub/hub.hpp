#pragma once
// The in-process publish/subscribe point between the handlers that change
// things and the event streams that push those changes out.
//
// A subscriber gets a bounded queue of 8 events under a key. Publishing never
// waits for readers: a full queue loses its oldest event.
//
// A hub may be linked to the hubs of other processes (see Link): what is
// published here is then handed to the link as well, and what the link
// brings in from elsewhere is delivered to the local queues only.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/http.hpp"

namespace velora::hub {

struct Event {
  std::string Name;
  std::string Data;
};

// A bounded FIFO of events owned by one subscriber. Its reader may block on
// it or ask to be woken when something arrives. The events are held encoded
// and shared: one publish to many queues encodes once and copies a pointer.
class Queue {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Puts the event in when there is room; never waits.
  bool tryPush(Event e);
  // Puts the event in, the oldest one making room when the queue is full;
  // never waits. False once closed.
  bool offer(const http::EncodedEventPtr& e);
  // Takes the oldest event out; never waits.
  std::optional<Event> tryPop();
  // Waits for the next event; nothing once the queue is closed and drained.
  std::optional<Event> next();
  // As next, giving up after timeout (nothing, with closed() still false).
  std::optional<Event> nextFor(std::chrono::milliseconds timeout);
  // True once closed (events queued before closing can still be taken).
  bool closed() const;
  // True once closed and drained.
  bool done() const;
  std::size_t size() const;
  // Calls wake once, from any thread, when an event is queued or the queue
  // is closed; at once when one of them is already the case. A later call
  // replaces a wake that has not fired yet. The wake may run while a
  // publisher holds the hub's lock: it must not block or call into the hub
  // (post the work elsewhere).
  void notify(std::function<void()> wake);
  // Ends the queue; its reader sees the end after the queued events.
  void close();

  // A held stream's reading (see http::EventSource::watch and take): the
  // watch stays for the queue's life and is armed by a take that finds the
  // queue empty and open; it fires as a notify wake does, but under the
  // queue's lock, so that once watch (or close) returns, the watch it
  // replaced neither runs nor will. It must not call into the queue.
  void watch(std::function<void()> wake);
  std::size_t take(std::vector<http::EncodedEventPtr>& out, std::size_t max);

  // What the subscriber would have to hear again after events may have been
  // lost on the way from another process (its stream's first events, read
  // afresh). Called by Hub::Rejoin on the caller's thread; it may block.
  void onRejoin(std::function<std::vector<Event>()> rejoin);
  std::function<std::vector<Event>()> rejoinHandler() const;

  // An event the subscriber's client was given directly (a waiting command
  // read from the database as its stream opened): its own publish, which
  // may be queued already or still on its way from another process, is not
  // passed on a second time. The first equal event queued is removed, or
  // else the next equal one offered is dropped; once.
  void dropEcho(const Event& e);

 private:
  void fire(std::unique_lock<std::mutex>& lock);
  void pushLocked(http::EncodedEventPtr e);

  // The events in a fixed ring (head_ the oldest, count_ of them), so that
  // a publish allocates nothing for a subscriber: a deque took a new block
  // every few events, for every subscriber in the same round.
  bool emptyLocked() const { return count_ == 0; }
  http::EncodedEventPtr popLocked();

  // What a publish reads and writes comes first, in as few cache lines as
  // it can: the lock with the ring's state, then the wakes, then the ring.
  mutable std::mutex mu_;
  std::uint32_t head_ = 0, count_ = 0;
  int blocked_ = 0;  // readers waiting in next or nextFor
  bool closed_ = false;
  bool watchArmed_ = false;
  std::function<void()> watch_;
  std::function<void()> wake_;
  std::array<http::EncodedEventPtr, kCapacity> events_;
  std::condition_variable cv_;
  std::function<std::vector<Event>()> rejoin_;
  std::unique_ptr<Event> echo_;  // see dropEcho
};

using QueuePtr = std::shared_ptr<Queue>;

class Subscription;

// What carries a hub's events to other processes and knows the streams they
// hold. Its calls from the hub are made while the hub's lock is held: those
// marked so must neither block nor call into the hub.
class Link {
 public:
  virtual ~Link() = default;
  // An event published here, after the local queues had it. Must not block.
  virtual void published(const std::string& key, const std::string& name, const std::string& data) = 0;
  // The key gained its first queue or lost its last one. Must not block.
  virtual void keyChanged(const std::string& key) = 0;
  // For each key, whether another process holds a stream under it. May
  // block; called without the hub's lock.
  virtual std::vector<bool> heldElsewhere(const std::vector<std::string>& keys) = 0;
};

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  QueuePtr Subscribe(const std::string& key);
  // Removes and closes the queue when it is registered under key; the key
  // goes when it has no queue left. Anything else changes nothing.
  void Unsubscribe(const std::string& key, const QueuePtr& q);
  // Offers the event to every queue under key, then hands it to the link;
  // never blocks.
  void Publish(const std::string& key, const std::string& name, const std::string& data);
  // Offers the event to every queue under key and to nothing else: for
  // events that came from another process.
  void Deliver(const std::string& key, const std::string& name, const std::string& data);
  // Offers the event to every queue under every key (local queues only).
  void Broadcast(const std::string& name, const std::string& data);
  // Whether a stream is held under key: here, or through the link elsewhere.
  bool Online(const std::string& key) const;
  // The same for several keys at once (one question to the link).
  std::vector<bool> Online(const std::vector<std::string>& keys) const;

  // Offers every queue what its rejoin handler answers, or "reload" with
  // "{}" when it has none: after a gap in what the link brought in. Handlers
  // run on the caller's thread, one queue after another.
  void Rejoin();

  // Links the hub to other processes, or unlinks it (null). The link is
  // kept until replaced; set it before streams are served.
  void setLink(std::shared_ptr<Link> link);

  // The keys with at least one queue here, and whether key is one of them.
  std::vector<std::string> keys() const;
  bool holds(const std::string& key) const;

  // Subscribes under key and wraps the queue as an event source for a held
  // stream; closing the source unsubscribes. The hub must outlive it.
  std::unique_ptr<Subscription> stream(const std::string& key);

  // Number of keys with at least one queue.
  std::size_t keyCount() const;

 private:
  struct Shard;
  // The shard of a key (its lock and its part of the keys), and the key's hash.
  Shard& shardOf(const std::string& key, std::size_t& hash) const;
  // Offers an encoded event to every queue under key; under the shard's lock.
  void offerLocked(const Shard& s, const std::string& key, std::size_t hash, const std::string& name,
                   const std::string& data) const;

  // The keys are spread over shards, each with its own lock, so that
  // publishers on several threads, and streams coming and going, rarely
  // meet on one lock. The link is set under every shard's lock and so may
  // be read under any one.
  std::unique_ptr<Shard[]> shards_;
  std::shared_ptr<Link> link_;
};

// One subscription: the hub, its key and its queue. As an event source it
// lets a connection forward the queue without holding a thread; close (or
// destruction) unsubscribes once.
class Subscription : public http::EventSource {
 public:
  Subscription(Hub& hub, std::string key, QueuePtr q);
  ~Subscription() override;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  const std::string& key() const { return key_; }
  const QueuePtr& queue() const { return q_; }

  std::optional<http::StreamEvent> tryNext() override;
  bool done() override;
  void notify(std::function<void()> wake) override;
  void close() override;
  void watch(std::function<void()> wake) override;
  std::size_t take(std::vector<http::EncodedEventPtr>& out, std::size_t max) override;

 private:
  Hub* hub_;
  std::string key_;
  QueuePtr q_;
  std::once_flag closed_;
};

}  // namespace velora::hub
