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
  clients_[key].insert(q);
  return q;
}

void Hub::Unsubscribe(const std::string& key, const QueuePtr& q) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  if (it->second.erase(q) == 0) return;
  q->close();
  if (it->second.empty()) clients_.erase(it);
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

bool Hub::Online(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(key);
  return it != clients_.end() && !it->second.empty();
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
