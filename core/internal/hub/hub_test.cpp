#include "hub/hub.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/test_server.hpp"

namespace velora::hub {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> drain(Queue& q) {
  std::vector<std::string> out;
  while (auto e = q.tryPop()) out.push_back(e->Data);
  return out;
}

TEST(Hub, StalledReaderKeepsTheEightNewest) {
  Hub h;
  auto q = h.Subscribe("d1");
  for (int i = 1; i <= 10; i++) h.Publish("d1", "reload", std::to_string(i));
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"3", "4", "5", "6", "7", "8", "9", "10"}));
  h.Publish("d1", "command", "11");
  auto e = q->tryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "command");
  EXPECT_EQ(e->Data, "11");
}

// What the client was given directly is not passed on again when its own
// publish is queued already or comes later; once, and nothing else is held
// back. The ring has wrapped, so that the removal moves across its end.
TEST(Hub, AnEchoOfWhatTheClientWasGivenIsDroppedOnce) {
  for (const bool queuedFirst : {true, false}) {
    SCOPED_TRACE(queuedFirst ? "queued before" : "offered after");
    Hub h;
    auto q = h.Subscribe("d1");
    for (int i = 0; i < 6; i++) h.Publish("d1", "reload", "old");
    EXPECT_EQ(drain(*q).size(), 6u);
    h.Publish("d1", "reload", "1");
    if (queuedFirst) h.Publish("d1", "command", "J");
    h.Publish("d1", "command", "K");
    q->dropEcho(Event{"command", "J"});
    h.Publish("d1", "reload", "J");
    if (!queuedFirst) h.Publish("d1", "command", "J");
    h.Publish("d1", "command", "J");
    std::vector<std::string> got;
    while (auto e = q->tryPop()) got.push_back(e->Name + " " + e->Data);
    EXPECT_EQ(got, (std::vector<std::string>{"reload 1", "command K", "reload J", "command J"}));
  }
}

TEST(Hub, LastUnsubscribeTakesTheKeyOffline) {
  Hub h;
  auto a = h.Subscribe("k");
  auto b = h.Subscribe("k");
  EXPECT_TRUE(h.Online("k"));
  EXPECT_FALSE(h.Online("other"));
  h.Publish("k", "reload", "{}");
  EXPECT_EQ(drain(*a).size(), 1u);
  EXPECT_EQ(drain(*b).size(), 1u);

  h.Unsubscribe("k", a);
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(h.Online("k"));
  h.Publish("k", "reload", "x");
  EXPECT_TRUE(drain(*a).empty());
  EXPECT_EQ(drain(*b), std::vector<std::string>{"x"});

  h.Unsubscribe("k", b);
  EXPECT_FALSE(h.Online("k"));
  EXPECT_EQ(h.keyCount(), 0u);
  h.Publish("k", "reload", "y");  // nobody listens: no effect
  h.Unsubscribe("k", b);          // twice: nothing happens
  EXPECT_EQ(h.keyCount(), 0u);
}

// Thousands of keys, so that the hub's tables grow and keys that share a
// place are removed in every order: each key present is found and gets
// only its own events, each key gone is offline, and keys come back.
TEST(Hub, ManyKeysComeAndGoInAnyOrder) {
  constexpr int kKeys = 3000;
  Hub h;
  std::vector<QueuePtr> queues;
  for (int i = 0; i < kKeys; ++i) queues.push_back(h.Subscribe("key:" + std::to_string(i)));
  EXPECT_EQ(h.keyCount(), static_cast<std::size_t>(kKeys));
  // Two thirds go, in an order unrelated to the one they came in.
  std::vector<bool> held(kKeys, true);
  for (int n = 0, i = 0; n < 2 * kKeys / 3; ++n) {
    i = (i + 1237) % kKeys;
    while (!held[static_cast<std::size_t>(i)]) i = (i + 1) % kKeys;
    h.Unsubscribe("key:" + std::to_string(i), queues[static_cast<std::size_t>(i)]);
    held[static_cast<std::size_t>(i)] = false;
  }
  for (int round = 0; round < 2; ++round) {
    std::size_t count = 0;
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "key:" + std::to_string(i);
      ASSERT_EQ(h.holds(key), held[static_cast<std::size_t>(i)]) << key << " round " << round;
      if (!held[static_cast<std::size_t>(i)]) continue;
      ++count;
      h.Publish(key, "e", key);
      ASSERT_EQ(drain(*queues[static_cast<std::size_t>(i)]), std::vector<std::string>{key});
    }
    EXPECT_EQ(h.keyCount(), count);
    auto keys = h.keys();
    EXPECT_EQ(keys.size(), count);
    // Every third key gone comes back with a new queue.
    for (int i = 0; i < kKeys; i += 3) {
      if (held[static_cast<std::size_t>(i)]) continue;
      queues[static_cast<std::size_t>(i)] = h.Subscribe("key:" + std::to_string(i));
      held[static_cast<std::size_t>(i)] = true;
    }
  }
  for (int i = 0; i < kKeys; ++i)
    if (held[static_cast<std::size_t>(i)]) h.Unsubscribe("key:" + std::to_string(i), queues[static_cast<std::size_t>(i)]);
  EXPECT_EQ(h.keyCount(), 0u);
  EXPECT_TRUE(h.keys().empty());
}

