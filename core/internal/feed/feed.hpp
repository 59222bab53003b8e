#pragma once
// The change feed between CORE processes on one PostgreSQL database, and the
// record of which process holds which event stream.
//
// A Feed links one process's hub to the others. What the process publishes
// reaches its own queues at once (the hub does that) and goes out with
// NOTIFY on one channel; a connection of the process's own LISTENs there and
// delivers what the other processes sent to the local queues. Every payload
// names the process that sent it, so a process never hears its own events
// twice. A payload too large for NOTIFY is stored in feed_payloads and the
// notification names its row.
//
// When the listening connection is lost, the feed reconnects with back-off
// and, once listening again, treats everything as changed: every local queue
// gets its stream's first events afresh (Hub::Rejoin), which for the device
// streams includes the pending command read from the database.
//
// Presence: the process keeps a row in core_process with a liveness time it
// renews, and one row per stream key it holds in stream_connection. A key is
// held elsewhere when another process that is still alive has a row for it;
// a process that dies stops renewing and counts as gone after aliveFor.
//
// Other channels can be watched on the same listening connection (watch):
// their notifications are handed over in the order the database committed
// them, among the events, so what a watcher drops on a notification is
// dropped before any event sent after that commit reaches a local queue.
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/hub.hpp"

namespace velora::pg {
class Pool;
}  // namespace velora::pg

namespace velora::feed {

// The one NOTIFY channel of every CORE process.
inline constexpr std::string_view kChannel = "velora_events";
// The application name of a process's listening session: this prefix and the
// operating system's process ID.
inline constexpr std::string_view kListenerName = "velora listen ";

// A watcher of another channel. Each member is called on the listening
// thread and must not block for long.
struct Watch {
  // LISTEN holds on a new connection: every notification committed from now
  // on is heard. Called before anything heard on that connection.
  std::function<void()> listening;
  // The connection is gone (or could not be made): notifications may go
  // unheard until listening is called again.
  std::function<void()> lost;
  // One notification's payload.
  std::function<void(const std::string& payload)> heard;
};

struct Options {
  // How often the process renews its liveness, and how long after the last
  // renewal another process still counts it as alive.
  std::chrono::milliseconds aliveEvery{std::chrono::seconds(10)};
  std::chrono::milliseconds aliveFor{std::chrono::seconds(30)};
  // The pause after a failed attempt to listen (or to send), doubled after
  // each further failure up to retryMost.
  std::chrono::milliseconds retryFirst{100};
  std::chrono::milliseconds retryMost{std::chrono::seconds(5)};
  // Most events waiting to go out; beyond that the oldest are dropped (the
  // other processes rejoin after their own outage anyway).
  std::size_t mostQueued = 100000;
  // How long connecting, and then removing the process's rows when it stops,
  // may each take: leaving is best effort, the rows expire anyway.
  std::chrono::milliseconds leaveWithin{500};
};

// Made with std::make_shared: the hub's link holds the feed, the feed only
// watches the hub.
class Feed final : public hub::Link, public std::enable_shared_from_this<Feed> {
 public:
  Feed(std::shared_ptr<pg::Pool> db, std::shared_ptr<hub::Hub> hub, Options opts = {});
  ~Feed() override;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // This process's random identity in payloads and presence rows.
  const std::string& processID() const { return id_; }

  // Links the hub to the feed; from here on its publishes go out (once the
  // sender runs) and its keys are recorded.
  void open();
  // Unlinks the hub; what is still queued is not sent.
  void close();
  // Listens on channel (lower-case letters, digits and "_") as well and
  // hands its notifications to w; called before listen runs.
  void watch(std::string channel, Watch w);

  // The three tasks of a process, each run on a thread of its own until
  // stop is requested.
  // Listens and delivers what other processes sent; reconnects after a
  // loss and then rejoins every local queue.
  void listen(std::stop_token stop);
  // Sends what this process published, in order.
  void send(std::stop_token stop);
  // Keeps the process's liveness and its stream keys current; removes the
  // process's rows when it stops, within Options::leaveWithin.
  void keepPresence(std::stop_token stop);

  // hub::Link
  void published(const std::string& key, const std::string& name, const std::string& data) override;
  void keyChanged(const std::string& key) override;
  std::vector<bool> heldElsewhere(const std::vector<std::string>& keys) override;

  // For tests: how many times the listener has started listening, and the
  // events sent so far.
  std::uint64_t listenCount() const;
  std::uint64_t sentCount() const;
  // The backend process of the listening session (0 when not listening).
  int listenerBackendPID() const;

 private:
  struct Outgoing {
    std::string key, name, data;
  };

  void deliver(const std::string& payload);
  void sendBatch(const std::vector<Outgoing>& batch);
  bool registerProcess();
  void flushKeys(std::vector<std::string> keys);

  std::shared_ptr<pg::Pool> db_;
  std::weak_ptr<hub::Hub> hub_;
  Options opts_;
  std::string id_;
  std::string listenerName_;

  mutable std::mutex outMu_;
  std::condition_variable_any outCv_;
  std::deque<Outgoing> out_;
  std::uint64_t seq_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  bool linked_ = false;

  mutable std::mutex keysMu_;
  std::condition_variable_any keysCv_;
  std::set<std::string> dirty_;

  std::mutex watchMu_;
  std::vector<std::pair<std::string, Watch>> watches_;

  mutable std::mutex stateMu_;
  std::uint64_t listens_ = 0;
  int listenerPID_ = 0;
};

}  // namespace velora::feed
