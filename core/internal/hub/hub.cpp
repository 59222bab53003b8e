#include "hub/hub.hpp"

#include <utility>

namespace velora::hub {

bool Queue::tryPush(Event e) {
  std::unique_lock lock(mu_);
  if (closed_ || count_ >= kCapacity) return false;
  events_[(head_ + count_) % kCapacity] = std::move(e);
  ++count_;
  cv_.notify_one();
  fire(lock);
  return true;
}

Event Queue::popLocked() {
  Event e = std::move(events_[head_]);
  events_[head_] = Event();
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return e;
}

std::optional<Event> Queue::tryPop() {
  std::lock_guard lock(mu_);
  if (emptyLocked()) return std::nullopt;
  return popLocked();
}

std::optional<Event> Queue::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !emptyLocked() || closed_; });
  if (emptyLocked()) return std::nullopt;
  return popLocked();
}

std::optional<Event> Queue::nextFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !emptyLocked() || closed_; })) return std::nullopt;
  if (emptyLocked()) return std::nullopt;
  return popLocked();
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

void Queue::onRejoin(std::function<std::vector<Event>()> rejoin) {
  std::lock_guard lock(mu_);
  rejoin_ = std::move(rejoin);
}

std::function<std::vector<Event>()> Queue::rejoinHandler() const {
  std::lock_guard lock(mu_);
  return rejoin_;
}

// Runs a pending wake outside the lock, so that it may call back into the
// queue.
void Queue::fire(std::unique_lock<std::mutex>& lock) {
  if (!wake_) return;
  auto wake = std::move(wake_);
  wake_ = nullptr;
  lock.unlock();
  wake();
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

// Never blocks: when the queue is full its oldest event makes room; when
// another publisher refilled it in between, the event is lost for this queue.
void Hub::offer(Queue& q, const Event& e) {
  if (q.tryPush(e)) return;
  q.tryPop();
  q.tryPush(e);
}

void Hub::Publish(const std::string& key, const std::string& name, const std::string& data) {
  Event e{name, data};
  std::shared_lock lock(mu_);
  if (auto it = clients_.find(key); it != clients_.end()) {
    for (const auto& q : it->second) offer(*q, e);
  }
  if (link_) link_->published(key, name, data);
}

void Hub::Deliver(const std::string& key, const std::string& name, const std::string& data) {
  Event e{name, data};
  std::shared_lock lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  for (const auto& q : it->second) offer(*q, e);
}

void Hub::Broadcast(const std::string& name, const std::string& data) {
  Event e{name, data};
  std::shared_lock lock(mu_);
  for (const auto& [key, queues] : clients_) {
    for (const auto& q : queues) offer(*q, e);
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
      if (q->tryPush(e)) continue;
      if (q->closed()) break;  // unsubscribed meanwhile: its last events stay
      q->tryPop();
      q->tryPush(e);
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

void Subscription::close() {
  std::call_once(closed_, [&] { hub_->Unsubscribe(key_, q_); });
}

}  // namespace velora::hub