TEST(Hub, UnsubscribeUnderTheWrongKeyChangesNothing) {
  Hub h;
  auto q = h.Subscribe("job:1");
  h.Unsubscribe("job:2", q);
  h.Unsubscribe("job:1", std::make_shared<Queue>());
  EXPECT_FALSE(q->closed());
  EXPECT_TRUE(h.Online("job:1"));
  h.Publish("job:1", "command", "c");
  EXPECT_EQ(drain(*q), std::vector<std::string>{"c"});
}

TEST(Hub, BroadcastReachesEveryKey) {
  Hub h;
  h.Broadcast("reload", "nobody");  // no subscribers: no effect
  EXPECT_EQ(h.keyCount(), 0u);
  auto a = h.Subscribe("a");
  auto b1 = h.Subscribe("halvo:b");
  auto b2 = h.Subscribe("halvo:b");
  h.Broadcast("reload", "all");
  for (auto* q : {&a, &b1, &b2}) EXPECT_EQ(drain(**q), std::vector<std::string>{"all"});
}

TEST(Hub, BlockingReaderSeesEventsThenTheEnd) {
  Hub h;
  auto q = h.Subscribe("k");
  EXPECT_FALSE(q->nextFor(std::chrono::milliseconds(10)));
  std::thread pub([&] {
    h.Publish("k", "reload", "1");
    h.Publish("k", "reload", "2");
    h.Unsubscribe("k", q);
  });
  std::vector<std::string> got;
  while (auto e = q->next()) got.push_back(e->Data);
  pub.join();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(q->nextFor(std::chrono::milliseconds(1)));
}

TEST(Hub, WakeFiresOnceForAnEventOrTheEnd) {
  Hub h;
  auto sub = h.stream("d");
  int wakes = 0;
  sub->notify([&] { wakes++; });
  EXPECT_EQ(wakes, 0);
  h.Publish("d", "reload", "{}");
  h.Publish("d", "reload", "{}");
  EXPECT_EQ(wakes, 1);
  // An event already waiting wakes at once.
  sub->notify([&] { wakes++; });
  EXPECT_EQ(wakes, 2);
  auto e = sub->tryNext();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "reload");
  EXPECT_EQ(e->data, "{}");
  ASSERT_TRUE(sub->tryNext());
  EXPECT_FALSE(sub->tryNext());
  EXPECT_FALSE(sub->done());

  sub->notify([&] { wakes++; });
  EXPECT_TRUE(h.Online("d"));
  sub->close();  // unsubscribes, which ends the queue and wakes the reader
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(sub->done());
  EXPECT_FALSE(h.Online("d"));
  sub->close();
  sub->notify([&] { wakes++; });  // already ended: at once
  EXPECT_EQ(wakes, 4);
}

// The way a held stream reads: one encoding of an event shared by every
// queue that gets it, a watch that a take arms only when it finds the queue
// empty and open, and that fires once per arming.
TEST(Hub, HeldStreamTakesSharedEventsAndIsWatched) {
  Hub h;
  auto a = h.stream("k");
  auto b = h.stream("k");
  int wakes = 0;
  a->watch([&] { wakes++; });
  std::vector<http::EncodedEventPtr> got;
  EXPECT_EQ(a->take(got, 8), 0u);  // armed
  h.Publish("k", "reload", "1");
  h.Publish("k", "reload", "2");
  EXPECT_EQ(wakes, 1);
  h.Broadcast("command", "3");
  EXPECT_EQ(wakes, 1);

  EXPECT_EQ(a->take(got, 2), 2u);  // not armed: the queue was not empty
  EXPECT_EQ(a->take(got, 8), 1u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->chunk(), "17\r\nevent: reload\ndata: 1\n\n\r\n");
  EXPECT_EQ(got[2]->name(), "command");
  EXPECT_EQ(got[2]->data(), "3");
  std::vector<http::EncodedEventPtr> other;
  EXPECT_EQ(b->take(other, 8), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].get(), other[i].get()) << i;

  h.Publish("k", "reload", "4");
  EXPECT_EQ(wakes, 1);  // taken events do not arm it again; an empty take does
  got.clear();
  EXPECT_EQ(a->take(got, 8), 1u);
  EXPECT_EQ(a->take(got, 8), 0u);
  b->close();
  EXPECT_EQ(wakes, 1);  // the other subscription's end is not this one's
  a->close();           // its end wakes the armed watch
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(a->done());
  EXPECT_EQ(a->take(got, 8), 0u);  // ended: not armed, and nothing fires later
  EXPECT_EQ(wakes, 2);
}

