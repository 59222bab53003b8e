#include "hub/hub.hpp"

#include <utility>

namespace velora::hub {

namespace {

Event plain(const http::EncodedEvent& e) { return Event{std::string(e.name()), std::string(e.data())}; }

}  // namespace

void Queue::pushLocked(http::EncodedEventPtr e) {
  events_[(head_ + count_) % kCapacity] = std::move(e);
  ++count_;
  if (blocked_ > 0) cv_.notify_one();
}

bool Queue::tryPush(Event e) {
  auto encoded = std::make_shared<const http::EncodedEvent>(e.Name, e.Data);
  std::unique_lock lock(mu_);
  if (closed_ || count_ >= kCapacity) return false;
  pushLocked(std::move(encoded));
  fire(lock);
  return true;
}

// Never blocks: when the queue is full its oldest event makes room.
bool Queue::offer(const http::EncodedEventPtr& e) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (count_ >= kCapacity) popLocked();
  pushLocked(e);
  fire(lock);
  return true;
}

http::EncodedEventPtr Queue::popLocked() {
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
  return plain(*e);
}

std::optional<Event> Queue::next() {
  http::EncodedEventPtr e;
  {
    std::unique_lock lock(mu_);
    ++blocked_;
    cv_.wait(lock, [&] { return !emptyLocked() || closed_; });
    --blocked_;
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
  if (!emptyLocked() || closed_) fire(lock);
}

void Queue::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
  fire(lock);
}

void Queue::watch(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  watch_ = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  watchArmed_ = false;
}

std::size_t Queue::take(std::vector<http::EncodedEventPtr>& out, std::size_t max) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (; n < max && !emptyLocked(); ++n) out.push_back(popLocked());
  if (n == 0 && !closed_ && watch_) watchArmed_ = true;
  return n;
}

void Queue::onRejoin(std::function<std::vector<Event>()> rejoin) {
  std::lock_guard lock(mu_);
  rejoin_ = std::move(rejoin);
}

std::function<std::vector<Event>()> Queue::rejoinHandler() const {
  std::lock_guard lock(mu_);
  return rejoin_;
}

// Runs a pending wake and an armed watch outside the lock, so that a wake
// may call back into the queue. A closed queue lets go of its watch: it
// fires no more.
void Queue::fire(std::unique_lock<std::mutex>& lock) {
  std::function<void()> wake;
  std::shared_ptr<const std::function<void()>> watch;
  if (wake_) {
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (watchArmed_) {
    watchArmed_ = false;
    watch = closed_ ? std::move(watch_) : watch_;
  } else if (closed_) {
    watch_.reset();
  }
  if (!wake && !watch) return;
  lock.unlock();
  if (wake) wake();
  if (watch) (*watch)();
}

QueuePtr Hub::Subscribe(const std::string& key) {
  auto q = std::make_shared<Queue>();
  std::unique_lock lock(mu_);
  auto& queues = clients_[key];
  queues.insert(q);
  if (queues.size() == 1 && link_) link_->keyChanged(key);
  return q;
}

void Hub::Unsubscribe(const std::string& key, const QueuePtr& q) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  if (it->second.erase(q) == 0) return;
  q->close();
  if (it->second.empty()) {
    clients_.erase(it);
    if (link_) link_->keyChanged(key);
  }
}

void Hub::Publish(const std::string& key, const std::string& name, const std::string& data) {
  std::shared_lock lock(mu_);
  if (auto it = clients_.find(key); it != clients_.end() && !it->second.empty()) {
    const auto e = std::make_shared<const http::EncodedEvent>(name, data);
    for (const auto& q : it->second) q->offer(e);
  }
  if (link_) link_->published(key, name, data);
}

void Hub::Deliver(const std::string& key, const std::string& name, const std::string& data) {
  std::shared_lock lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end() || it->second.empty()) return;
  const auto e = std::make_shared<const http::EncodedEvent>(name, data);
  for (const auto& q : it->second) q->offer(e);
}

void Hub::Broadcast(const std::string& name, const std::string& data) {
  std::shared_lock lock(mu_);
  if (clients_.empty()) return;
  const auto e = std::make_shared<const http::EncodedEvent>(name, data);
  for (const auto& [key, queues] : clients_) {
    for (const auto& q : queues) q->offer(e);
  }
}

bool Hub::Online(const std::string& key) const { return Online(std::vector<std::string>{key}).front(); }

std::vector<bool> Hub::Online(const std::vector<std::string>& keys) const {
  std::vector<bool> out(keys.size(), false);
  std::vector<std::string> ask;
  std::vector<std::size_t> at;
  std::shared_ptr<Link> link;
  {
    std::shared_lock lock(mu_);
    link = link_;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = clients_.find(keys[i]);
      if (it != clients_.end() && !it->second.empty()) {
        out[i] = true;
      } else if (link) {
        ask.push_back(keys[i]);
        at.push_back(i);
      }
    }
  }
  if (ask.empty()) return out;
  const std::vector<bool> elsewhere = link->heldElsewhere(ask);
  for (std::size_t j = 0; j < at.size() && j < elsewhere.size(); ++j) out[at[j]] = elsewhere[j];
  return out;
}

void Hub::Rejoin() {
  std::vector<QueuePtr> queues;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, qs] : clients_) queues.insert(queues.end(), qs.begin(), qs.end());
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
    if (events.empty()) events.push_back(Event{"reload", "{}"});
    for (const auto& e : events) {
      // Unsubscribed meanwhile: its last events stay.
      if (!q->offer(std::make_shared<const http::EncodedEvent>(e.Name, e.Data))) break;
    }
  }
}

void Hub::setLink(std::shared_ptr<Link> link) {
  std::unique_lock lock(mu_);
  link_ = std::move(link);
}

bool Hub::holds(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(key);
  return it != clients_.end() && !it->second.empty();
}

std::vector<std::string> Hub::keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(clients_.size());
  for (const auto& [key, qs] : clients_) out.push_back(key);
  return out;
}

std::size_t Hub::keyCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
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
  std::call_once(closed_, [&] { hub_->Unsubscribe(key_, q_); });
}

}  // namespace velora::hub