TEST(Hub, SubscriptionUnsubscribesWhenDestroyed) {
  Hub h;
  {
    auto s1 = h.stream("d");
    auto s2 = h.stream("d");
    s1.reset();
    EXPECT_TRUE(h.Online("d"));
  }
  EXPECT_FALSE(h.Online("d"));
  EXPECT_EQ(h.keyCount(), 0u);
}

// Publishers and subscribers churning on the same keys: nothing is put into a
// closed queue, no queue grows past its bound, and every queue's events come
// out in publish order.
TEST(Hub, ConcurrentPublishAndUnsubscribe) {
  Hub h;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; p++) {
    threads.emplace_back([&, p] {
      long n = 0;
      while (!stop.load()) {
        std::string key = "k";
        key += std::to_string(n % 4);
        h.Publish(key, "reload", std::to_string(p) + ":" + std::to_string(n));
        if (n % 64 == 0) h.Broadcast("ping", std::to_string(p) + ":" + std::to_string(n));
        n++;
      }
    });
  }
  for (int s = 0; s < 4; s++) {
    threads.emplace_back([&, s] {
      while (!stop.load()) {
        std::string key = "k";
        key += std::to_string(s);
        auto q = h.Subscribe(key);
        std::map<std::string, long> last;
        for (int i = 0; i < 50; i++) {
          auto e = q->tryPop();
          if (!e) continue;
          auto colon = e->Data.find(':');
          std::string pub = e->Data.substr(0, colon);
          long seq = std::stol(e->Data.substr(colon + 1));
          if (e->Name == "reload") {
            auto it = last.find(pub);
            if (it != last.end() && seq <= it->second) failures++;
            last[pub] = seq;
          }
        }
        if (q->size() > Queue::kCapacity) failures++;
        h.Unsubscribe(key, q);
        if (!q->closed()) failures++;
        drain(*q);
        if (q->tryPush(Event{"x", "y"})) failures++;  // closed queues take nothing
      }
    });
  }
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h.keyCount(), 0u);
}

// Raw loopback clients of the server's event streams, read by one thread:
// the chunked body is taken apart and each stream's events are checked as
// they come.
class StreamClients {
 public:
  struct Stream {
    int fd = -1;
    std::string in, text;
    bool head = false, helloSeen = false;
    std::size_t chunkLeft = 0;
    int chunkState = 0;  // 0 size line, 1 data, 2 CRLF after it
    int events = 0;      // publisher events taken
    std::vector<long> next;  // per publisher, the sequence number it sends next
    std::string fault;
  };

  StreamClients(std::uint16_t port, const std::vector<std::string>& paths, int publishers, bool smallWindows) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto s = std::make_unique<Stream>();
      s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (smallWindows && i % 2 == 1) {
        int small = 4096;  // the server's writes to it often end part way
        ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      std::string req = "GET /" + paths[i] + " HTTP/1.1\r\nHost: x\r\n\r\n";
      EXPECT_EQ(::send(s->fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      s->next.assign(static_cast<std::size_t>(publishers), 0);
      streams_.push_back(std::move(s));
    }
    reader_ = std::thread([this] { run(); });
  }
  ~StreamClients() {
    stop_ = true;
    reader_.join();
    for (auto& s : streams_) ::close(s->fd);
  }

  // Waits until every stream has taken at least n publisher events (and its
  // "hello" for n = 0).
  bool waitAll(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (auto& s : streams_)
        if (s->events < n || (n == 0 && !hello(*s))) return false;
      return true;
    });
  }
  std::vector<std::string> faults() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& s : streams_)
      if (!s->fault.empty()) out.push_back(s->fault);
    return out;
  }
  int events(std::size_t i) {
    std::lock_guard lk(mu_);
    return streams_[i]->events;
  }

 private:
  static bool hello(const Stream& s) { return s.helloSeen; }

  void run() {
    std::vector<pollfd> fds;
    for (auto& s : streams_) fds.push_back(pollfd{s->fd, POLLIN, 0});
    char buf[65536];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        Stream& s = *streams_[i];
        if (n <= 0) {
          if (n == 0 && s.fault.empty()) s.fault = "stream " + std::to_string(i) + " closed by the server";
          fds[i].fd = -1;
          continue;
        }
        s.in.append(buf, static_cast<std::size_t>(n));
        consume(s, i);
      }
      cv_.notify_all();
    }
  }

  void fail(Stream& s, std::size_t i, const std::string& why) {
    if (s.fault.empty()) s.fault = "stream " + std::to_string(i) + ": " + why;
  }

  void consume(Stream& s, std::size_t i) {
    std::size_t pos = 0;
    if (!s.head) {
      auto end = s.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (s.in.compare(0, 12, "HTTP/1.1 200") != 0) fail(s, i, "answer " + s.in.substr(0, 12));
      pos = end + 4;
      s.head = true;
    }
    while (pos < s.in.size()) {
      if (s.chunkState == 0) {
        auto eol = s.in.find("\r\n", pos);
        if (eol == std::string::npos) break;
        s.chunkLeft = std::strtoull(s.in.c_str() + pos, nullptr, 16);
        if (s.chunkLeft == 0) fail(s, i, "the stream ended");
        pos = eol + 2;
        s.chunkState = 1;
      } else if (s.chunkState == 1) {
        std::size_t take = std::min(s.chunkLeft, s.in.size() - pos);
        s.text.append(s.in, pos, take);
        pos += take;
        s.chunkLeft -= take;
        if (s.chunkLeft == 0) s.chunkState = 2;
      } else {
        if (s.in.size() - pos < 2) break;
        if (s.in.compare(pos, 2, "\r\n") != 0) fail(s, i, "bad chunk end");
        pos += 2;
        s.chunkState = 0;
      }
    }
    s.in.erase(0, pos);
    for (;;) {
      auto end = s.text.find("\n\n");
      if (end == std::string::npos) break;
      std::string ev = s.text.substr(0, end);
      s.text.erase(0, end + 2);
      if (ev == "event: hello\ndata: {}") {
        s.helloSeen = true;
        continue;
      }
      // "event: e\ndata: <publisher>:<seq>:<padding>"
      constexpr std::string_view kHead = "event: e\ndata: ";
      if (ev.compare(0, kHead.size(), kHead) != 0) {
        fail(s, i, "unexpected event " + ev.substr(0, 40));
        continue;
      }
      char* rest = nullptr;
      long pub = std::strtol(ev.c_str() + kHead.size(), &rest, 10);
      long seq = std::strtol(rest + 1, nullptr, 10);
      if (pub < 0 || pub >= static_cast<long>(s.next.size())) {
        fail(s, i, "unknown publisher in " + ev.substr(0, 40));
        continue;
      }
      long& want = s.next[static_cast<std::size_t>(pub)];
      if (seq != want) fail(s, i, "publisher " + std::to_string(pub) + " sent " + std::to_string(want) + " next, got " + std::to_string(seq));
      want = seq + 1;
      ++s.events;
    }
  }

  std::vector<std::unique_ptr<Stream>> streams_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Publishers on several threads and streams on several I/O threads, two
// streams per key, half of them with a receive window so small that the
// server's writes end part way: every event reaches every stream of its key
// once and in its publisher's order. Each round stays within a queue's
// bound (nothing is lost to a full queue), and the next starts once every
// stream has the round.
TEST(HubStreams, FanOutFromSeveralThreadsArrivesOnceAndInOrder) {
  constexpr int kKeys = 12, kPerKey = 2, kPublishers = 4, kRounds = 40;
  Hub hub;
  testing::TestServerOptions o;
  o.ioThreads = 3;
  testing::TestServer srv(
      [&](http::ResponseWriter& w, http::Request& r) {
        auto sub = hub.stream(r.path().substr(1));
        auto s = http::EventStream::open(w);
        ASSERT_TRUE(s);
        s->send("hello", "{}");
        s->forward(std::move(sub), 0ms);
      },
      o);
  std::vector<std::string> paths;
  for (int k = 0; k < kKeys; ++k)
    for (int c = 0; c < kPerKey; ++c) paths.push_back(std::string("k").append(std::to_string(k)));
  StreamClients clients(srv.port(), paths, kPublishers, true);
  ASSERT_TRUE(clients.waitAll(0, 10s)) << "not every stream opened";

  // Publisher 0 broadcasts; the others publish to each key. In two rounds
  // publisher 1's event to key k1 is larger than any socket's send buffer,
  // so that its write ends part way whoever makes it.
  const std::string pad(6 << 20, 'x');
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        const std::string data = std::to_string(p) + ":" + std::to_string(round) + ":";
        if (p == 0) {
          hub.Broadcast("e", data);
          return;
        }
        for (int k = 0; k < kKeys; ++k) {
          const bool large = p == 1 && k == 1 && round % 20 == 10;
          hub.Publish(std::string("k").append(std::to_string(k)), "e", large ? data + pad : data);
        }
      });
    }
    for (auto& t : publishers) t.join();
    ASSERT_TRUE(clients.waitAll((round + 1) * kPublishers, 10s)) << "round " << round;
  }
  EXPECT_EQ(clients.faults(), std::vector<std::string>{});
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(clients.events(i), kRounds * kPublishers) << i;
}

}  // namespace
}  // namespace velora::hub
